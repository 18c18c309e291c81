#pragma once
// The options of every stage of a run, built once from the run parameters
// (app/RunParameters.h) and the thread count, and handed down: the library
// reads no setting of its own.
//
// Each member of a stage's options struct names the configuration key it
// comes from; runOptionsFrom copies the values unchanged (no clamping, no
// defaults for absent keys: those read as 0 or "" as before).

#include <string>
#include <vector>

#include "app/RunParameters.h"
#include "app/TestSet.h"
#include "data/ModelInit.h"
#include "train/Train.h"

namespace partdet {

struct RunOptions {
    std::string modelFile;      // strModelFileName: written by training, read by detection
    std::string trainList;      // strTrainSetFileName
    std::string testList;       // strTestSetFileName
    std::string className;      // strClassName: names the results file and the trained class
    float negativeBias = 0.0f;  // Bias_Neg: caps the threshold of every model read
    TestSetOptions testSet;     // the detection mode's scan and suppression
    std::string cascadeFile;    // `partdet 1 --cascade FILE`: the cascade the detection scans with ("" none)
    InitOptions init;           // the initial model of training
    TrainOptions train;         // the CCCP loop
};

// The options of every stage from the parameters; every stage that runs
// loops in parallel gets `threads` (the program's thread count, read once
// at start-up: threadCountFromEnvironment in core/WorkerPool.h).
RunOptions runOptionsFrom(const RunParameters& params, int threads);

// The scan the environment variable PARTDET_SCAN asks for: unset or empty
// the default (the exact scan: positive searches resolve only their
// qualifying positions, mining bounds every position, detection scans
// densely), "exact" also bounds detection (ScanOptions::bounds), "dense"
// the dense reference scan everywhere; the outputs are the same in every
// case. scanVariableFault names any other
// value (empty when the value is fine); applyScanVariable sets every stage's
// scan from a fine value.
std::string scanVariableFault(const char* text);
void applyScanVariable(RunOptions& options, const char* text);

// The violations of the options a mode runs with (mode 0 training, 1
// detection; any other mode none), each naming the struct, member, value and
// constraint. Values that pass checkRunParameters for the mode give none.
std::vector<std::string> checkRunOptions(const RunOptions& options, int mode);

}  // namespace partdet
