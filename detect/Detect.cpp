// Detection over a test list: scan every root level, keep the root
// placements above the threshold, suppress overlaps, write the results.

#include "detect/Detect.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <numeric>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/Errors.h"
#include "core/TempFiles.h"
#include "core/RunState.h"
#include "core/WorkerPool.h"
#include "data/Annotations.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"

namespace partdet {

std::string resultsFileName(const std::string& className) { return "comp3_det_test_" + className + ".txt"; }

std::string partialResultsName(const std::string& resultsPath) { return resultsPath + ".partial"; }

int collectDetections(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                      double threshold) {
    const int nodeCount = static_cast<int>(model.nodes.size());
    for (int r : scannedRoots(model, workspace)) {
        const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
        for (int j = 0; j < nw.rangeY; ++j) {
            const double* row = nw.score.row(j);
            for (int k = 0; k < nw.rangeX; ++k) {
                if (!(row[k] > threshold)) continue;
                const BoxI b = placementBox(nw, model, pyramid, k, j);
                Detection d;
                d.partPositions.assign(static_cast<size_t>(2 * nodeCount), -1);
                d.x1 = std::clamp(b.x1, 0, pyramid.width);
                d.x2 = std::clamp(b.x2, 0, pyramid.width);
                d.y1 = std::clamp(b.y1, 0, pyramid.height);
                d.y2 = std::clamp(b.y2, 0, pyramid.height);
                d.component = model.nodes[static_cast<size_t>(r)].component;
                d.level = nw.pyramidLevel;
                d.x = k + nw.offsetX + FeaturePadX;
                d.y = j + nw.offsetY + FeaturePadY;
                d.score = row[k];
                workspace.detections.push_back(std::move(d));
            }
        }
    }
    return 1;
}

int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval) {
    return detectInImage(workspace, model, pyramid, interval, defaultThreadCount());
}

int recoverDetectionNodes(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                          std::size_t first) {
    const int nodeCount = static_cast<int>(model.nodes.size());
    PlacementRecord placement;  // no feature arrays: only the positions are read out
    for (std::size_t i = first; i < workspace.detections.size(); ++i) {
        Detection& d = workspace.detections[i];
        const int root = d.component;  // a component's root is the node of the same id
        const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(root)];
        placement.component = d.component;
        recoverPlacements(placement, model, workspace, root, d.x - rw.offsetX - FeaturePadX,
                          d.y - rw.offsetY - FeaturePadY);
        d.partPositions = placement.partPositions;
        d.nodeBoxes.assign(static_cast<size_t>(nodeCount), BoxI());
        for (int n = 0; n < nodeCount; ++n) {
            const int col = d.partPositions[2 * static_cast<size_t>(n)];
            const int row = d.partPositions[2 * static_cast<size_t>(n) + 1];
            if (col < 0 || row < 0) continue;
            const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(n)];
            d.nodeBoxes[static_cast<size_t>(n)] = placementBox(nw, model, pyramid, col - nw.offsetX - FeaturePadX,
                                                               row - nw.offsetY - FeaturePadY);
        }
    }
    return 1;
}

int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval,
                  int threads) {
    return detectInImage(workspace, model, pyramid, interval, threads, false);
}

int detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid, int interval,
                  int threads, bool recoverNodes) {
    workspace.detections.clear();
    if (pyramid.image.empty()) {
        // An unreadable picture: nothing to scan.
        pyramid.discardLevels(workspace.pyramidBuffers);
        return 1;
    }
    watchSMO.start();
    buildPyramid(pyramid, interval, model.maxOctave, workspace.pyramidBuffers);
    watchSMO.stop();
    const int levelCount = static_cast<int>(pyramid.levels.size());
    for (int l = interval * model.maxOctave; l < levelCount; ++l) {
        computeScanRanges(workspace, model, pyramid, l);
        watchKer.start();
        computeLevelResponses(workspace, model, pyramid, threads);
        watchKer.stop();
        watchInfer.start();
        passMessages(model, pyramid, workspace, threads);
        watchInfer.stop();
        watchOther.start();
        const std::size_t first = workspace.detections.size();
        collectDetections(workspace, model, pyramid, model.threshold);
        if (recoverNodes) recoverDetectionNodes(workspace, model, pyramid, first);
        watchOther.stop();
    }
    pyramid.discardLevels(workspace.pyramidBuffers);
    return 1;
}

