#pragma once
// FeaturePyramid: one picture being scanned (or kept as a training sample)
// and its pyramid of HOG feature maps.
//
// Conventions
// - Level 0 is the finest. With the extra octave (flag 1) levels 0 ... a-1
//   have scale 2 ... 2/2^((a-1)/a) and are computed with half-size cells from
//   the same resampled images as levels a ... 2a-1 (scale 1 ... 2^-(a-1)/a).
// - `scale` is a level's size relative to the full-resolution image at cell
//   size BinSize_HoG: a map cell at level scale sigma covers BinSize_HoG /
//   sigma full-resolution pixels.
// - imageWidth/imageHeight of a level are in pixels at cell size
//   BinSize_HoG (for extra-octave levels twice the resampled image's size).
// - Boxes are in full-resolution image pixels, left/top inclusive,
//   right/bottom exclusive.
// - Levels the build does not reach stay empty (empty map, scale 0, sizes 0).
// - The level count follows the size of `image` itself (width and height are
//   the caller's record of it); an empty image gets no levels.
// - Resampling only shrinks: each level's picture is the area-weighted mean
//   of the pixels its footprint covers; an unchanged size is an exact copy.

#include <string>
#include <vector>

#include "features/Hog.h"
#include "features/Image.h"

namespace partdet {

// Memory kept from one pyramid build to the next so that pictures of similar
// size reuse it instead of allocating (and faulting in) fresh pages: the
// level maps handed back by discardLevels, per chain of first-octave levels
// its resampled picture, and per thread of the build the working memory of
// one task (resampling passes, halvings, HOG). Working memory goes by thread,
// not by chain, so a build on one thread holds one set of it. Contents carry
// nothing from one build to the next. One set of buffers serves one build at
// a time.
struct PyramidTaskBuffers {
    Image across;      // first resampling pass
    Image halved[2];   // halvings, used in turn
    HogScratch hog;
};

struct PyramidBuffers {
    std::vector<FeatureMap> maps;  // by level index
    std::vector<Image> firsts;     // the first-octave picture of each chain
    std::vector<PyramidTaskBuffers> tasks;  // by pool slot
};

struct PyramidLevel {
    FeatureMap map;
    double scale = 0.0;
    int imageHeight = 0;
    int imageWidth = 0;
    int mapHeight = 0;
    int mapWidth = 0;
};

struct FeaturePyramid {
    std::string imagePath;
    int imageIndex = 0;
    int label = 0;  // +1 positive sample, -1 negative picture, 0 detection
    int interval = 0;
    int cellSize = 0;
    Image image;  // full-resolution colour image (3 planes, 0 ... 255)
    int width = 0;
    int height = 0;
    int boxLeft = 0, boxTop = 0, boxRight = 0, boxBottom = 0;
    std::vector<PyramidLevel> levels;

    void discardLevels() { levels.clear(); }
    // Drops the levels, keeping their maps' memory in `buffers`.
    void discardLevels(PyramidBuffers& buffers);
};

}  // namespace partdet

namespace partdet {

// Builds the levels of `pyramid` from its image with `interval` levels per
// octave; extraOctave is the model's maxOctave (0 or 1). Any other flag
// leaves the pyramid untouched and returns 0. Reads runParams.BinSize_HoG and
// runParams.CellNumber_LowBound.
int buildPyramid(FeaturePyramid& pyramid, int interval, int extraOctave);

// Same levels, built in the memory kept in `buffers` (grown as needed).
int buildPyramid(FeaturePyramid& pyramid, int interval, int extraOctave, PyramidBuffers& buffers);

// One pass of the area-averaging resampler: resizes the source's width to
// target.height() and transposes (target.width() == source.height()). The
// target is sized by the caller; every value of it is written (each a sum
// that starts at 0, in contribution order), whatever it held.
void resampleWidthTransposed(const Image& source, Image& target);

// Plain reference implementation of the same pass (kept for tests).
void resampleWidthTransposedReference(const Image& source, Image& target);

}  // namespace partdet
