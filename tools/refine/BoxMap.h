#pragma once
// Box prediction from node placements: per component, a linear map from the
// boxes of a detection's nodes to the object's box, fitted by least squares
// with a small ridge on detections of known objects.
//
// Conventions
// - Boxes are image pixels counted from 1, corners inclusive (the results
//   file's convention); node boxes are unclamped (tools/results/Placements.h).
// - Everything is measured in the frame of the detection's root box R:
//   along x, a coordinate v becomes (v - R.x1) / Rw with Rw = R.x2 - R.x1 + 1;
//   along y, (v - R.y1) / Rh likewise. The map is therefore the same for an
//   object at any position and scale.
// - Features of one axis: for every node of the component (root first, then
//   the parts in node-id order), its near and far edge along that axis:
//   f = (n0.near, n0.far, n1.near, n1.far, ...), 2 N values. The x1 and x2 of
//   the predicted box are read from the x features only, y1 and y2 from the
//   y features only.
// - One row per predicted edge (x1, y1, x2, y2): bias b and coefficients w,
//   edge = R.near + Rsize * (b + w . f).
// - Fit of one row over n examples (features f_i, targets t_i, the object's
//   edge in the same frame): with the means mf, mt,
//     C = (1/n) sum (f_i - mf)(f_i - mf)^T,  c = (1/n) sum (f_i - mf)(t_i - mt),
//     (C + lambda * s * I) w = c,  s = trace(C) / (2N) (1 when that is 0),
//     b = mt - w . mf,
//   lambda the ridge factor (> 0), so the penalty is relative to the mean
//   feature variance and the bias is not penalised. Solved by Cholesky
//   factorisation in double precision. A component with fewer than the
//   minimum number of examples gets the identity map (coefficient 1 on the
//   root's own edge), which reproduces the root box.
// - Predicted boxes are rounded to whole pixels (half away from zero) and
// - Pooled mirrors (optional): components 2v and 2v+1 of a view are left-right
//   mirror images, so an example of the mirrored one is also an example of
//   the primary one seen in a mirror. Mirroring in the root's frame takes a
//   coordinate u along x to 1 - u and swaps near and far edges; node k of the
//   mirrored component becomes the primary node its mirror counterpart
//   stands for (MirrorPair). One map is fitted per view on both components'
//   examples in the primary's frame; the mirrored component gets that map
//   read back through the same mirror, which is again linear in its own
//   features: x1 = (1 - b2 - sum w2) + w2 with near and far swapped and the
//   nodes renumbered (x2 likewise from x1), y rows with the nodes renumbered.
//   (1 - u rather than the pixel mirror R.x1 + R.x2 - v: both sides of an
//   example move by the same 1/Rw, so the map is unaffected where its
//   coefficients sum to 1.)
// - Predicted boxes are rounded to whole pixels (half away from zero) and
//   clamped as detection boxes are: near edges to 1 ... width + 1, far edges
//   to 0 ... width (likewise for height), a far edge at least the near edge
//   - 1 (an empty box). So the identity map gives the results file's boxes.

#include <array>
#include <string>
#include <vector>

#include "model/PartModel.h"
#include "tools/results/Placements.h"

namespace partdet::tools {

struct EdgeBox {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // 1-based, inclusive
};

struct ComponentMap {
    int component = 0;
    int examples = 0;
    std::vector<int> nodes;  // node ids, root first, in the order of the features
    // Rows x1, y1, x2, y2: bias, then the 2 * nodes.size() coefficients.
    std::array<std::vector<double>, 4> rows;
};

struct BoxMap {
    double ridge = 0.0;
    std::vector<ComponentMap> components;  // increasing component number
};

// One training example: a detection and the box of the object it found.
struct BoxExample {
    PlacementLine detection;
    EdgeBox truth;
};

// The 2 N features of one axis (0: x, 1: y) of a detection.
std::vector<double> axisFeatures(const PlacementLine& detection, int axis);

// bias followed by w for targets t over feature rows X (as in the fit above).
std::vector<double> fitRidgeRow(const std::vector<std::vector<double>>& X, const std::vector<double>& t,
                                double ridge);

// The two components of a view: node lists as placements files give them
// (root first, then the parts in node-id order); counterpart[k] is the
// position in primaryNodes of the node that mirroredNodes[k] mirrors.
struct MirrorPair {
    int primary = 0, mirrored = 1;
    std::vector<int> primaryNodes, mirroredNodes, counterpart;
};

// The pairs of a loaded model (components 2v, 2v+1; node mirror ids).
std::vector<MirrorPair> mirrorPairsOf(const PartModel& model);

// Fits one map per component present in the examples. Every example of a
// component must list the same nodes (ToolError otherwise, naming the line).
// Components of a pair in `pairs` share one map fitted on the examples of
// both (see above); both report the pooled number of examples.
BoxMap fitBoxMap(const std::vector<BoxExample>& examples, double ridge, int minExamples,
                 const std::vector<MirrorPair>& pairs = {});

// The map that reproduces the root box for a detection of this layout.
ComponentMap identityMap(const PlacementLine& detection);
// Adds the identity map (0 examples) of every component of `detections`
// that the map lacks, keeping the components in increasing order.
void addIdentityMaps(BoxMap& map, const std::vector<PlacementLine>& detections);

// Unrounded, unclamped prediction. Throws ToolError when the map has no
// component of the detection or lists other nodes.
EdgeBox predictEdges(const BoxMap& map, const PlacementLine& detection);
// Rounded and clamped to the picture (see above).
EdgeBox predictBox(const BoxMap& map, const PlacementLine& detection);

void writeBoxMap(const std::string& path, const BoxMap& map);
// Throws ToolError naming the file and the fault for anything malformed.
BoxMap readBoxMap(const std::string& path);

}  // namespace partdet::tools