int suppressOverlaps(DetectorWorkspace& workspace, float overlapLimit, OverlapRule rule) {
    const std::vector<Detection>& all = workspace.detections;
    std::vector<int> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&all](int a, int b) {
        const double sa = all[static_cast<size_t>(a)].score, sb = all[static_cast<size_t>(b)].score;
        if (sa != sb) return sa > sb;
        return a > b;
    });

    workspace.kept.clear();
    const int minArea = runParams.MinDetectSize / 2;
    for (int idx : order) {
        const Detection& d = all[static_cast<size_t>(idx)];
        const int area = (d.x2 - d.x1) * (d.y2 - d.y1);
        if (area < minArea) continue;
        bool dropped = false;
        for (const Detection& q : workspace.kept) {
            const int w = std::min(d.x2, q.x2) - std::max(d.x1, q.x1);
            const int h = std::max(std::min(d.y2, q.y2) - std::max(d.y1, q.y1), 0);
            const int intersection = w < 0 ? 0 : w * h;
            int base = area;
            if (rule == OverlapRule::Union) base = area + (q.x2 - q.x1) * (q.y2 - q.y1) - intersection;
            const float ratio =
                (rule == OverlapRule::Union && base == 0) ? 0.0f
                                                          : static_cast<float>(intersection) / static_cast<float>(base);
            if (overlapLimit < ratio) {
                dropped = true;
                break;
            }
        }
        if (!dropped) workspace.kept.push_back(d);
    }
    return 1;
}

int writeDetections(const DetectorWorkspace& workspace, const std::string& imageId, std::ostream& out) {
    // Model values are bounded so that every score is finite; one that is
    // not is a fault, never a results line.
    for (const Detection& d : workspace.kept)
        if (!std::isfinite(d.score)) {
            std::ostringstream score;
            score << d.score;
            throw Error("picture " + imageId + ": a detection scored " + score.str() +
                            " (a fault of the model or the scan)",
                        1);
        }
    const std::ios::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::fixed << std::setprecision(6);
    for (const Detection& d : workspace.kept) {
        out << imageId << ' ' << d.score << ' ' << d.x1 + 1 << ' ' << d.y1 + 1 << ' ' << d.x2 << ' ' << d.y2
            << '\n';
    }
    out.flags(flags);
    out.precision(precision);
    return 1;
}

void writeTimingLine(std::ostream& console, int imageNumber) {
    writeTimingLine(console, imageNumber, currentWatchTotals());
}

void writeTimingLine(std::ostream& console, int imageNumber, const WatchTotals& totals) {
    console.precision(1);
    console << std::fixed;
    console << "Image " << std::setw(6) << imageNumber;
    for (float total : {totals.all, totals.smo, totals.ker, totals.infer, totals.other})
        console << " - " << std::setw(6) << total;
    console << std::endl;
}

int runTestSet(PartModel& model, const std::string& testListPath) {
    return runTestSet(model, testListPath, resultsFileName(runParams.strClassName), std::cout);
}

