#pragma once
// Hard-negative mining over the negative pictures, the score threshold and
// the per-iteration model export (pruning of the store: train/Prune.h).
//
// A negative example is keyed by (imageIndex, view, x, y, level) of the
// placement that created it; later placements with the same key join it as
// further candidates. Its correct output is the background.

#include <functional>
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

// Where a training stands: what the progress hook of a training
// (TrainOptions::progress) is handed at each step.
struct TrainingProgress {
    const char* stage = "";  // "relabel", "mine" or "iteration" (see the counts)
    int iteration = 0;       // CCCP iteration, counted from 1
    int pass = 0;            // mining pass of the iteration, from 1; 0 for the other stages
    int done = 0;            // relabel: positives placed; mine: negative pictures scanned in this pass;
                             // iteration: iterations ended
    int total = 0;           // relabel: positives; mine: pictures this pass scans; iteration: all iterations
    int examples = 0;        // examples in the store
};
// Called on the training's calling thread while none of its loops runs: after
// the relabelling of each iteration, after each negative picture mined, after
// each iteration (once its model is exported). It may throw to stop the
// training (a host's Ctrl-C); it never changes what the training computes or
// writes.
using TrainingProgressHook = std::function<void(const TrainingProgress&)>;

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
// The iteration's heading, status and check lines go to `log`; `progress`
// hears of every negative picture mined ("mine").
void runMiningPasses(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int passes, int iteration,
                     const MiningOptions& mining, const SolverOptions& solver, std::ostream& log,
                     const TrainingProgressHook& progress = {});

}  // namespace partdet
