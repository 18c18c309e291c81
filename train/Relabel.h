#pragma once
// The latent step of every CCCP iteration: the best placement of every
// positive sample under the current model becomes its example's correct
// output.

#include <string>

#include <iosfwd>

#include "data/Dataset.h"
#include "detect/Placement.h"
#include "detect/Workspace.h"
#include "model/PartModel.h"
#include "train/ExampleStore.h"

namespace partdet {

// Iteration 0 searches by overlap and creates the positive examples (the
// valid samples, in sample order, at the front of the store); later
// iterations search by score and replace each positive's correct placement,
// keeping its dual variable. A positive that cannot be placed or stored in a
// later iteration is left out of that iteration (its example's state is -1)
// and counted in store.skippedPositives. When iteration 0 stores no
// positive at all, it throws Error naming the likely cause
// (explainNoPlacement), after its console and log lines. The searches scan
// as `options` say, side by side on up to options.scan.threads threads; the
// counts and the time taken go to `log` (the training log). Returns the
// number of positives placed (PosCnt).
int relabelPositives(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int iteration,
                     const PlacementOptions& options, std::ostream& log);

// The warning text for a first relabelling that placed none of the first
// `positiveCount` positives: names the likely cause from the sizes of the
// scanned roots and the positives' boxes. `unreadable` is the number of
// positive pictures that could not be read. The overlap search skips a box
// whose area (in pixels) is below the smallest root area, s^2 x (smallest
// root width) x (smallest root height), s = options.scan.pyramid.cellSize;
// when every box is below it, that is the cause named; otherwise the text
// names the overlap options.minOverlap (as Overlap_Root). Empty when there is
// no positive.
std::string explainNoPlacement(const PartModel& model, const DetectorWorkspace& workspace,
                               const TrainingSet& trainingSet, int unreadable, const PlacementOptions& options);

}  // namespace partdet
