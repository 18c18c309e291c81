/*
 * Trains a part model by alternating a search for the best placements of the positives with mining
 * passes that solve the SVM dual over one example store. Each iteration relabels the positives,
 * rebuilds weights and scores from the dual variables, mines the negatives and then sets how many
 * negative pictures the next iteration uses. The store lives through all iterations, so the dual
 * variables carry over from one to the next. The global watches are reset per iteration and summed
 * aside, and log failures are reported without stopping the run.
 */
#include "train/Train.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <ostream>

#include "core/Errors.h"
#include "core/OptionCheck.h"
#include "core/StopWatch.h"
#include "detect/Placement.h"
#include "detect/Scan.h"
#include "train/ExampleStore.h"
#include "train/Mining.h"
#include "train/Relabel.h"
#include "train/Smo.h"

namespace partdet {

// Gathers the messages of the nested mining and solver options with its own, so one call covers
// the whole configuration. trainCccp does not call it. A capacity of 0 examples passes, while each
// view needs at least one slot.
std::vector<std::string> TrainOptions::check() const {
    OptionCheck c("TrainOptions");
    c.include(mining.check());
    c.include(solver.check());
    c.require(std::isfinite(negativeBias), "negativeBias", negativeBias, "a finite number");
    c.require(std::isfinite(negativeGrowth), "negativeGrowth", negativeGrowth, "a finite number");
    c.require(viewSlots >= 1, "viewSlots", viewSlots, "viewSlots >= 1");
    c.require(exampleCapacity >= 0, "exampleCapacity", exampleCapacity, "exampleCapacity >= 0");
    return c.messages();
}

void setUpExampleStore(ExampleStore& store, const PartModel& model, const TrainOptions& options) {
    prepareWorkspace(store.workspace, model);
    store.pictureWorkspaces.clear();
    allocateExampleStore(store, model, options.exampleCapacity, options.viewSlots, options.mining.batchSize);
    // Taken from the scan options, so that the store and the placement searches work with one node
    // bias.
    store.nodeBias = options.mining.placement.scan.nodeBias;
    store.negativeBias = options.negativeBias;
    store.threads = options.solver.threads;  // the kernel rows belong to the solver's problem
}

int nextNegativeCount(int count, float ratio, int available) {
    const float grown = static_cast<float>(count) * ratio;
    // trunc(v) > available exactly when v >= available + 1; testing before
    // the conversion keeps a huge product (or an infinite one) out of int.
    const double v = static_cast<double>(grown) + 0.5;
    // With 500 pictures, ratio 1.5 and 600 available, v is 750.5, at least 601, so 600 is
    // returned; with 1000 available the cast gives 750.
    if (v >= static_cast<double>(available) + 1.0) return available;
    // Written as a negated comparison so that NaN also ends here instead of reaching the cast,
    // where it would be undefined behaviour.
    if (!(v > static_cast<double>(INT_MIN))) return INT_MIN;
    return static_cast<int>(v);
}

namespace {

const char* const StarLine = "*******************************************************";

// The five time lines, under the labels of the watches (core/StopWatch.h).
void writeTimes(std::ostream& out, const WatchTotals& t) {
    // The fixed format and the precision stay set on the stream for the lines below and for later
    // output; the width applies to one value and is repeated.
    out << "Time - All   : " << std::setw(10) << std::fixed << std::setprecision(2) << t.total << '\n';
    out << "Time - SMO   : " << std::setw(10) << t.solverAndTransforms << '\n';
    out << "Time - Ker   : " << std::setw(10) << t.filtersAndKernels << '\n';
    out << "Time - Infer : " << std::setw(10) << t.inference << '\n';
    out << "Time - Other : " << std::setw(10) << t.bookkeeping << '\n';
}

void iterationReport(std::ostream& out, int t) {
    out << "Iter: " << std::setw(3) << t + 1 << '\n';
    writeTimes(out, watches.totals());
    out << StarLine << '\n';
}

// Watches one log stream: the first failure (not created, or a write that
// did not get through, for example on a full disk) is warned about once.
struct LogHealth {
    const char* name;
    std::vector<std::string>* failed;
    bool reported = false;

