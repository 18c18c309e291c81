#pragma once
// Hard-negative mining over the negative pictures, the score threshold and
// the per-iteration model export (pruning of the store: train/Prune.h).
//
// A negative example is keyed by (imageIndex, view, x, y, level) of the
// placement that created it; later placements with the same key join it as
// further candidates. Its correct output is the background.

#include <iosfwd>
#include <string>
#include <vector>

#include "data/Dataset.h"
#include "detect/Placement.h"
#include "model/PartModel.h"
#include "train/ExampleStore.h"
#include "train/Smo.h"

namespace partdet {

// How the negative pictures are mined. The defaults are the values of the
// example configuration.
struct MiningOptions {
    PlacementOptions placement;  // the scans of the negative pictures (Interval_Train, node bias, maxPerPicture)
    int batchSize = 500;         // mined placements gathered before they go into the store (MaxPerInstCnt)

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

struct DuplicateResult {
    int example = -1;   // the negative example with the record's key, -1 when none
    int position = -1;  // position of an identical placement in its candidates; -1 new; -2 view full
};

// Whether record o is already stored, and which negative example has its key.
DuplicateResult findDuplicate(const ExampleStore& store, const PartModel& model, const PlacementRecord& o);

// threshold = the smallest score of a positive example's correct placement,
// rounded to single precision after every step; FLT_MAX when there is none.
void updateThreshold(const ExampleStore& store, PartModel& model);

// Status line on the console and in the training log `log` (the dual
// objective with the solver's options).
void reportStatus(const ExampleStore& store, int pass, int scanned, double seconds, const SolverOptions& solver,
                  std::ostream& log);

// The folder of the iteration models and the name of iteration i's model
// in it, "CCCP-%04d.txt" (four digits at least).
constexpr const char* IterationModelFolder = "DetModel";
std::string iterationModelName(int iteration);
// True for the names iterationModelName gives: "CCCP-", four or more
// digits, ".txt".
bool isIterationModelName(const std::string& fileName);

// Writes the model of the current iteration as "DetModel/CCCP-%04d.txt"
// (the folder is created when missing). Returns false when it could not be
// written; the warning names the file.
bool exportIterationModel(const PartModel& model, int iteration);

// One CCCP iteration's optimisation: the first solver run, `passes` passes
// of mining and solving over the first negativeCount negatives, and the
// export of the model as that of CCCP iteration `iteration` (counted from 1).
// The iteration's heading, status and check lines go to `log`.
void runMiningPasses(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int passes, int iteration,
                     const MiningOptions& mining, const SolverOptions& solver, std::ostream& log);

}  // namespace partdet
