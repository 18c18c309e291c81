// Hard-negative mining: the passes over the negative pictures, the batches
// they put into the store, the threshold and the iteration export.

#include "train/Mining.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/Errors.h"
#include "core/OptionCheck.h"
#include "core/StopWatch.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelFile.h"
#include "train/Prune.h"

namespace partdet {

DuplicateResult findDuplicate(const ExampleStore& store, const PartModel& model, const PlacementRecord& o) {
    DuplicateResult res;
    const InstanceStore& view = store.views[static_cast<size_t>(o.view)];
    // A view has room while slots remain beyond usedCount or freed ones wait in freeSlots. The
    // test precedes the key search, so with a full view example stays -1 even if the key is known.
    if (view.usedCount == view.capacity && view.freeSlots.empty()) {
        res.position = -2;
        return res;
    }
    const size_t positions = 2 * static_cast<size_t>(model.nodeCount);
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.label != -1 || ex.imageIndex != o.imageIndex || ex.view != o.view || ex.x != o.x || ex.y != o.y ||
            ex.level != o.level)
            continue;
        // Noted before the candidates are compared, so that a new placement at a known key still
        // learns which example to join: equal key but different part positions gives example i
        // with position -1.
        res.example = i;
        for (size_t j = 0; j < ex.candidates.size(); ++j) {
            const PlacementRecord& r = view.slots[static_cast<size_t>(ex.candidates[j])];
            if (r.component != o.component) break;
            if (std::equal(r.partPositions.begin(), r.partPositions.begin() + positions, o.partPositions.begin())) {
                res.position = static_cast<int>(j);
                return res;
            }
        }
    }
    return res;
}

void updateThreshold(const ExampleStore& store, PartModel& model) {
    // Starts at the largest float. Scores 0.9, 0.4 and 0.7 take t to 0.9 and then to 0.4, where it
    // stays.
    float t = 3.4028234663852886e38f;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        // Negatives have no correct placement to measure, and a positive set aside by the
        // relabelling has state -1; neither may pull the threshold.
        if (ex.label <= 0 || ex.state < 0) continue;
        if (ex.correctIndex < 0 || ex.correctIndex >= static_cast<int>(ex.candidates.size())) continue;
        const int s = ex.candidates[static_cast<size_t>(ex.correctIndex)];
        const double score = store.views[static_cast<size_t>(ex.view)].slots[static_cast<size_t>(s)].score;
        if (score < t) t = static_cast<float>(score);
    }
    model.threshold = t;
}

void reportStatus(const ExampleStore& store, int pass, int scanned, double seconds, const SolverOptions& solver,
                  std::ostream& log) {
    const double d = dualObjective(store, solver);
    std::cout << std::setw(4) << pass << " --- " << std::setw(6) << scanned << " --- " << std::fixed
              << std::setprecision(1) << std::setw(6) << seconds << " --- " << std::setprecision(3) << std::setw(10)
              << d << std::endl;
    log << std::setw(4) << pass << " --- " << std::setw(6) << scanned << " --- " << std::fixed
             << std::setprecision(1) << std::setw(6) << seconds << " --- " << std::setprecision(3) << std::setw(10)
             << d;
    // usedCount still includes slots that were freed again, so these are subtracted: 120 used with
    // 20 free gives 100.
    for (const InstanceStore& view : store.views)
        log << " --- " << std::setw(6) << view.usedCount - static_cast<int>(view.freeSlots.size());
    log << '\n';
}

std::vector<std::string> MiningOptions::check() const {
    OptionCheck c("MiningOptions");
    c.include(placement.check());
    c.require(batchSize >= 1, "batchSize", batchSize, "batchSize >= 1");
    return c.messages();
}

std::string iterationModelName(int iteration) {
    char name[32];
    std::snprintf(name, sizeof name, "CCCP-%04d.txt", iteration);
    return name;
}

bool isIterationModelName(const std::string& fileName) {
    const std::string head = "CCCP-", tail = ".txt";
    // Guarantees at least 13 characters, so the subtractions below cannot wrap and head and tail
    // cannot overlap. CCCP-0007.txt just passes; CCCP-007.txt has 12 and is refused.
    if (fileName.size() < head.size() + 4 + tail.size()) return false;
    if (fileName.compare(0, head.size(), head) != 0) return false;
    if (fileName.compare(fileName.size() - tail.size(), tail.size(), tail) != 0) return false;
    for (size_t i = head.size(); i < fileName.size() - tail.size(); ++i)
        if (fileName[i] < '0' || fileName[i] > '9') return false;
    return true;
}

