#pragma once
// Dataset records: boxes, image lists, annotations and the training set.
//
// Conventions: coordinates are pixels counted from 0 at the left and top
// edges; a Box covers columns left ... right-1 and rows top ... bottom-1
// (right and bottom exclusive). Annotation files count from 1 and are
// converted on reading.

#include <string>
#include <utility>
#include <vector>

#include "features/Image.h"
#include "features/Pyramid.h"

namespace partdet {

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
};

using ImageList = std::vector<std::string>;

struct AnnotatedObject {
    std::vector<std::pair<int, int>> points;  // (x, y), 0-based
    std::string className;
    std::string subLabel;
    int extraFlag = 0;
    int excludeFlag = 0;
    int line = 0;  // 1-based line of its first point in the file (0: none)
};

struct Annotation {
    std::vector<AnnotatedObject> objects;
    std::vector<Box> boxes;
    std::string imageFile;
    int imageHeight = 0;
    int imageWidth = 0;
    int imageChannels = 0;
    Image crop;
    Box cropBox;
};

struct TrainingSet {
    std::vector<FeaturePyramid> positives;
    std::vector<FeaturePyramid> negatives;
    std::vector<int> negativeScanList;
    int positiveCount = 0;
    int negativeCount = 0;
    std::vector<int> positiveValid;
};

}  // namespace partdet
