/*
 * Turns detections into placement lines, writes them as text and reads them back. On the way out
 * placementOf converts a detection to the file's box convention and writePlacementLine prints it.
 * On the way in PlacementReader pulls one text line at a time through parsePlacementLine, which
 * checks it fully before handing it on. readPlacementsFile collects those lines into one vector,
 * while PictureBlockReader groups them by picture with one line of lookahead. Line numbers travel
 * with the parsed lines so that later errors can point into the file.
 */
#include "tools/results/Placements.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>

#include "features/ImageIO.h"
#include "tools/support/ToolSupport.h"

namespace partdet::tools {

// The leading '#' is what makes PlacementReader::next skip this line.
void writePlacementsHeader(std::ostream& out) {
    out << "# id score kept component level width height nodes, then per node: node x1 y1 x2 y2"
           " (pixels from 1, corners inclusive, not clamped)\n";
}

void writePlacementLine(std::ostream& out, const PlacementLine& line) {
    // Checked before the first character goes out, so a refused detection leaves no partial line
    // in the stream.
    if (!std::isfinite(line.score))
        throw ToolError("picture " + line.id + ": a detection scored " + std::to_string(line.score) +
                        "; no placements line is written for it");
    char score[40];
    // Formatted apart from the stream, so the caller's precision setting neither matters nor
    // changes. The longest such double takes 24 characters, well within the buffer.
    std::snprintf(score, sizeof score, "%.17g", line.score);
    out << line.id << ' ' << score << ' ' << (line.kept ? 1 : 0) << ' ' << line.component << ' ' << line.level << ' '
        << line.width << ' ' << line.height << ' ' << line.nodes.size();
    for (const NodeBox& n : line.nodes) out << ' ' << n.node << ' ' << n.x1 << ' ' << n.y1 << ' ' << n.x2 << ' ' << n.y2;
    out << '\n';
}

PlacementLine placementOf(const Detection& d, const std::string& id, bool kept, int width, int height) {
    PlacementLine line;
    line.id = id;
    line.score = d.score;
    line.kept = kept;
    line.component = d.component;
    line.level = d.level;
    line.width = width;
    line.height = height;
    // partPositions holds two numbers per node, so the walk stops at whichever list ends first: 3
    // boxes with 4 position values give nodes 0 and 1.
    for (size_t n = 0; n < d.nodeBoxes.size() && 2 * n + 1 < d.partPositions.size(); ++n) {
        // A negative coordinate marks a node without a position. It is left out, and since the
        // entry stores n itself, the ids that follow keep their values and may show gaps.
        if (d.partPositions[2 * n] < 0 || d.partPositions[2 * n + 1] < 0) continue;
        const BoxI& b = d.nodeBoxes[n];
        // From 0-based with an exclusive far corner to 1-based inclusive: x1 = 0, x2 = 8 covers
        // pixels 0 to 7 and is written as 1 and 8, so the far corner needs no change.
        line.nodes.push_back(NodeBox{static_cast<int>(n), b.x1 + 1, b.y1 + 1, b.x2, b.y2});
    }
    return line;
}

namespace {

// One line that is neither blank nor a comment; `where` is "<file>:<line>: ".
PlacementLine parsePlacementLine(const std::vector<std::string>& f, const std::string& where, int lineNumber) {
    // The fixed fields must exist before they are indexed below; the exact total is checked once
    // the node count is known.
    if (f.size() < 8)
        throw ToolError(where + "expected \"<id> <score> <kept> <component> <level> <width> <height> <nodes> ...\", found " +
                        std::to_string(f.size()) + " fields");
    PlacementLine p;
    p.id = f[0];
    p.lineNumber = lineNumber;
    if (!parseDouble(f[1], p.score)) throw ToolError(where + "score '" + f[1] + "' is not a number");
    if (!std::isfinite(p.score)) throw ToolError(where + "score '" + f[1] + "' is not a finite number");
    int ints[6];
    const char* names[6] = {"kept", "component", "level", "width", "height", "nodes"};
    // Integer k comes from field k + 2, after the id and the score, so names and ints must keep
    // the file's field order.
    for (int k = 0; k < 6; ++k)
        if (!parseInt(f[static_cast<size_t>(k) + 2], ints[k]))
            throw ToolError(where + names[k] + " '" + f[static_cast<size_t>(k) + 2] + "' is not an integer");
    if (ints[0] != 0 && ints[0] != 1) throw ToolError(where + "kept must be 0 or 1, found " + f[2]);
    p.kept = ints[0] == 1;
    p.component = ints[1];
    p.level = ints[2];
    p.width = ints[3];
    p.height = ints[4];
    if (p.width < 1 || p.height < 1)
        throw ToolError(where + "picture size " + f[5] + " x " + f[6] + " (needs at least 1 x 1)");
    // Widened before multiplying: 100000 x 100000 is 10^10, which would overflow an int and could
    // slip under the limit.
    if (static_cast<std::int64_t>(p.width) * p.height > MaxPicturePixels)
        throw ToolError(where + "picture size " + f[5] + " x " + f[6] + " is more than the " +
                        std::to_string(MaxPicturePixels) + " pixels a picture may have");
    const int nodes = ints[5];
    // Must precede the size check, where a cast of -1 to size_t would turn into a huge count.
    if (nodes < 0) throw ToolError(where + "node count " + f[7] + " is negative");
    // Equality refuses both missing and surplus fields, and keeps the indexing in the loop below
    // in range: 2 nodes need 8 + 10 = 18 fields.
    if (f.size() != 8 + 5 * static_cast<size_t>(nodes))
        throw ToolError(where + "node count " + f[7] + " needs " + std::to_string(8 + 5 * static_cast<size_t>(nodes)) +
                        " fields, found " + std::to_string(f.size()));
    for (int n = 0; n < nodes; ++n) {
        int v[5];
        for (int k = 0; k < 5; ++k) {
            const std::string& word = f[8 + 5 * static_cast<size_t>(n) + static_cast<size_t>(k)];
            if (!parseInt(word, v[k]))
                throw ToolError(where + "node entry " + std::to_string(n + 1) + ": '" + word + "' is not an integer");
        }
        // Equal corners pass, since with inclusive corners they describe a box one pixel wide or
        // high.
        if (v[3] < v[1] || v[4] < v[2])
            throw ToolError(where + "node " + std::to_string(v[0]) + ": box " + std::to_string(v[1]) + " " +
                            std::to_string(v[2]) + " " + std::to_string(v[3]) + " " + std::to_string(v[4]) +
                            " ends before it starts");
        p.nodes.push_back(NodeBox{v[0], v[1], v[2], v[3], v[4]});
    }
    return p;
}

}  // namespace

PlacementReader::PlacementReader(const std::string& path) : path_(path) {
    // On some platforms opening a folder succeeds and fails only at the first read, so it is
    // refused here with a clear message.
    if (isDirectory(path)) throw ToolError("cannot read '" + path + "': it is a folder");
    in_.open(path, std::ios::binary);
    if (!in_) throw ToolError("cannot open '" + path + "'");
}

// The caller's line is assigned only after a successful parse; at the end of the file or on a
// throw it keeps its former value.
bool PlacementReader::next(PlacementLine& line) {
    std::string text;
    while (std::getline(in_, text)) {
        // Counted before blank lines and comments are skipped, so the number matches the line's
        // place in the file.
        ++lineNumber_;
        // As readLines: LF ends a line, a CR before it is dropped.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const std::vector<std::string> f = splitWords(text);
        if (f.empty() || f[0][0] == '#') continue;
        line = parsePlacementLine(f, path_ + ":" + std::to_string(lineNumber_) + ": ", lineNumber_);
        return true;
    }
    // getline stops alike at the end of the file and on a read failure; without this test a broken
    // read would pass for a shorter file.
    if (in_.bad()) throw ToolError("error reading '" + path_ + "'");
    return false;
}

std::vector<PlacementLine> readPlacementsFile(const std::string& path) {
    PlacementReader reader(path);
    std::vector<PlacementLine> out;
    // The moved-from line can be reused because next() replaces the whole object.
    for (PlacementLine line; reader.next(line);) out.push_back(std::move(line));
    return out;
}

bool PictureBlockReader::next(std::vector<PlacementLine>& block) {
    block.clear();
    if (!havePending_ && !reader_.next(pending_)) return false;
    havePending_ = false;
    // Copied, because pending_ is moved from and then overwritten while the block is being read.
    const std::string id = pending_.id;
    const auto seen = done_.find(id);
    if (seen != done_.end())
        throw ToolError(reader_.path() + ":" + std::to_string(pending_.lineNumber) + ": picture " + id +
                        " appears again after the lines of other pictures (its lines ended at line " +
                        std::to_string(seen->second) + "); the lines of a picture must be consecutive, as"
                        " `partdet-refine detect` writes them");
    block.push_back(std::move(pending_));
    // At the end of the file havePending_ stays false, so the following call asks the reader again
    // and returns false.
    while (reader_.next(pending_)) {
        if (pending_.id != id) {
            havePending_ = true;
            break;
        }
        block.push_back(std::move(pending_));
    }
    done_[id] = block.back().lineNumber;
    return true;
}

}  // namespace partdet::tools
