#pragma once
// Latent SVM training: the CCCP loop over relabelling, hard-negative mining
// and the SMO dual solver.

#include <string>
#include <vector>

#include "data/Dataset.h"
#include "model/PartModel.h"
#include "train/ExampleStore.h"
#include "train/Mining.h"
#include "train/Smo.h"

namespace partdet {

// How a model is trained. The defaults are the values of the example
// configuration.
struct TrainOptions {
    MiningOptions mining;         // the negative scans; mining.placement also serves the positive searches
    SolverOptions solver;         // the dual solver of every pass
    float negativeBias = 10.0f;   // value of the global-bias feature (Bias_Neg); the node bias is the scans'
    int iterations = 5;           // CCCP iterations (Max_CCCP_Iter)
    int passes = 2;               // mining passes per iteration, twice as many in the first (Max_SMO_Iter)
    int startNegatives = 500;     // negative pictures mined in the first iteration (NegPicCnt_Start)
    float negativeGrowth = 1.0f;  // factor of the mined count from one iteration to the next (NegPicCnt_Ratio)
    int viewSlots = 6000;         // placements the store keeps per view (MaxViewInstCnt)
    int exampleCapacity = ExampleStoreSize;  // examples the store keeps
    TrainingProgressHook progress;           // hears of each step (train/Mining.h); empty: none

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// Prepares the store's detector workspace, empties its picture workspaces,
// sizes it (exampleCapacity examples, viewSlots slots per view, a candidate
// buffer of 2 x mining.batchSize) and sets its bias values and the threads
// of its kernel rows (solver.threads).
void setUpExampleStore(ExampleStore& store, const PartModel& model, const TrainOptions& options);

// Runs the whole training on the loaded initial part model (tables derived)
// and its training set; writes "Log_Train.txt", "Time_Train.txt" and
// "DetModel/CCCP-%04d.txt". Throws Error when the example store cannot be
// allocated, and when the first relabelling places no positive (the logs
// then hold what was written so far; no iteration model is written). A log file that cannot be created or written does not stop
// the training: it is warned about once (naming the file) and its name is
// added to *failedLogs when given.
void trainCccp(PartModel& model, TrainingSet& trainingSet, const TrainOptions& options,
               std::vector<std::string>* failedLogs = nullptr);

}  // namespace partdet

namespace partdet {

// The negative count of the next iteration: trunc(double(float(count) *
// ratio) + 0.5), at most `available`.
int nextNegativeCount(int count, float ratio, int available);

}  // namespace partdet
