#pragma once
// Latent placement searches used by training and the placement features.

#include <vector>

#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

void resetPlacementRecord(PlacementRecord& record, const PartModel& model);
int findInitialPlacement(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                         PlacementRecord& target);
int findBestPlacement(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                      PlacementRecord& target);
// Writes records into buffer[counter ...] (never beyond buffer.size()) and
// advances counter.
int collectNegativePlacements(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                              std::vector<PlacementRecord>& buffer, int& counter, double threshold);
int extractAppearanceFeatures(PlacementRecord& target, const PartModel& model, const FeaturePyramid& pyramid,
                              const DetectorWorkspace& workspace);
int computeMirrorBalance(PlacementRecord& target, const PartModel& model);

}  // namespace partdet
