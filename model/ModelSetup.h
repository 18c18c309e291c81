#pragma once
// Tables derived from a loaded tree: weight layout per component and view,
// level scales, and left-right mirror tables.
//
// Laws
// - A component's appearance vector concatenates its nodes' hogWeights level
//   by level from 0 up, within a level by increasing id; hogOffset is a node's
//   start in it (shape vector likewise with shapeOffset).
// - levelScale[L] = 2^(levelOctave[L+1] - levelOctave[L]); the last level 1.
// - componentHogMirror[c][i] is the index weight i moves to under a
//   left-right flip (sign +1); componentShapeMirror moves a part's four
//   deformation weights to its counterpart with the dx term negated.

#include "model/PartModel.h"

namespace partdet {

// Flipped plane of each of the 32 HOG planes under a left-right flip.
extern const int HogFlipPlane[32];

int computeWeightLayout(PartModel& model);
int computeMirrorTables(PartModel& model);

}  // namespace partdet
