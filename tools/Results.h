#pragma once
// Detection results files: one detection a line,
//   "<id> <score> <x1> <y1> <x2> <y2>"
// with the box counted from 1 and both corners inclusive (x1, y1 the
// top-left pixel, x2, y2 the bottom-right pixel). This is the layout partdet
// writes in detection mode.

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

}  // namespace partdet::tools
