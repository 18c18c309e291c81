#pragma once
// Pictures of a part model: per component one row with the root filter and
// each finer tree level as HOG glyphs, the parts outlined where their anchors
// put them, and one small picture of each part's deformation cost.
//
// HOG glyph: every filter cell shows nine bars, one per orientation bin o
// (gradient direction o x 20 degrees; the bar is drawn across it, along the
// edge that produces it). A bar's brightness is the sum of the positive
// weights of the two contrast-sensitive planes o, o + 9 and the
// contrast-insensitive plane 18 + o, scaled by the largest such sum of the
// panel.
//
// Deformation picture of a part: one square per displacement (dx, dy) with
// |dx| <= width - 1 and |dy| <= height - 1, brightness falling with the cost
// w0 dx^2 - w1 dx + w2 dy^2 - w3 dy (white = no cost, black = the largest
// cost of that part).

#include <string>

#include "core/HogLayout.h"
#include "model/PartModel.h"
#include "tools/drawing/Canvas.h"

namespace partdet::tools {

// Throws ToolError when the tree is inconsistent (ids or levels out of
// range, weight lists of the wrong length).
Canvas renderModelPicture(const PartModel& model, const std::string& title, int rootCellPixels = 24);

// Bar strengths of one filter cell: nine values, one per orientation bin.
void cellOrientationStrengths(const ModelNode& node, int column, int row, double strengths[HogInsensitiveCount]);

}  // namespace partdet::tools
