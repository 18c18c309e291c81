#pragma once
// Tables derived from a loaded tree: weight layout per component and view,
// level scales, and left-right mirror tables. Both steps run after every
// load, computeWeightLayout first; running them again gives the same tables.
//
// Laws
// - A component's appearance vector concatenates its nodes' hogWeights level
//   by level from 0 up, within a level by increasing id; hogOffset is a node's
//   start in it (shape vector likewise with shapeOffset).
//   componentHogLength / componentShapeLength are the vectors' lengths.
// - levelScale[L] = 2^(levelOctave[L+1] - levelOctave[L]); the last level 1.
// - hogMirrorIndex[(p*h + r)*w + x] = (HogFlipPlane[p]*h + r + 1)*w - x - 1:
//   the weight at plane p, row r, column x moves to plane HogFlipPlane[p],
//   row r, column w-1-x of the counterpart node (HogFlipPlane of
//   core/HogLayout.h).
// - componentHogMirror[c][n.hogOffset + l] = m.hogOffset + n.hogMirrorIndex[l]
//   with sign +1, m being n's mirror node; componentShapeMirror moves a
//   part's four deformation weights (dx^2, dx, dy^2, dy) to the same
//   positions of m with signs +1, -1, +1, +1.
// - A node with mirrorId -1 is its own counterpart.
// - viewCount = largest componentView + 1; a view's primary component
//   (viewFirstComponent) is its first component in component order, and the
//   view's lengths are that component's.

#include "core/HogLayout.h"
#include "model/PartModel.h"

namespace partdet {

// Fills levelScale, every node's hogOffset and shapeOffset,
// componentHogLength and componentShapeLength.
void computeWeightLayout(PartModel& model);
// Needs computeWeightLayout on the same tree. Fills every node's
// hogMirrorIndex, viewCount, viewFirstComponent, viewHogLength,
// viewShapeLength and the four per-component mirror and sign lists.
void computeMirrorTables(PartModel& model);

}  // namespace partdet
