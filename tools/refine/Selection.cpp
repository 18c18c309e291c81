/*
 * Turns option text into the axes of a settings grid, numbers the grid's combinations, and prints
 * a chosen one as a label or as shell commands. The other half carries detections through scoring:
 * lines of a placements file are matched to objects or given predicted boxes, kept detections
 * become results lines, and these are judged picture by picture and pooled into one average
 * precision. The functions share no state; results pass through return values and appended
 * vectors. Box coordinates change convention on the way, from inclusive corners counted from 1 to
 * a Detection's corners and back.
 */
#include "tools/refine/Selection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tools/support/ToolSupport.h"

namespace partdet::tools {

namespace {

std::vector<std::string> listItems(const std::string& text, const std::string& option) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) {
        // Trimmed before both checks, so "a, a" counts as a repeat and "a, ,b" as holding an empty
        // item. Empty text yields no item at all and is caught after the loop.
        item = trim(item);
        if (item.empty()) throw ToolError("--" + option + ": an empty item in '" + text + "'", UsageStatus);
        if (std::find(items.begin(), items.end(), item) != items.end())
            throw ToolError("--" + option + ": '" + item + "' is given twice", UsageStatus);
        items.push_back(item);
    }
    if (items.empty()) throw ToolError("--" + option + ": needs at least one value", UsageStatus);
    return items;
}

double numberItem(const std::string& item, const std::string& option) {
    double v = 0;
    if (!parseDouble(item, v)) throw ToolError("--" + option + ": '" + item + "' is not a number", UsageStatus);
    return v;
}

std::vector<double> parseNumbers(const std::string& text, const std::string& option, bool upToOne) {
    std::vector<double> out;
    for (const std::string& item : listItems(text, option)) {
        const double v = numberItem(item, option);
        // The negated test also turns away NaN, which a plain v <= 0.0 would let through.
        if (!(v > 0.0) || (upToOne && v > 1.0))
            throw ToolError("--" + option + ": " + item + (upToOne ? " does not lie in (0, 1]" : " is not above 0"),
                            UsageStatus);
        out.push_back(v);
    }
    return out;
}

std::string number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

// Reads k as a mixed-radix number whose lowest digit is the suppression: each axis takes the
// remainder by its size and passes the quotient on. With the default grid (4, 2, 3, 2 and 3
// values, innermost first) k = 77 gives suppression 1 (IoU 0.3), then 19 gives candidates, 9 gives
// ridge 0.3, 3 gives pooled, and 1 is left for min-iou 0.6.
RefineSetting settingAt(const SelectionGrid& grid, std::size_t k) {
    RefineSetting s;
    s.suppression = grid.suppressions[k % grid.suppressions.size()];
    k /= grid.suppressions.size();
    s.candidates = grid.candidates[k % grid.candidates.size()];
    k /= grid.candidates.size();
    s.ridge = grid.ridges[k % grid.ridges.size()];
    k /= grid.ridges.size();
    s.pooled = grid.pooled[k % grid.pooled.size()];
    k /= grid.pooled.size();
    // No remainder is taken here: k below grid.size() already leaves a valid index, and a larger k
    // would read past the end.
    s.minIou = grid.minIous[k];
    return s;
}

std::vector<double> parseMinIous(const std::string& text) { return parseNumbers(text, "min-ious", true); }
std::vector<double> parseRidges(const std::string& text) { return parseNumbers(text, "ridges", false); }

std::vector<bool> parsePooling(const std::string& text) {
    if (text == "component") return {false};
    if (text == "pooled") return {true};
    if (text == "both") return {false, true};
    throw ToolError("--pooling must be 'component', 'pooled' or 'both', found '" + text + "'", UsageStatus);
}

std::vector<bool> parseInputs(const std::string& text) {
    std::vector<bool> out;
    for (const std::string& item : listItems(text, "inputs")) {
        if (item != "kept" && item != "candidates")
            throw ToolError("--inputs: '" + item + "' is neither 'kept' nor 'candidates'", UsageStatus);
        out.push_back(item == "candidates");
    }
    return out;
}

std::vector<SuppressionChoice> parseSuppressions(const std::string& text) {
    std::vector<SuppressionChoice> out;
    for (const std::string& item : listItems(text, "suppressions")) {
        const std::size_t colon = item.find(':');
        const std::string rule = item.substr(0, colon);
        // Without a colon, substr above returns the whole item, so a bare "own" passes the name
        // test and has to be refused by the npos test.
        if (colon == std::string::npos || (rule != "own" && rule != "iou"))
            throw ToolError("--suppressions: '" + item + "' is neither own:X nor iou:X", UsageStatus);
        SuppressionChoice c;
        c.rule = rule == "iou" ? OverlapRule::Union : OverlapRule::OwnArea;
        c.overlap = numberItem(item.substr(colon + 1), "suppressions");
        if (!(c.overlap >= 0.0 && c.overlap <= 1.0))
            throw ToolError("--suppressions: the limit of '" + item + "' does not lie in 0 ... 1", UsageStatus);
        out.push_back(c);
    }
    return out;
}

std::string settingLabel(const RefineSetting& s) {
    return "--min-iou " + number(s.minIou) + ", " + (s.pooled ? "pooled" : "per component") + ", ridge " +
           number(s.ridge) + ", " + (s.candidates ? "candidates" : "kept") + ", " +
           (s.suppression.rule == OverlapRule::Union ? "IoU " : "own ") + number(s.suppression.overlap);
}

std::string shellWord(const std::string& word) {
    // An empty word is not plain: unquoted it would vanish from the command line, so it comes out
    // as ''.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("_./-:=,+", c) != nullptr;
    });
    if (plain) return word;
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string commentText(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = '?';
    return text;
}

