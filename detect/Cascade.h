#pragma once
// The learned cascade: a staged scan that evaluates a root's response first,
// then its parts one at a time in a fixed order, and drops a root hypothesis
// as soon as its partial score falls below the threshold of the stage; and
// the cascade file that holds the part orders and thresholds.
//
// Conventions (laws the staged scan and its tests rely on)
// - Positions, ranges, levels and offsets are those of detect/Workspace.h:
//   a root hypothesis is a root score-map position (k column, j row) of the
//   current root level; its part c is read at (k * G, j * G) of c's grid,
//   G = levelScale[root level].
// - Stage 0 of a component is its root: partial score p0 = the root's
//   response (bias included). Stage s >= 1 adds the message of the s-th part
//   of the component's order: the part's best deformed response
//   max over the displacement window of (response - deformation cost), the
//   very value the dense scan's distance transform gives at that position
//   (a part without four shape weights gives its plain response there).
// - A hypothesis stays after stage s when p_s >= threshold_s (so -inf keeps
//   every one, and a threshold equal to the lowest partial score of the
//   positives keeps all of them). Hypotheses that pass every stage are
//   scored as the dense scan scores them: the root response plus the
//   messages in children order, the same floating-point sum; those strictly
//   above the model's threshold are detections, in the dense scan's order
//   (roots in scan-group order, rows outer, columns inner). So with every
//   threshold -inf the detections equal the dense scan's bit for bit.
// - Part responses are computed only where a surviving hypothesis needs
//   them, once per root level (cached), each position's sum in the order of
//   the dense kernel (planes, filter rows, filter columns, one accumulator,
//   then + nodeBias * bias), so every value is the dense value bit for bit.
// - The staged scan needs every part to be a leaf (roots with one level of
//   parts); readCascadeFile refuses a cascade for a model with deeper trees.
//
// The cascade file (text, one record per line, '#' starts a comment line):
//   partdet-cascade 1
//   model <16 hex digits> nodes <N> components <C> views <V>
//   made keep <share> overlap <IoU> positives <count> rule <remainder|partial>
//   component <c> stages <S>
//   stage <node> <threshold>        (S lines; the first is the root c)
//   ... one "component" block per component, in order 0 ... C - 1
//   projection <D> planes <P>       (optional, after the last component)
//   basis <k> <P numbers>           (D lines, k = 0 ... D - 1)
// <hex> is the FNV-1a 64-bit hash of the model file's bytes; a threshold is
// a decimal number or -inf. The "made" line records how the thresholds were
// chosen (for the reader: informative only).
//
// With a projection, every stage scores the projected cells and filters
// (approximate scores; the thresholds were learned on the same projected
// scores), and a hypothesis that passes every stage is then scored exactly
// (root response and every part's message on the full cells, children
// order) and kept when that exact score is strictly above the model's
// threshold: detections are still exact-scan detections, only fewer.
//
// Projection (the cells' low-dimensional approximation): with B the
// D x P basis (orthonormal rows), a cell x (P planes) becomes
// x' = B x (D planes), a filter cell w becomes w' = B w, so that
// w' . x' = w^T B^T B x, the dot product of w with x projected onto the
// span of the basis. The basis is the D leading eigenvectors of the
// training cells' second-moment matrix sum(x x^T) (symmetricEigen), which
// minimises the mean squared residual |x - B^T B x|^2 of the cells; the
// error |w.x - w'.x'| = |w^T (I - B^T B) x| <= |(I - B^T B) w| |(I - B^T B) x|
// per cell. partdet-cascade measures it on the training positives.

#include <cstdint>
#include <string>
#include <vector>

#include "detect/Detect.h"
#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// The stages of one component: the root, then its parts in scan order.
struct CascadeComponent {
    std::vector<int> nodes;          // stage s evaluates nodes[s]; nodes[0] is the root
    std::vector<double> thresholds;  // kept after stage s when the partial score >= thresholds[s]
};

struct Cascade {
    std::uint64_t modelHash = 0;  // FNV-1a 64 of the model file's bytes
    int nodeCount = 0;
    int componentCount = 0;
    int viewCount = 0;
    double keep = 1.0;      // share of the positives the thresholds were chosen to keep
    double overlap = 0.5;   // IoU a positive's placement needed
    int positives = 0;      // positives the thresholds were learned from
    std::string rule = "partial";  // the ThresholdRule they were chosen by: "partial" or "remainder"
    std::vector<CascadeComponent> components;  // one per component, by id
    // Optional projection of the HOG cells for the stages: basis[k][p] is
    // plane p of basis vector k (projectionDims x projectionPlanes; empty:
    // the stages use the full cells). See projectLevel.
    int projectionPlanes = 0;
    std::vector<std::vector<double>> basis;
};

// FNV-1a 64-bit hash of bytes: h = 14695981039346656037; for every byte b:
// h = (h xor b) * 1099511628211 (mod 2^64).
std::uint64_t fnv1a64(const std::string& bytes);
// The hash of a file's bytes; throws Error (status 1) naming the file when
// it cannot be read.
std::uint64_t fileHash(const std::string& path);