int runTestSet(PartModel& model, const std::string& testListPath, const std::string& resultsPath,
               std::ostream& console) {
    ImageList ids;
    readRunList(testListPath, ids, "the test list", true);

    // The lines go to "<results>.partial", flushed per picture so that the
    // progress can be followed, and the file takes its final name only when
    // the last picture is done: a results file under the final name is
    // always complete. A failed run removes the partial file.
    const std::string partialPath = partialResultsName(resultsPath);
    TemporaryFile partial(partialPath);
    std::ofstream results(partialPath, std::ios::out | std::ios::trunc);
    if (!results.is_open()) throw Error("cannot create results file '" + partialPath + "'", 1);

    // What a worker leaves of one picture for the calling thread to write:
    // its results lines, why it could not be loaded, its own stopwatches.
    struct PictureOutput {
        std::string path;
        std::string lines;
        bool unreadable = false;
        std::string reason;
        WatchTotals watches;
    };
    std::vector<PictureOutput> outputs(ids.size());

    const auto scan = [&](std::size_t i, PictureWorker& worker) {
        PictureOutput& out = outputs[i];
        resetAllWatches();
        watchAll.start();

        FeaturePyramid pyramid;
        pyramid.imagePath = imagePathFor(runParams.strDataPathName, ids[i]);
        pyramid.imageIndex = static_cast<int>(i);
        pyramid.label = 0;
        out.path = pyramid.imagePath;
        out.unreadable = !decodeImageFile(pyramid.imagePath, pyramid.image, &out.reason);
        pyramid.width = pyramid.image.width();
        pyramid.height = pyramid.image.height();
        pyramid.boxLeft = pyramid.boxTop = pyramid.boxRight = pyramid.boxBottom = 0;

        detectInImage(worker.workspace, model, pyramid, runParams.Interval_Test, worker.threads);
        suppressOverlaps(worker.workspace, runParams.Overlap_NMS);
        std::ostringstream lines;
        writeDetections(worker.workspace, ids[i], lines);
        out.lines = lines.str();

        pyramid.image.clear();
        watchAll.stop();
        out.watches = currentWatchTotals();
    };
    const auto emit = [&](std::size_t i) {
        PictureOutput& out = outputs[i];
        if (out.unreadable) reportImageLoadFailure(out.path, out.reason);
        results << out.lines;
        results.flush();
        if (!results) throw Error("cannot write results file '" + partialPath + "'", 1);
        writeTimingLine(console, static_cast<int>(i) + 1, out.watches);
        out = PictureOutput();
    };
    scanPictures(model, ids.size(), defaultThreadCount(), scan, emit);

    results.close();
    if (results.fail()) throw Error("cannot write results file '" + partialPath + "'", 1);
    partial.commit(resultsPath);
    return 1;
}

WatchTotals currentWatchTotals() {
    WatchTotals t;
    t.all = watchAll.total;
    t.smo = watchSMO.total;
    t.ker = watchKer.total;
    t.infer = watchInfer.total;
    t.other = watchOther.total;
    return t;
}

void scanPictures(const PartModel& model, std::size_t count, int threads,
                  const std::function<void(std::size_t, PictureWorker&)>& scan,
                  const std::function<void(std::size_t)>& emit) {
    if (count == 0) return;
    threads = std::max(threads, 1);
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    const int width = static_cast<int>(std::min({static_cast<std::size_t>(threads), count, limit}));
    if (width > 1 && count <= limit) {
        std::vector<PictureWorker> workers(static_cast<std::size_t>(width));
        std::vector<char> prepared(workers.size(), 0);
        for (PictureWorker& w : workers) {
            w.threads = std::max(1, threads / width);
            if (w.threads > 1) w.pool = std::make_unique<WorkerPool>();
        }
        // Per picture: 0 pending, 1 scanned, 2 failed (its exception in
        // errors). Pictures are taken in increasing i, so once picture k has
        // failed only pictures after k are skipped: the calling thread never
        // waits for a skipped one.
        std::vector<unsigned char> states(count, 0);
        std::vector<std::exception_ptr> errors(count);
        std::atomic<std::size_t> firstFailure{count};
        std::mutex mutex;
        std::condition_variable ready;

        auto task = [&](int index, int slot) {
            const std::size_t i = static_cast<std::size_t>(index);
            if (i > firstFailure.load()) return;
            const std::size_t w = static_cast<std::size_t>(slot - 1);
            std::exception_ptr error;
            try {
                ThreadBudget budget(workers[w].pool.get(), workers[w].threads);
                if (!prepared[w]) {
                    prepareWorkspace(workers[w].workspace, model);
                    prepared[w] = 1;
                }
                scan(i, workers[w]);
            } catch (...) {
                error = std::current_exception();
                std::size_t seen = firstFailure.load();
                while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                states[i] = error ? 2 : 1;
                errors[i] = error;
            }
            ready.notify_all();
        };
        auto watch = [&] {
            for (std::size_t i = 0; i < count; ++i) {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return states[i] != 0; });
                const std::exception_ptr error = errors[i];
                lock.unlock();
                if (error) std::rethrow_exception(error);
                emit(i);
            }
        };
        if (sharedWorkerPool().runBeside(static_cast<int>(count), width, task, watch)) return;
    }

    PictureWorker worker;
    worker.threads = threads;
    prepareWorkspace(worker.workspace, model);
    for (std::size_t i = 0; i < count; ++i) {
        scan(i, worker);
        emit(i);
    }
}

}  // namespace partdet
