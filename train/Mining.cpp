#include "train/Mining.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/Errors.h"
#include "core/RunState.h"
#include "core/WorkerPool.h"
#include "detect/Placement.h"
#include "features/ImageIO.h"
#include "features/Pyramid.h"
#include "model/ModelFile.h"
#include "train/PictureScans.h"
#include "train/Smo.h"

namespace partdet {

bool exportIterationModel(const PartModel& model, int iteration) {
    char name[64];
    std::snprintf(name, sizeof name, "DetModel/CCCP-%04d.txt", iteration);
    std::error_code ec;
    std::filesystem::create_directories("DetModel", ec);
    try {
        writeModelFile(model, name);
    } catch (const Error& e) {
        warn(std::string("cannot write the model of iteration ") + std::to_string(iteration) + ": " + e.what());
        return false;
    }
    return true;
}

namespace {

void setBackgroundScore(ExampleStore& store, const PartModel& model) {
    const double s = runParams.Bias_Neg * model.globalBias;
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
            ex.label = -1;
            ex.correctIndex = -1;
            ex.state = 1;
        }
        if (addOutput(store, model, e, o, false))
            newSlots[static_cast<size_t>(o.view)].push_back(store.examples[static_cast<size_t>(e)].candidates.back());
    }
    for (size_t v = 0; v < newSlots.size(); ++v) computeKernelRows(store, static_cast<int>(v), newSlots[v]);
}

}  // namespace

namespace {

// Records added by the last few pictures of the pass, to judge how many
// pictures are likely to be scanned before the batch is processed.
class RecentYields {
public:
    void add(int records) {
        values_[static_cast<size_t>(next_)] = records;
        next_ = (next_ + 1) % Size;
        count_ = std::min(count_ + 1, Size);
    }
    bool empty() const { return count_ == 0; }
    double mean() const {
        double sum = 0.0;
        for (int i = 0; i < count_; ++i) sum += values_[static_cast<size_t>(i)];
        return count_ > 0 ? sum / count_ : 0.0;
    }

private:
    static constexpr int Size = 8;
    int values_[Size] = {};
    int count_ = 0, next_ = 0;
};

// How many of the next pictures to scan side by side (1: one picture, its
// scan split over every thread). Pictures scanned after the one that fills
// the batch were scanned with the weights of before the batch's solver run
// and are scanned again, so the window is sized to the pictures the batch is
// expected to take; a window much narrower than the thread count would leave
// threads idle, and then one picture at a time is faster.
int windowWidth(int threads, int left, int batch, const RecentYields& recent) {
    if (threads <= 1 || left <= 1 || recent.empty()) return 1;
    int width = std::min(threads, left);
    const double mean = recent.mean();
    const int room = std::max(runParams.MaxPerInstCnt - batch, 0);
    if (mean > 0.0) width = static_cast<int>(std::min<double>(width, std::floor(room / mean) + 1.0));
    return 10 * width >= 7 * threads ? width : 1;
}

}  // namespace