// The cascade of `model` with every threshold -inf and parts in children
// order; its hash is `modelHash`.
Cascade openCascade(const PartModel& model, std::uint64_t modelHash);

// Writes the cascade file text.
std::string cascadeText(const Cascade& cascade);
// Parses a cascade file's text; `name` names it in the messages. Throws
// Error (status 2) "<name>:<line>: <what is wrong>" for a malformed file.
Cascade parseCascade(const std::string& text, const std::string& name);
// Reads and parses a cascade file; an unreadable file throws Error (2).
Cascade readCascadeFile(const std::string& path);
// The reasons the cascade does not fit the model whose file hashes to
// `modelHash` (empty when it fits): hash, node, component and view counts,
// each component's stages a root followed by each of its children exactly
// once, every staged part a leaf.
std::vector<std::string> cascadeMismatches(const Cascade& cascade, const PartModel& model, std::uint64_t modelHash);

// The dense scan's scores of one root placement, piece by piece.
struct StagedScores {
    int component = -1;            // -1: none (a positive no placement overlaps enough)
    double score = 0.0;            // total score (the dense scan's)
    double root = 0.0;             // the root's response (projected when scorePicture was given a projection)
    std::vector<double> messages;  // per part of the root, children order: its message (likewise)
};

// What the dense scan of a training picture gives the cascade's learning.
struct PictureScores {
    std::vector<StagedScores> positives;   // per object, its best placement
    std::vector<StagedScores> background;  // sampled placements that hit no object
    std::vector<double> cellMoments;       // second moments of the cells (addCellMoments, step 2), when asked
    double largestError = 0.0;             // largest |projected - exact| total score among the positives
};

// Scans the picture densely (as detectInImage does). Per object box, the
// placement of highest total score whose box overlaps it by at least
// `overlap` (IoU of the results-file boxes, 1-based inclusive corners as
// `objects` are given: x1 + 1, y1 + 1, x2, y2 of a detection), the first of
// equal scores in scan order. Background: every root placement with
// (k * 7919 + j * 104729 + level * 31) % backgroundStride == 0 whose box
// overlaps no object by `overlap` or more (none when backgroundStride is
// 0). Discards the levels.
// With `projected` (projectModel of `model` with `basis`), the root and
// messages of every StagedScores are those of the projected scan at the
// same placement (chosen by the exact score). With `moments`, the cells'
// second moments of every level are returned too.
PictureScores scorePicture(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                           const std::vector<BoxI>& objects, double overlap, int backgroundStride,
                           const DetectOptions& options, const PartModel* projected = nullptr,
                           const std::vector<std::vector<double>>* basis = nullptr, bool moments = false);

// How a stage's threshold follows from the positives' partial scores p_s
// (total score S):
// - Partial: p_s itself (the positives' lowest partial scores).
// - Remainder: threshold + (p_s - S), the model's threshold less the part of
//   the score the later stages added: a hypothesis is dropped when even the
//   largest remainder a positive had cannot lift it to the model's
//   threshold. The last stage's threshold is the model's own. Always below
//   Partial (S > threshold); for training positives that score far above
//   the objects of new pictures (training crops), at the cost of pruning
//   less.
enum class ThresholdRule { Partial, Remainder };

// Sets the stages of every component from the positives' partial scores so
// that the cascade keeps at least `keep` of them. Positives are pooled by
// view: the components of a view with as many parts as its first one share
// its stages (stage s standing for the part of the same children index in
// each: the mirrored component's part of the same anchor), others stand
// alone; positives scoring at most model.threshold (which the detection
// drops anyway) or without a placement are left out. Per pool of n
// positives and S stages at most m = floor((1 - keep) * n) are dropped in
// all: stage s (in order) drops at most floor(m_left / (S - s)) of those
// still kept, its threshold being the lowest rule value (ThresholdRule)
// after the `drop` lowest (ties kept); a positive is kept when its partial
// score reaches the threshold. So keep = 1 keeps every positive. The part order: children order when `background` has
// no placement of the pool; otherwise greedy, each stage taking the part
// whose threshold lets the fewest of the pool's background placements
// still alive pass (ties: the earlier child). A pool without positives
// keeps children order and -inf thresholds. Sets cascade.keep and
// cascade.positives (the positives used).
void chooseStages(Cascade& cascade, const PartModel& model, const std::vector<StagedScores>& positives,
                  const std::vector<StagedScores>& background, double keep,
                  ThresholdRule rule = ThresholdRule::Partial);

// Eigen-decomposition of a symmetric n x n matrix `a` (row-major) by the
// cyclic Jacobi method: sweeps over every pair (p, q), p < q, each rotating
// the off-diagonal entry (p, q) to zero with the rotation of angle theta,
// tan(2 theta) = 2 a_pq / (a_qq - a_pp) (the smaller root t of
// t^2 + 2 t cot(2 theta) - 1 = 0, c = 1 / sqrt(1 + t^2), s = t c), the
// rotations accumulated in V; until the off-diagonal sum of squares is
// below 1e-22 times the total sum of squares, at most 100 sweeps.
// Returns the eigenvalues in decreasing order and the matching unit
// eigenvectors as rows of `vectors` (vectors[k * n + i], component i of
// vector k), so that a = sum_k values[k] v_k v_k^T.
void symmetricEigen(const std::vector<double>& a, int n, std::vector<double>& values, std::vector<double>& vectors);

