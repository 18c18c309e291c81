#pragma once
// Scanning one root level of a pyramid with a model: scan ranges, filter
// responses, the windowed distance transform and tree messages, placement
// boxes and the recovery of part placements. See detect/Workspace.h for the
// position convention.

#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

int prepareWorkspace(DetectorWorkspace& workspace, const PartModel& model);
int computeScanRanges(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                      int rootLevel);
int computeFilterResponses(NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid);
// Plain reference of the response kernel (kept for tests).
int computeFilterResponsesReference(NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid);
BoxI placementBox(const NodeWorkspace& node, const PartModel& model, const FeaturePyramid& pyramid, int k, int j);

int passMessages(const PartModel& model, const FeaturePyramid& pyramid, DetectorWorkspace& workspace);
int processNode(const PartModel& model, DetectorWorkspace& workspace, int nodeId);
int distanceTransform(const PartModel& model, DetectorWorkspace& workspace, int nodeId);
int recoverPlacements(PlacementRecord& target, const PartModel& model, const DetectorWorkspace& workspace,
                      int rootId, int k, int j);

}  // namespace partdet
