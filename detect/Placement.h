#pragma once
// Latent placement searches used by training and the placement features.
//
// Conventions (laws the searches and their tests rely on)
// - A PlacementRecord's x (column) and y (row) are the root's score-map
//   position at pyramid level `level` (see detect/Workspace.h): the root's
//   top-left cell sits at FeatureMap column x + offsetX + FeaturePadX, row
//   y + offsetY + FeaturePadY of that level.
// - partPositions holds, per node id n, entries 2n (column) and 2n + 1 (row)
//   of the node's top-left cell in the FeatureMap of its own pyramid level
//   (level - levelOctave[node level] * interval), -1 for nodes outside the
//   placement's tree.
// - box is in full-resolution image pixels, origin top-left, x2 and y2 one
//   past the far edge: unclamped for findInitialPlacement and mined
//   negatives, clamped to 0 ... width, 0 ... height for findBestPlacement.
// - appearanceFeatures follow the component's weight layout: node n's cell
//   (plane p, row r, column c) at hogOffset + (p * height + r) * width + c,
//   so a placement's score is sum(hogWeights * features) + nodeBias * bias
//   over its nodes, plus sum(shapeWeights * shapeFeatures).
// - Overlap of a box with the annotated box is intersection over union,
//   areas in integers, divided in single precision.
// - Root levels searched: interval * maxOctave ... last level, finest first;
//   within a level roots in scan-group order, rows outer, columns inner.

#include <string>
#include <vector>

#include "detect/Scan.h"
#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// How the placement searches of training scan their pictures and what they
// keep. The defaults are the values of the example configuration.
struct PlacementOptions {
    ScanOptions scan;          // pyramid (Interval_Train), node bias and threads of the training scans
    float minOverlap = 0.7f;   // a positive's placement must overlap its box at least this much (Overlap_Root)
    int maxPerPicture = 500;   // mining stops after the level at which a picture gave more (MaxPerInstCnt)
    int hogPlanes = 32;        // feature planes per cell a placement's features copy (Dim_HoG)

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// alpha 1; kind, component, view, slot, imageIndex, level, x, y -1; loss,
// score, totalScore, mirrorBalance 0; partPositions 2 * nodeCount entries of
// -1; box zero. The feature arrays are kept.
void resetPlacementRecord(PlacementRecord& record, const PartModel& model);
// Overlap search of a positive sample (box set, image loaded): the
// qualifying placement (clamped box overlap >= minOverlap) of largest
// unclamped overlap; a later one of equal overlap (within 1e-5) replaces the
// earlier unless the earlier one's mirrorBalance is negative. Builds and
// releases the pyramid; component stays -1 when nothing qualifies or the
// box is smaller than the smallest root (at the finest root level: a quarter
// of its area at scale 1 with the enlarged octave, upsampleOctaves 1).
void findInitialPlacement(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                          PlacementRecord& target, const PlacementOptions& options);
// Score search: the qualifying placement of highest score, the first of
// equal scores. Same contract otherwise.
void findBestPlacement(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                       PlacementRecord& target, const PlacementOptions& options);
// Mines the built pyramid of a negative picture: per root level, every
// placement scoring strictly above `threshold`, in finding order (roots in
// scan-group order, rows outer) shuffled with std::rand(), is written into
// buffer[counter ...] (never beyond buffer.size()), advancing counter;
// stops after the first level at which more than maxPerPicture records came
// from this picture. The process never seeds std::rand() and nothing else
// draws from it, so runs repeat on the same C library.
void collectNegativePlacements(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                               std::vector<PlacementRecord>& buffer, int& counter, double threshold,
                               const PlacementOptions& options);
// Copies the first `planes` planes of every placed node's filter cells into
// appearanceFeatures (the first componentHogLength[component] entries,
// zeroed first).
void extractAppearanceFeatures(PlacementRecord& target, const PartModel& model, const FeaturePyramid& pyramid,
                               int planes);
// mirrorBalance = S1 - S2, the sums of the appearance features below 0.8 of
// the component's nodes with id < mirrorId (S1) and with mirrorId < id (S2,
// including mirrorId -1); nodes on the axis count in neither.
void computeMirrorBalance(PlacementRecord& target, const PartModel& model);

}  // namespace partdet