std::string detectCommandFor(const std::string& program, const RefineSetting& s, double candidateLimit,
                             const std::string& placements, const std::string& className) {
    return shellWord(program) + " detect " + shellWord(placements) +
           (s.candidates ? " --candidates " + number(candidateLimit) : "") + " --results " +
           shellWord("comp3_det_test_" + className + ".txt");
}

std::string applyCommandFor(const std::string& program, const RefineSetting& s, const std::string& mapFile,
                            const std::string& placements) {
    return shellWord(program) + " apply " + shellWord(mapFile) + " " + shellWord(placements) + " refined.txt --nms " +
           (s.suppression.rule == OverlapRule::Union ? "iou" : "own") + " --overlap " + number(s.suppression.overlap);
}

// Needs at least one node. The low corner may reach one past the picture and the high corner may
// fall to 0, so a root box wholly outside becomes empty instead of a sliver on the border: with
// width 100, x from 120 to 150 gives x1 = 101 and x2 = 100, an inclusive width of 0.
TruthBox resultBoxOf(const PlacementLine& d) {
    const NodeBox& r = d.nodes.front();
    TruthBox b;
    b.x1 = std::clamp(r.x1, 1, d.width + 1);
    b.y1 = std::clamp(r.y1, 1, d.height + 1);
    b.x2 = std::clamp(r.x2, 0, d.width);
    b.y2 = std::clamp(r.y2, 0, d.height);
    return b;
}

const PlacementLine* bestDetectionFor(const TruthBox& object, const std::vector<const PlacementLine*>& lines,
                                      double minIou) {
    const PlacementLine* best = nullptr;
    // The >= on scores is what lets the later of two equal lines win, so the order of lines
    // matters to the result.
    for (const PlacementLine* l : lines)
        if (boxOverlap(resultBoxOf(*l), object) >= minIou && (best == nullptr || l->score >= best->score)) best = l;
    return best;
}

std::vector<Detection> predictedDetections(const BoxMap& map, const std::vector<PlacementLine>& lines,
                                           const std::string& file) {
    std::vector<Detection> out;
    out.reserve(lines.size());
    for (const PlacementLine& l : lines) {
        if (l.nodes.empty()) throw ToolError(file + ":" + std::to_string(l.lineNumber) + ": a detection without nodes");
        EdgeBox b;
        try {
            b = predictBox(map, l);
        } catch (const ToolError& e) {
            throw ToolError(file + ": " + e.what());
        }
        Detection d;
        // The low corner moves to counting from 0 while the high corner keeps its value, which
        // makes it exclusive: 1 to 50 becomes 0 to 50. appendResultLines adds the 1 back.
        d.x1 = static_cast<int>(b.x1 - 1.0);  // b.x1 - 1 <= width fits an int, b.x1 may not
        d.y1 = static_cast<int>(b.y1 - 1.0);
        d.x2 = static_cast<int>(b.x2);
        d.y2 = static_cast<int>(b.y2);
        d.score = l.score;
        d.component = l.component;
        d.level = l.level;
        out.push_back(std::move(d));
    }
    return out;
}

void appendResultLines(const DetectorWorkspace& workspace, const std::string& id, std::vector<ResultLine>& out) {
    char score[64];
    for (const Detection& d : workspace.kept) {
        ResultLine r;
        r.id = id;
        // As writeDetections prints it, so that the scores rank as they do
        // when the results file is read back.
        std::snprintf(score, sizeof score, "%.6f", d.score);
        // Scores that differ only beyond the sixth decimal become equal here, for example
        // 0.1234561 and 0.1234564, and are then ranked by their order.
        r.score = std::strtod(score, nullptr);
        r.x1 = d.x1 + 1;
        r.y1 = d.y1 + 1;
        r.x2 = d.x2;
        r.y2 = d.y2;
        // Taken before the push, so numbering starts at 1 and runs on across pictures when the
        // caller keeps passing the same vector.
        r.lineNumber = static_cast<int>(out.size()) + 1;
        out.push_back(std::move(r));
    }
}

void appendJudgedLines(const std::vector<ResultLine>& lines, const std::vector<TruthBox>& truth, double overlap,
                       std::vector<JudgedLine>& out) {
    // Without this return, front() below would be called on an empty vector.
    if (lines.empty()) return;
    GroundTruth picture;
    // All lines must belong to one picture, since the first line's id alone names the entry that
    // holds the boxes.
    picture.images[lines.front().id] = truth;
    // Only the outcomes are read: the object count sets recall, not them.
    picture.objects = 1;
    const EvaluationResult judged = evaluateDetections(picture, lines, overlap);
    for (std::size_t k = 0; k < lines.size(); ++k) out.push_back(JudgedLine{lines[k].score, judged.outcomes[k]});
}

double averagePrecision11Of(const std::vector<JudgedLine>& lines, int objects) {
    std::vector<std::size_t> order(lines.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Sorts indices and leaves lines untouched; the stable sort is what keeps equal scores in file
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lines[a].score > lines[b].score; });
    std::vector<double> recall, precision;
    int hits = 0, counted = 0;
    for (std::size_t k : order) {
        const Outcome o = lines[k].outcome;
        if (o == Outcome::Ignored || o == Outcome::OutsideList) continue;
        ++counted;
        if (o == Outcome::Hit) ++hits;
        // One point is added per counted line. With 4 objects and the outcomes hit, false
        // positive, hit, recall runs 0.25, 0.25, 0.5 and precision 1, 0.5, 0.667.
        recall.push_back(static_cast<double>(hits) / objects);
        precision.push_back(static_cast<double>(hits) / counted);
    }
    return averagePrecision11(recall, precision);
}

}  // namespace partdet::tools