    // Stream error bits stay set, so a write that failed anywhere since the last call is still
    // seen here. A null list is accepted: the warning is then the only report.
    void check(const std::ostream& log, const char* what) {
        if (reported || log.good()) return;
        reported = true;
        warn(std::string("cannot ") + what + " the log file \"" + name + "\"; the training goes on without it");
        if (failed) failed->push_back(name);
    }
};

}  // namespace

void trainCccp(PartModel& model, TrainingSet& trainingSet, const TrainOptions& options,
               std::vector<std::string>* failedLogs) {
    ExampleStore store;
    const double bytes = exampleStoreBytes(model, options.exampleCapacity, options.viewSlots, options.mining.batchSize);
    // Formatted aside so that the console keeps the number format that the
    // later lines inherit.
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", bytes / (1024.0 * 1024.0));
    // Flushed before the allocation, which can throw, so the size asked for is on the console in
    // that case too.
    std::cout << "Example Store: " << model.viewCount << " view(s) x " << options.viewSlots << " slots, up to "
              << mb << " MB" << std::endl;
    setUpExampleStore(store, model, options);

    WatchTotals run;  // the sums over the iterations
    watches.reset();

    std::ofstream trainLog("Log_Train.txt", std::ios::out | std::ios::trunc);
    std::ofstream timeLog("Time_Train.txt", std::ios::out | std::ios::trunc);
    timeLog << std::setprecision(2);
    LogHealth trainHealth{"Log_Train.txt", failedLogs}, timeHealth{"Time_Train.txt", failedLogs};
    if (!trainLog.is_open()) trainHealth.check(trainLog, "create");
    if (!timeLog.is_open()) timeHealth.check(timeLog, "create");

    const auto report = [&](const char* stage, int iteration, int done, int total) {
        if (!options.progress) return;
        TrainingProgress step;
        step.stage = stage;
        step.iteration = iteration;
        step.done = done;
        step.total = total;
        step.examples = store.exampleCount;
        options.progress(step);
    };

    // The template holds the background score shared by the examples, so it starts clean before
    // the first relabelling.
    resetPlacementRecord(store.backgroundTemplate, model);
    const int available = static_cast<int>(trainingSet.negatives.size());
    trainingSet.negativeCount = std::min(available, options.startNegatives);

    for (int t = 0; t < options.iterations; ++t) {
        watches.reset();
        watches.total.start();
        watches.filtersAndKernels.start();
        // Doubled in a wider type: any count below 1 means no pass.
        const long long wanted = t == 0 ? 2LL * options.passes : options.passes;
        // With passes = 2 the first iteration makes 4 passes and each later one 2; a doubled value
        // beyond int is cut to INT_MAX.
        const int passes = static_cast<int>(std::clamp<long long>(wanted, 0, INT_MAX));
        store.skippedNegativePlacements = 0;
        const int placed = relabelPositives(store, model, trainingSet, t, options.mining.placement, trainLog);
        watches.filtersAndKernels.stop();
        report("relabel", t + 1, placed, std::min(trainingSet.positiveCount, static_cast<int>(trainingSet.positives.size())));
        watches.bookkeeping.start();
        // Mining needs a model and stored scores that agree with the dual variables as relabelling
        // left them, hence both calls before it. The null stream turns off the consistency lines.
        rebuildWeights(store, model, options.solver);
        recomputeScores(store, model, options.solver, nullptr);
        watches.bookkeeping.stop();
        runMiningPasses(store, model, trainingSet, passes, t + 1, options.mining, options.solver, trainLog,
                        options.progress);
        // Changed only after mining, so it takes effect in the next iteration: 500 pictures with
        // growth 1.5 and 2000 available give 500, 750, 1125, 1688, 2000.
        trainingSet.negativeCount = nextNegativeCount(trainingSet.negativeCount, options.negativeGrowth, available);
        watches.total.stop();

        iterationReport(timeLog, t);
        timeLog.flush();
        trainLog.flush();
        trainHealth.check(trainLog, "write");
        timeHealth.check(timeLog, "write");
        // Added up before the next iteration resets the watches, which would lose these times.
        run.total += watches.total.total;
        run.solverAndTransforms += watches.solverAndTransforms.total;
        run.filtersAndKernels += watches.filtersAndKernels.total;
        run.inference += watches.inference.total;
        run.bookkeeping += watches.bookkeeping.total;
        std::cout << std::setprecision(2);
        iterationReport(std::cout, t);
        std::cout.flush();
        report("iteration", t + 1, t + 1, options.iterations);
    }
    trainLog.flush();
    trainHealth.check(trainLog, "write");
    trainLog.close();
    // Closing can still fail to write out data, so the stream is checked once more afterwards.
    trainHealth.check(trainLog, "write");

    timeLog << StarLine << '\n';
    writeTimes(timeLog, run);
    timeLog << StarLine << '\n';
    timeLog.flush();
    timeHealth.check(timeLog, "write");
    timeLog.close();
    timeHealth.check(timeLog, "write");
    std::cout << std::setprecision(2);
    std::cout << StarLine << '\n';
    writeTimes(std::cout, run);
    std::cout << StarLine << std::endl;

    releaseExampleStore(store);
}

}  // namespace partdet
