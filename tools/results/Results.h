#pragma once
// Detection results files: one detection a line,
//   "<id> <score> <x1> <y1> <x2> <y2>"
// with the box counted from 1 and both corners inclusive (x1, y1 the
// top-left pixel, x2, y2 the bottom-right pixel). This is the layout partdet
// writes in detection mode.

#include <set>
#include <string>
#include <vector>

namespace partdet::tools {

struct ResultLine {
    std::string id;
    double score = 0.0;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int lineNumber = 0;  // 1-based line in the file
};

// Reads every non-empty line. Throws ToolError naming the file and line when
// a line does not hold exactly six fields or a number does not parse.
std::vector<ResultLine> readResultsFile(const std::string& path);

// The score of the n-th strongest detection on the pictures `ids`, n =
// ids.size() × perPicture (at least 1): keeping the scores at or above it
// leaves about `perPicture` boxes a picture over the set, more where the
// detector is sure, fewer where it is not. With fewer detections than n the
// weakest score (everything kept); with none, 0. `ranked` receives the
// number of detections on those pictures.
double scoreCutForBoxesPerPicture(const std::vector<ResultLine>& results, const std::set<std::string>& ids,
                                  double perPicture, size_t& ranked);

}  // namespace partdet::tools
