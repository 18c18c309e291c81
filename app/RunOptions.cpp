// The stage options from the run parameters.

#include "app/RunOptions.h"

namespace partdet {

namespace {

// Shared by detection and training, which differ here only in the interval. Members not set keep
// their defaults; `bounds` and `dense` are decided by the callers.
ScanOptions scanOptions(const RunParameters& p, int interval, int threads) {
    ScanOptions scan;
    scan.threads = threads;
    scan.pyramid.interval = interval;
    scan.pyramid.cellSize = p.BinSize_HoG;
    scan.pyramid.minCells = p.CellNumber_LowBound;
    scan.pyramid.upsampleOctaves = p.Upsample_Octaves;
    scan.nodeBias = p.Bias_Node;
    return scan;
}

}  // namespace

// Some parameters feed several stages: Bias_Neg goes to the run, the initial model and the
// training, and MinDetectSize to both suppression and initialisation. A change to one copy must be
// made to the others. cascadeFile is not set here and stays empty.
RunOptions runOptionsFrom(const RunParameters& p, int threads) {
    RunOptions o;
    o.modelFile = p.strModelFileName;
    o.trainList = p.strTrainSetFileName;
    o.testList = p.strTestSetFileName;
    o.className = p.strClassName;
    o.negativeBias = p.Bias_Neg;

    o.testSet.dataPath = p.strDataPathName;
    o.testSet.detect.scan = scanOptions(p, p.Interval_Test, threads);
    o.testSet.threads = threads;
    o.testSet.suppression.overlapLimit = p.Overlap_NMS;
    o.testSet.suppression.minDetectSize = p.MinDetectSize;

    InitOptions& init = o.init;
    init.dataPath = p.strDataPathName;
    init.className = p.strClassName;
    init.views = p.MaxV;
    init.levels = p.MaxL;
    init.cellSize = p.BinSize_HoG;
    init.minDetectSize = p.MinDetectSize;
    init.maxDetectSize = p.MaxDetectSize;
    init.hogPlanes = p.Dim_HoG;
    init.shapeCount = p.Dim_Shape;
    init.negativeBias = p.Bias_Neg;

    TrainOptions& train = o.train;
    PlacementOptions& placement = train.mining.placement;
    placement.scan = scanOptions(p, p.Interval_Train, threads);
    // Mining keeps only placements above the background's margin, which few
    // positions reach once the model is trained: bounds pay there.
    placement.scan.bounds = true;
    placement.minOverlap = p.Overlap_Root;
    placement.maxPerPicture = p.MaxPerInstCnt;
    placement.hogPlanes = p.Dim_HoG;
    // The same parameter also sets maxPerPicture, so the batch size and the limit per picture move
    // together.
    train.mining.batchSize = p.MaxPerInstCnt;
    train.solver.c = p.SVM_C;
    train.solver.epsilon = p.SMO_epsilon;
    train.solver.maxKktIterations = p.Max_KKT_Iter;
    train.solver.threads = threads;
    train.negativeBias = p.Bias_Neg;
    train.iterations = p.Max_CCCP_Iter;
    train.passes = p.Max_SMO_Iter;
    train.startNegatives = p.NegPicCnt_Start;
    train.negativeGrowth = p.NegPicCnt_Ratio;
    train.viewSlots = p.MaxViewInstCnt;
    train.exampleCapacity = ExampleStoreSize;
    return o;
}

// A null pointer, as getenv() gives for an unset variable, is treated like an empty text. The
// comparison is case-sensitive, so "Dense" is a fault.
std::string scanVariableFault(const char* text) {
    const std::string value = text == nullptr ? "" : text;
    if (value.empty() || value == "exact" || value == "dense") return std::string();
    return "PARTDET_SCAN = \"" + value + "\" is neither \"exact\" nor \"dense\"";
}

// Expects a value that scanVariableFault accepted; any other acts as if unset.
void applyScanVariable(RunOptions& options, const char* text) {
    const std::string value = text == nullptr ? "" : text;
    for (ScanOptions* scan : {&options.testSet.detect.scan, &options.train.mining.placement.scan})
        scan->dense = value == "dense";
    // Only detection needs this, as runOptionsFrom already turned bounds on for training. The flag
    // is never turned off here, so a later call with "" clears `dense` but leaves `bounds` set.
    if (value == "exact") options.testSet.detect.scan.bounds = true;
}

// Only the stages the mode runs are checked, so a bad detection option does not stop a training.
// Messages keep the order of the checks.
std::vector<std::string> checkRunOptions(const RunOptions& options, int mode) {
    std::vector<std::string> all;
    const auto add = [&all](const std::vector<std::string>& messages) {
        all.insert(all.end(), messages.begin(), messages.end());
    };
    if (mode == 0) {
        add(options.init.check());
        add(options.train.check());
    } else if (mode == 1) {
        add(options.testSet.detect.check());
        add(options.testSet.suppression.check());
    }
    return all;
}

}  // namespace partdet
