#pragma once
// The settings `partdet-refine select` compares, and the steps that the
// selection shares with `train` and `apply`.
//
// Conventions
// - Boxes are image pixels counted from 1, corners inclusive (the results
//   file's convention, tools/results/Results.h).
// - A setting is one choice of every axis of the grid: the IoU an example's
//   detection needs with its object (min-iou), one map per component or per
//   mirror pair (pooled), the ridge factor, what `apply` is given (the kept
//   detections of the detection run, or those and the candidates that
//   suppression by IoU at the candidate limit keeps) and the suppression
//   `apply` uses (own-area or IoU rule, and its limit).
// - Grid order, the order of the table and of the tie rule: min-iou
//   outermost, then pooling (per component before pooled), ridge, input
//   (kept before candidates) and the suppression innermost, each axis in
//   the order given.
// - Halves of a list: its pictures at odd lines (1st, 3rd, ... identifier)
//   form half 0, those at even lines half 1.
// - The chosen setting has the largest mean gain of AP11 over the two
//   scored halves; on a tie, the first in grid order.

#include <string>
#include <vector>

#include "detect/Detect.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/refine/BoxMap.h"
#include "tools/results/Placements.h"
#include "tools/results/Results.h"

namespace partdet::tools {

struct SuppressionChoice {
    OverlapRule rule = OverlapRule::OwnArea;
    double overlap = 0.5;
};

struct SelectionGrid {
    std::vector<double> minIous{0.5, 0.6, 0.7};
    std::vector<bool> pooled{false, true};
    std::vector<double> ridges{0.3, 1.0, 3.0};
    std::vector<bool> candidates{false, true};  // false: the kept detections only
    double candidateLimit = 0.7;                // IoU limit of the candidates' suppression
    std::vector<SuppressionChoice> suppressions{{OverlapRule::OwnArea, 0.5},
                                                {OverlapRule::Union, 0.3},
                                                {OverlapRule::Union, 0.4},
                                                {OverlapRule::Union, 0.5}};

    std::size_t size() const {
        return minIous.size() * pooled.size() * ridges.size() * candidates.size() * suppressions.size();
    }
};

struct RefineSetting {
    double minIou = 0.7;
    bool pooled = false;
    double ridge = 1.0;
    bool candidates = false;
    SuppressionChoice suppression;
};

// Setting number k (0 <= k < grid.size()) in grid order.
RefineSetting settingAt(const SelectionGrid& grid, std::size_t k);

// Axis values from option text. Throw ToolError (UsageStatus) naming the
// option for an empty list, a repeated value or a value out of range.
//   numbers: "0.5,0.6,0.7", each in (0, 1] for min-iou, above 0 for ridges;
//   pooling: "component", "pooled" or "both";
//   inputs: a list of "kept" and "candidates";
//   suppressions: a list of "own:X" and "iou:X", X in 0 ... 1.
std::vector<double> parseMinIous(const std::string& text);
std::vector<double> parseRidges(const std::string& text);
std::vector<bool> parsePooling(const std::string& text);
std::vector<bool> parseInputs(const std::string& text);
std::vector<SuppressionChoice> parseSuppressions(const std::string& text);

// "--min-iou 0.6, per component, ridge 0.3, candidates, own 0.5"
std::string settingLabel(const RefineSetting& s);
// The command lines that apply the chosen setting to the test pictures:
// the detection that lists what `apply` needs, then `apply` itself, run by
// `program` (the partdet-refine as it was called). Words a POSIX shell
// would split or expand are single-quoted (shellWord).
std::string detectCommandFor(const std::string& program, const RefineSetting& s, double candidateLimit,
                             const std::string& placements, const std::string& className);
std::string applyCommandFor(const std::string& program, const RefineSetting& s, const std::string& mapFile,
                            const std::string& placements);
std::string shellWord(const std::string& word);
// Text for a comment line of the settings script: a line break or carriage
// return (in a path) would end the comment and make the rest a command, so
// each becomes '?'.
std::string commentText(std::string text);

// The detection's box as the results file shows it: the root box clamped to
// the picture.
TruthBox resultBoxOf(const PlacementLine& d);

// The best-scoring line whose result box overlaps the object by IoU >=
// minIou (equal scores: the later line, the one suppression ranks first);
// nullptr when there is none.
const PlacementLine* bestDetectionFor(const TruthBox& object, const std::vector<const PlacementLine*>& lines,
                                      double minIou);

// Every line of one picture with its box predicted by the map (rounded and
// clamped), score, component and level kept: what suppression takes. Throws
// ToolError naming `file` and the line for a line without nodes or one the
// map cannot predict.
std::vector<Detection> predictedDetections(const BoxMap& map, const std::vector<PlacementLine>& lines,
                                           const std::string& file);

// The kept detections of the workspace as the results file lists them
// (score rounded to the file's 6 decimals), appended to `out`.
void appendResultLines(const DetectorWorkspace& workspace, const std::string& id, std::vector<ResultLine>& out);

// A scored results line reduced to what average precision needs: its score
// and how the matching of its picture judged it. Matching is per picture
// (a detection takes an object of its own picture, by score within the
// picture), so outcomes found picture by picture are those of the whole
// file, and a set of pictures is scored from these lines alone.
struct JudgedLine {
    double score = 0.0;
    Outcome outcome = Outcome::FalsePositive;
};

// The lines of one picture judged against its annotated boxes (difficult
// ones included) at IoU >= overlap, appended to `out` in the lines' order.
void appendJudgedLines(const std::vector<ResultLine>& lines, const std::vector<TruthBox>& truth, double overlap,
                       std::vector<JudgedLine>& out);

// AP11 of judged lines in file order against `objects` objects (> 0): the
// lines taken by score, highest first, equal scores in file order, ignored
// ones skipped, exactly as evaluateDetections scores the same file.
double averagePrecision11Of(const std::vector<JudgedLine>& lines, int objects);

}  // namespace partdet::tools