bool exportIterationModel(const PartModel& model, int iteration) {
    const std::string name = std::string(IterationModelFolder) + "/" + iterationModelName(iteration);
    std::error_code ec;
    std::filesystem::create_directories(IterationModelFolder, ec);
    try {
        // An Error becomes a warning and false; other exceptions pass on to the caller.
        // runMiningPasses ignores the result, so a model that cannot be written does not stop the
        // training.
        writeModelFile(model, name);
    } catch (const Error& e) {
        warn(std::string("cannot write the model of iteration ") + std::to_string(iteration) + ": " + e.what());
        return false;
    }
    return true;
}

namespace {

// The score depends on the model's bias, so it has to be set again once the solver or the pruning
// has had the model. A negativeBias of 10 and a globalBias of -0.1 give -1.
void setBackgroundScore(ExampleStore& store, const PartModel& model) {
    const double s = store.negativeBias * model.globalBias;
    store.backgroundTemplate.score = s;
    store.backgroundTemplate.totalScore = s;
}

// Puts the batch's records into the store: new keys create a negative
// example (unless the store is full), records already stored or of a full
// view are passed by. The kernel rows of the new slots are computed after
// the insertions, all rows of a view together; inserting changes neither the
// rows already stored nor the slots in use of earlier rows, so the kernel
// ends up as with one row per insertion.
void insertBatch(ExampleStore& store, const PartModel& model, int batch) {
    std::vector<std::vector<int>> newSlots(store.views.size());
    for (int b = 0; b < batch; ++b) {
        const PlacementRecord& o = store.candidateBuffer[static_cast<size_t>(b)];
        // Looked up after the batch's earlier records have gone in, so two equal records within
        // one batch are caught as well.
        DuplicateResult dup = findDuplicate(store, model, o);
        if (dup.position != -1) continue;
        int e = dup.example;
        if (e == -1) {
            if (store.exampleCount >= store.capacity()) {
                ++store.skippedNegativePlacements;
                continue;
            }
            e = store.exampleCount++;
            addOutput(store, model, e, store.backgroundTemplate, true);
            TrainingExample& ex = store.examples[static_cast<size_t>(e)];
            ex.candidates.clear();
            ex.imageIndex = o.imageIndex;
            ex.level = o.level;
            ex.x = o.x;
            ex.y = o.y;
            ex.component = o.component;
            ex.view = o.view;
            // findDuplicate looks for label -1, so later records of the batch with this key now
            // join the example. The correctIndex of -1 says that none of the candidates is the
            // correct output.
            ex.label = -1;
            ex.correctIndex = -1;
            ex.state = 1;
        }
        // The slot just filled is the last candidate, so its number is read from there. A record
        // that addOutput turns down gets no kernel row.
        if (addOutput(store, model, e, o, false))
            newSlots[static_cast<size_t>(o.view)].push_back(store.examples[static_cast<size_t>(e)].candidates.back());
    }
    for (size_t v = 0; v < newSlots.size(); ++v) computeKernelRows(store, static_cast<int>(v), newSlots[v]);
}

}  // namespace