// The projected map of a level: plane k = sum over p < P of basis[k][p] *
// plane p of `map` (same width and height; an all-zero cell stays zero).
void projectLevel(const FeatureMap& map, const std::vector<std::vector<double>>& basis, FeatureMap& out);
// The pyramid with every level's map projected (projectLevel); sizes,
// scales and the rest copied.
void projectPyramid(const FeaturePyramid& pyramid, const std::vector<std::vector<double>>& basis,
                    FeaturePyramid& out);
// The model with every node's appearance weights projected the same way:
// plane k of node n's filter cell (r, c) = sum over p of basis[k][p] *
// hogWeights[(p * height + r) * width + c]; hogCount follows; everything
// else as in `model`.
PartModel projectModel(const PartModel& model, const std::vector<std::vector<double>>& basis);

// Accumulates the second moments of a map's cells: m[p * P + q] += x_p x_q
// for every cell x of the map (every `step`-th column and row), P planes.
void addCellMoments(const FeatureMap& map, int step, std::vector<double>& m);

// Builds the picture's pyramid, adds its cells' second moments (every
// level, addCellMoments with step 2) and discards the levels.
void addPictureMoments(FeaturePyramid& pyramid, const PyramidOptions& options, int extraOctave,
                       PyramidBuffers& buffers, std::vector<double>& moments);
// The `dims` leading eigenvectors (largest eigenvalues first) of the
// planes x planes second-moment matrix: the rows of a projection basis.
std::vector<std::vector<double>> leadingBasis(const std::vector<double>& moments, int planes, int dims);

// Per-thread scratch of the staged scan: the part-response and row-pass
// caches of every node with the root level they belong to. Grown on first
// use, reused from picture to picture.
struct CascadeWorkspace {
    std::vector<Grid<double>> response;  // per node: cached response per (row, column)
    std::vector<Grid<int>> responseMark; // per node: stamp of the level the cached response belongs to
    std::vector<Grid<double>> rowPass;   // per node: cached row-pass value T(row, expected column)
    std::vector<Grid<int>> rowMark;
    int stamp = 0;
    // Hypotheses of the current root: positions, partial scores, messages.
    std::vector<int> hx, hy;
    std::vector<double> partial;
    std::vector<double> messages;  // hypothesis h, stage s: messages[h * stages + s]
    // With a projection: the projected model and workspace and the
    // projected pyramid of the current picture.
    PartModel projectedModel;
    DetectorWorkspace projected;
    FeaturePyramid projectedPyramid;
};
// The workspace of the calling thread.
CascadeWorkspace& threadCascadeWorkspace();

// What a staged scan did, summed over its calls (for the speed figures).
struct CascadeCounts {
    long long rootPositions = 0;     // root hypotheses scanned (stage 0)
    long long partEvaluations = 0;   // part messages evaluated (hypothesis x stage)
    long long partResponses = 0;     // part filter responses computed
    long long densePartResponses = 0;  // part responses the dense scan computes on the same levels
};

// detectInImage with the cascade: builds the pyramid, per root level
// computes the ranges and every scanned root's response (the dense kernel),
// then runs the stages over the hypotheses and appends the detections above
// model.threshold to workspace.detections; discards the levels. The
// cascade must fit the model (cascadeMismatches empty). options.recoverNodes
// is not supported (the part maps are not filled). Single-threaded scan
// (the pyramid may use options.scan.threads).
void cascadeDetectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                          const Cascade& cascade, const DetectOptions& options, CascadeCounts* counts = nullptr);

// One root level of the staged scan (ranges already computed): detections
// of scanned roots appended as above.
void cascadeScanLevel(DetectorWorkspace& workspace, CascadeWorkspace& scratch, const PartModel& model,
                      const FeaturePyramid& pyramid, const Cascade& cascade, const ScanOptions& options,
                      CascadeCounts* counts = nullptr);

// Response of `node`'s filter at score-map position (k, j) of the node's
// grid: the plain scalar sum (planes, rows, columns, one accumulator) +
// nodeBias * bias, as computeFilterResponsesReference gives it.
double filterResponseAt(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                        float nodeBias, int k, int j);
// The same at the `count` positions k ... k + count - 1 of row j (count <=
// 8) side by side, into out[0 ... count - 1]; bit for bit filterResponseAt.
void filterResponsesAt(double* out, const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid,
                       float nodeBias, int k, int j, int count);

// Positions k ... k + 7 of rows j and j + 1 into out0 and out1; bit for
// bit filterResponseAt.
void filterResponsePairAt(double* out0, double* out1, const NodeWorkspace& nw, const PartModel& model,
                          const FeaturePyramid& pyramid, float nodeBias, int k, int j);

}  // namespace partdet