int runMiningPasses(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int passes) {
    const double eps = runParams.SMO_epsilon;
    ++cccpCounter;
    trainLog << "************************************ " << std::setw(4) << cccpCounter
             << " ************************************" << '\n';
    watchSMO.start();
    solveDual(store, model, eps);
    watchSMO.stop();
    reportStatus(store, 0, 0, watchSMO.last);

    const int available = std::min(static_cast<int>(trainingSet.negatives.size()),
                                   static_cast<int>(trainingSet.negativeScanList.size()));
    const int threads = defaultThreadCount();
    const int capacity = static_cast<int>(store.candidateBuffer.size());
    std::vector<NegativeHarvest> harvests;
    std::vector<FeaturePyramid> copies;
    std::vector<float> seconds;
    auto negative = [&](int index) -> FeaturePyramid& {
        return trainingSet.negatives[static_cast<size_t>(trainingSet.negativeScanList[static_cast<size_t>(index)])];
    };
    for (int pass = 1; pass <= passes; ++pass) {
        PlacementRecord& bg = store.backgroundTemplate;
        resetPlacementRecord(bg, model);
        setBackgroundScore(store, model);
        int batch = 0, scanned = 0;
        RecentYields recent;

        // One picture scanned on this thread with every thread for its scan.
        auto scanAlone = [&](FeaturePyramid& r, double limit) {
            watchInfer.start();
            loadImageFile(r.imagePath, r.image);
            r.width = r.image.width();
            r.height = r.image.height();
            if (!r.image.empty()) {
                buildPyramid(r, runParams.Interval_Train, model.maxOctave, store.workspace.pyramidBuffers);
                collectNegativePlacements(store.workspace, model, r, store.candidateBuffer, batch, limit);
            }
            r.discardLevels(store.workspace.pyramidBuffers);
            r.image.clear();
            watchInfer.stop();
            return watchInfer.last;
        };
        // The console line of a scanned picture and, when the batch is full
        // or the pass's last picture is in, the batch. True when the batch
        // was processed (the weights have changed).
        auto finishPicture = [&](int added, float pictureSeconds) {
            ++scanned;
            recent.add(added);
            std::cout << std::setprecision(2) << std::setw(6) << batch << " - " << std::setw(6) << scanned << " - "
                      << std::setw(6) << trainingSet.negativeCount << " - " << std::fixed << std::setw(12)
                      << pictureSeconds << "\r" << std::flush;
            if (batch < runParams.MaxPerInstCnt && scanned != trainingSet.negativeCount) return false;
            watchKer.start();
            insertBatch(store, model, batch);
            watchKer.stop();
            std::cout << "*" << "\r" << std::flush;
            watchSMO.start();
            solveDual(store, model, eps);
            watchSMO.stop();
            if (scanned == trainingSet.negativeCount) {
                watchSMO.start();
                solveDual(store, model, eps / 10);
                watchSMO.stop();
            }
            watchOther.start();
            shrinkStore(store, model);
            watchOther.stop();
            batch = 0;
            setBackgroundScore(store, model);
            reportStatus(store, pass, scanned, watchSMO.last);
            return true;
        };

        int index = 0;
        while (scanned < trainingSet.negativeCount && index < available) {
            const double limit = store.backgroundTemplate.totalScore - 1.0;
            const int left = std::min(trainingSet.negativeCount - scanned, available - index);
            const int width = windowWidth(threads, left, batch, recent);
            if (width <= 1) {
                const int before = batch;
                const float s = scanAlone(negative(index), limit);
                ++index;
                finishPicture(batch - before, s);
                continue;
            }

            // A window of pictures mined side by side with the current
            // weights, then taken in picture order.
            if (static_cast<int>(harvests.size()) < width) {
                harvests.resize(static_cast<size_t>(width));
                copies.resize(static_cast<size_t>(width));
                seconds.resize(static_cast<size_t>(width));
            }
            watchInfer.start();
            scanSideBySide(store, model, width, threads, [&](int i, DetectorWorkspace& workspace) {
                const auto t0 = std::chrono::steady_clock::now();
                FeaturePyramid& r = copies[static_cast<size_t>(i)];
                r = negative(index + i);
                loadImageFile(r.imagePath, r.image);
                r.width = r.image.width();
                r.height = r.image.height();
                NegativeHarvest& h = harvests[static_cast<size_t>(i)];
                h.levelCounts.clear();
                h.total = 0;
                h.complete = true;
                if (!r.image.empty()) {
                    buildPyramid(r, runParams.Interval_Train, model.maxOctave, workspace.pyramidBuffers);
                    harvestNegativePlacements(workspace, model, r, limit, capacity, h);
                }
                r.discardLevels(workspace.pyramidBuffers);
                r.image.clear();
                seconds[static_cast<size_t>(i)] =
                    std::chrono::duration<float>(std::chrono::steady_clock::now() - t0).count();
            });
            watchInfer.stop();
            for (int i = 0; i < width; ++i) {
                FeaturePyramid& r = negative(index + i);
                const int before = batch;
                float s = seconds[static_cast<size_t>(i)];
                if (commitNegativeHarvest(harvests[static_cast<size_t>(i)], model, store.candidateBuffer, batch)) {
                    r.width = copies[static_cast<size_t>(i)].width;
                    r.height = copies[static_cast<size_t>(i)].height;
                } else {
                    // More than the buffer's room: mined again the plain way,
                    // which fills what room there is.
                    s = scanAlone(r, limit);
                }
                if (finishPicture(batch - before, s)) {
                    index += i + 1;
                    break;
                }
                if (i == width - 1) index += width;
            }
        }
    }

    updateThreshold(store, model);
    exportIterationModel(model, cccpCounter);
    if (store.skippedNegativePlacements > 0)
        trainLog << "NegSkip: " << std::setw(6) << store.skippedNegativePlacements << '\n';
    trainLog.flush();
    std::cout << "************************************************************************" << std::endl;
    return 1;
}

}  // namespace partdet
