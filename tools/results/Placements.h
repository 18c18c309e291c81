#pragma once
// Placements files: where every node of a detection's tree was placed.
//
// One detection a line, fields separated by single blanks:
//   <id> <score> <kept> <component> <level> <width> <height> <nodes>
//        then per node: <node id> <x1> <y1> <x2> <y2>
// - score: the detection's total score, written with 17 significant digits
//   so that it reads back as the same double (the results file shows it
//   with 6 decimals);
// - kept: 1 when the detection run's suppression keeps the detection (its
//   line is then in the results file), 0 for a detection it drops;
// - component, level: the root's component and pyramid level;
// - width, height: the picture's size in pixels;
// - nodes: the number of node entries that follow, the component's root
//   first, then its parts in node-id order;
// - node boxes: image pixels, counted from 1 with both corners inclusive
//   (the results file's convention), NOT clamped to the picture: a root may
//   reach up to 4 cells beyond the picture's edges.
// The lines of a picture follow the scan's order (root levels finest first,
// then roots, rows, columns), which is the order suppression breaks equal
// scores by. Lines starting with '#' are comments; the writer puts one header comment
// naming the fields at the top.

#include <fstream>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "detect/Workspace.h"

namespace partdet::tools {

struct NodeBox {
    int node = 0;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // 1-based, inclusive
};

struct PlacementLine {
    std::string id;
    double score = 0.0;
    bool kept = true;
    int component = 0;
    int level = 0;
    int width = 0, height = 0;
    std::vector<NodeBox> nodes;  // root first
    int lineNumber = 0;          // 1-based line in the file (reading only)
};

// The header comment the writer starts a file with.
void writePlacementsHeader(std::ostream& out);
// Throws ToolError naming the picture (writing nothing) when the score is
// not finite.
void writePlacementLine(std::ostream& out, const PlacementLine& line);

// The line of a detection with recovered nodes (detectInImage with
// recoverNodes) on a picture of the given size.
PlacementLine placementOf(const Detection& d, const std::string& id, bool kept, int width, int height);

// Reads every line that is neither blank nor a comment. Throws ToolError
// naming the file and line for a missing or extra field, a field that is not
// a number, a score that is not finite, a negative node count, a kept flag other than 0 or 1, a picture
// size below 1 or beyond the picture budget (MaxPicturePixels, which no
// detected picture exceeds), or a box whose far corner lies before its near
// corner. Node boxes may hold any int.
std::vector<PlacementLine> readPlacementsFile(const std::string& path);

// The same lines read one at a time, so that a file of any size is read in
// the memory of one line. Faults as readPlacementsFile (ToolError naming the
// file and line) when the line is reached; ToolError when the file cannot be
// opened or read.
class PlacementReader {
public:
    explicit PlacementReader(const std::string& path);
    // The next line that is neither blank nor a comment; false at the end.
    bool next(PlacementLine& line);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ifstream in_;
    int lineNumber_ = 0;
};

// The lines of a file one picture at a time: a block is the run of
// consecutive lines of one picture id, in file order (the layout `detect`
// writes). A picture whose lines are not consecutive, an id that appears
// again after another picture's lines, is refused (ToolError naming the
// file, the line and the line where the picture's first block ended), so
// that a block always holds every line of its picture.
class PictureBlockReader {
public:
    explicit PictureBlockReader(const std::string& path) : reader_(path) {}
    // The next picture's lines (never empty); false at the end.
    bool next(std::vector<PlacementLine>& block);

private:
    PlacementReader reader_;
    PlacementLine pending_;
    bool havePending_ = false;
    std::map<std::string, int> done_;  // id of every block returned -> its last line
};

}  // namespace partdet::tools