// Alternates between gathering placements from the negatives and solving with them added. Once a
// batch is large enough, insertion, solving, pruning and a new background score follow in that
// order, and the next picture is scanned with the changed model. The store must already hold the
// relabelled positives, whose scores set the threshold at the end.
void runMiningPasses(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int passes, int iteration,
                     const MiningOptions& mining, const SolverOptions& solver, std::ostream& log,
                     const TrainingProgressHook& progress) {
    // The last solver run of a pass goes ten times closer to the optimum.
    SolverOptions fine = solver;
    fine.epsilon = solver.epsilon / 10;
    log << "************************************ " << std::setw(4) << iteration
             << " ************************************" << '\n';
    watches.solverAndTransforms.start();
    solveDual(store, model, solver, log);
    watches.solverAndTransforms.stop();
    reportStatus(store, 0, 0, watches.solverAndTransforms.last, solver, log);

    const int available = std::min(static_cast<int>(trainingSet.negatives.size()),
                                   static_cast<int>(trainingSet.negativeScanList.size()));
    for (int pass = 1; pass <= passes; ++pass) {
        PlacementRecord& bg = store.backgroundTemplate;
        // The template is shared with relabelPositives, which gives it loss 1 and total score 1
        // for the positives. It is reset here before it serves as the negatives' correct output.
        resetPlacementRecord(bg, model);
        setBackgroundScore(store, model);
        int batch = 0, scanned = 0;
        for (int index = 0; scanned < trainingSet.negativeCount && index < available; ++index) {
            watches.inference.start();
            FeaturePyramid& r =
                trainingSet.negatives[static_cast<size_t>(trainingSet.negativeScanList[static_cast<size_t>(index)])];
            // The limit lies 1 below the background's total score, so a background of 0.3 gives
            // -0.7. It is taken afresh for each picture because the score moves with the batches.
            const double limit = store.backgroundTemplate.totalScore - 1.0;
            loadImageFile(r.imagePath, r.image);
            r.width = r.image.width();
            r.height = r.image.height();
            // A picture without pixels is not searched but still counts as scanned; otherwise the
            // pass would fall short of negativeCount and its last batch would stay in the buffer.
            if (!r.image.empty()) {
                buildPyramid(r, mining.placement.scan.pyramid, model.maxOctave, store.workspace.pyramidBuffers,
                             mining.placement.scan.threads);
                collectNegativePlacements(store.workspace, model, r, store.candidateBuffer, batch, limit,
                                          mining.placement);
            }
            r.discardLevels(store.workspace.pyramidBuffers);
            r.image.clear();
            watches.inference.stop();
            ++scanned;
            std::cout << std::setprecision(2) << std::setw(6) << batch << " - " << std::setw(6) << scanned << " - "
                      << std::setw(6) << trainingSet.negativeCount << " - " << std::fixed << std::setw(12)
                      << watches.inference.last << "\r" << std::flush;
            // With a batchSize of 500, 480 waiting placements and 30 from the next picture go in
            // together as 510. The last picture forces the step, so that a smaller rest is stored
            // too.
            if (batch >= mining.batchSize || scanned == trainingSet.negativeCount) {
                watches.filtersAndKernels.start();
                insertBatch(store, model, batch);
                watches.filtersAndKernels.stop();
                std::cout << "*" << "\r" << std::flush;
                watches.solverAndTransforms.start();
                solveDual(store, model, solver, log);
                watches.solverAndTransforms.stop();
                if (scanned == trainingSet.negativeCount) {
                    watches.solverAndTransforms.start();
                    // Continues from the ordinary run's result. The status line below then shows
                    // the time of this finer run alone.
                    solveDual(store, model, fine, log);
                    watches.solverAndTransforms.stop();
                }
                watches.bookkeeping.start();
                // Has to follow the solver, whose dual variables decide what leaves, and makes
                // room for the next batch.
                shrinkStore(store, model, solver);
                watches.bookkeeping.stop();
                batch = 0;
                // The solver and the pruning may both have moved the bias; without this the next
                // picture's limit would be measured from an outdated score.
                setBackgroundScore(store, model);
                reportStatus(store, pass, scanned, watches.solverAndTransforms.last, solver, log);
            }
            // Comes after insertion and pruning, so the reported example count is the one the next
            // picture starts with. A hook that throws leaves before the threshold is updated and
            // the model exported.
            if (progress) {
                TrainingProgress step;
                step.stage = "mine";
                step.iteration = iteration;
                step.pass = pass;
                step.done = scanned;
                step.total = std::min(trainingSet.negativeCount, available);
                step.examples = store.exampleCount;
                progress(step);
            }
        }
    }

    // Must precede the export, so that the model is written with the threshold matching its final
    // weights.
    updateThreshold(store, model);
    exportIterationModel(model, iteration);
    if (store.skippedNegativePlacements > 0)
        log << "NegSkip: " << std::setw(6) << store.skippedNegativePlacements << '\n';
    log.flush();
    std::cout << "************************************************************************" << std::endl;
}

}  // namespace partdet
