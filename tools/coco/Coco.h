#pragma once
// COCO JSON files: object annotations ("images", "annotations",
// "categories") read into partdet's dataset layout, and detection results
// (a JSON array of {"image_id", "category_id", "bbox", "score"}) read and
// written beside the results files of detection mode.
//
// Boxes. COCO's bbox is [x, y, w, h] in pixels, x the column and y the row
// of the box's top-left edge, counted from 0 on a continuous axis (pixel c
// covers [c, c + 1)); values may be fractional. partdet's boxes (annotation
// corners, results files) count whole pixels from 1 with both corners
// inclusive. The laws, for columns (rows alike):
//   annotation:  x1 = round(x) + 1,  x2 = max(round(x + w), x1)
//                (round: half away from zero; a box narrower than a pixel
//                keeps one pixel)
//   results in:  x1 = x + 1,  x2 = x + w          (no rounding)
//   results out: x = x1 - 1,  w = x2 - x1 + 1
// so a whole-pixel box goes out and back in unchanged, and the VOC box
// xmin..xmax (from 1, inclusive) is COCO's [xmin - 1, xmax - xmin + 1].
//
// Crowd objects ("iscrowd": 1) get the exclude flag, as VOC's difficult
// ones: training leaves them out and scoring neither counts nor misses them.
// Category names become class names lower-cased and trimmed; picture
// identifiers are the file stems of "file_name" (its last path component).
//
// Every fault (malformed JSON, a missing or mistyped field, an unknown
// identifier) throws ToolError naming the file; for malformed JSON also the
// parser's byte position.

#include <map>
#include <string>
#include <vector>

#include "tools/dataimport/DatasetImport.h"
#include "tools/results/Results.h"

namespace partdet::tools {

struct CocoBox {
    double x = 0, y = 0, w = 0, h = 0;
};

// The annotation law above (1-based inclusive whole-pixel corners).
void cocoBoxToCorners(const CocoBox& box, int& x1, int& y1, int& x2, int& y2);
// The results laws above.
CocoBox cornersToCocoBox(double x1, double y1, double x2, double y2);
void cocoBoxToResultCorners(const CocoBox& box, double& x1, double& y1, double& x2, double& y2);

// The identifiers of one COCO data set: image id -> picture id and category
// id -> class name.
struct CocoIds {
    std::map<long long, std::string> pictures;
    std::map<long long, std::string> categories;
    std::string source;  // the file they were read from, for messages
    // The category id of a class; ToolError naming the known classes when
    // there is none.
    long long categoryOf(const std::string& className) const;
    // The image id of a picture; ToolError when there is none.
    long long imageOf(const std::string& pictureId) const;
};

// The file an import writes beside its lists: "coco-ids.txt", lines
// "category <id> <name>" and "image <id> <picture id>".
constexpr const char* CocoIdsFileName = "coco-ids.txt";
std::string formatCocoIds(const CocoIds& ids);

// The identifiers of a COCO annotation file (a path ending in ".json") or
// of an imported layout (a folder with coco-ids.txt). Throws ToolError.
CocoIds loadCocoIds(const std::string& source);

// The import of a COCO annotation file: pictures from imagesDir by
// "file_name" (as written, then its base name), every object of every
// category, one list "all" with every picture in file order and the class
// list "<className>_all" (the pictures whose only objects of the class are
// crowds left out). Throws ToolError; `className` must name a category.
ImportPlan planCocoImport(const std::string& annotationsJson, const std::string& imagesDir,
                          const std::string& className, CocoIds& ids);

// The detections of one category from a COCO results file, in file order,
// picture ids through `ids` (an unknown image id is a fault). lineNumber is
// the 1-based position in the array. Throws ToolError.
std::vector<ResultLine> readCocoResults(const std::string& path, const CocoIds& ids, long long categoryId);

// The JSON text of results lines as COCO results of one category.
std::string formatCocoResults(const std::vector<ResultLine>& lines, const CocoIds& ids, long long categoryId);

}  // namespace partdet::tools
