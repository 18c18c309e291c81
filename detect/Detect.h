#pragma once
// Detection over a test list: scan, suppression, "comp3" results file.

#include <iosfwd>
#include <string>

#include "detect/Workspace.h"
#include "features/Pyramid.h"
#include "model/PartModel.h"

namespace partdet {

// The whole detection mode after the model is loaded and its tables derived.
// Throws Error when the results file cannot be created (before any image is
// scanned). Returns 1.
int runTestSet(PartModel& model, const std::string& testListPath);

int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval);
int collectDetections(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                      double threshold);
int suppressOverlaps(DetectorWorkspace& workspace, float overlapLimit);
int writeDetections(const DetectorWorkspace& workspace, const std::string& imageId, std::ostream& out);

}  // namespace partdet
