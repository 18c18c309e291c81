// Detection in one picture: scan every root level, keep the root placements
// above the threshold, suppress overlaps, write the results lines; and the
// loop over a list of pictures.

#include "detect/Detect.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iomanip>
#include <limits>
#include <mutex>
#include <numeric>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/Errors.h"
#include "core/OptionCheck.h"
#include "core/StopWatch.h"
#include "core/WorkerPool.h"
#include "detect/ExactScan.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"

namespace partdet {

// Turns per-level score maps into final boxes for one picture, and runs that work over a list of
// pictures with results emitted in list order. detectInImage builds a pyramid and scanPyramid goes
// through its root levels, appending to workspace.detections; detectInImageMany does the same for
// several models and shares builds between them. suppressOverlaps then copies the survivors into
// workspace.kept, which writeDetections prints, so those two must follow the scan in that order.
// The node workspaces hold one root level at a time, so placements have to be read out before the
// next level is scanned. scanPictures gives each worker its own workspace and leaves emitting to
// the calling thread.
Detection makeDetection(const NodeWorkspace& nw, const PartModel& model, const FeaturePyramid& pyramid, int k, int j,
                        double score) {
    const int nodeCount = static_cast<int>(model.nodes.size());
    const BoxI b = placementBox(nw, model, pyramid, k, j);
    Detection d;
    // Two entries per node, column then row. The value -1 marks a node with no placement and stays
    // unless recoverDetectionNodes fills the list.
    d.partPositions.assign(static_cast<size_t>(2 * nodeCount), -1);
    // Clamping can shrink a box or empty it: with width 640, edges -12 and 655 become 0 and 640,
    // while a box wholly to the right becomes 640 and 640, of zero width.
    d.x1 = std::clamp(b.x1, 0, pyramid.width);
    d.x2 = std::clamp(b.x2, 0, pyramid.width);
    d.y1 = std::clamp(b.y1, 0, pyramid.height);
    d.y2 = std::clamp(b.y2, 0, pyramid.height);
    d.component = model.nodes[static_cast<size_t>(nw.nodeId)].component;
    d.level = nw.pyramidLevel;
    // The cell is stored in FeatureMap coordinates, so it no longer depends on the scan range.
    // recoverDetectionNodes subtracts the same offset and padding to get k and j back; the two
    // formulas must change together.
    d.x = k + nw.offsetX + FeaturePadX;
    d.y = j + nw.offsetY + FeaturePadY;
    d.score = score;
    return d;
}

// Reads the finished score maps of the current root level and appends without clearing, so
// detections of successive levels accumulate in one list. The order in which they are appended
// matters later, because suppressOverlaps breaks score ties by index.
void collectDetections(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                       double threshold) {
    for (int r : scannedRoots(model, workspace)) {
        const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
        for (int j = 0; j < nw.rangeY; ++j) {
            const double* row = nw.score.row(j);
            for (int k = 0; k < nw.rangeX; ++k) {
                // Written as a negated comparison so that a NaN score is skipped too; a score
                // equal to the threshold is also left out.
                if (!(row[k] > threshold)) continue;
                workspace.detections.push_back(makeDetection(nw, model, pyramid, k, j, row[k]));
            }
        }
    }
}

void recoverDetectionNodes(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                           std::size_t first) {
    const int nodeCount = static_cast<int>(model.nodes.size());
    PlacementRecord placement;  // no feature arrays: only the positions are read out
    for (std::size_t i = first; i < workspace.detections.size(); ++i) {
        Detection& d = workspace.detections[i];
        const int root = d.component;  // a component's root is the node of the same id
        const NodeWorkspace& rw = workspace.nodes[static_cast<size_t>(root)];
        placement.component = d.component;
        // Undoes the shift of makeDetection to get the root's score-map position. This holds only
        // while the root's offsets are still those of the level the detection came from.
        recoverPlacements(placement, model, workspace, root, d.x - rw.offsetX - FeaturePadX,
                          d.y - rw.offsetY - FeaturePadY);
        d.partPositions = placement.partPositions;
        // Resets the boxes for the whole model, so a node without a placement, such as one outside
        // this detection's tree, keeps a default box and indices still match node ids.
        d.nodeBoxes.assign(static_cast<size_t>(nodeCount), BoxI());
        for (int n = 0; n < nodeCount; ++n) {
            const int col = d.partPositions[2 * static_cast<size_t>(n)];
            const int row = d.partPositions[2 * static_cast<size_t>(n) + 1];
            // A negative entry means that the node has no placement here, so its workspace must
            // not be used for a box.
            if (col < 0 || row < 0) continue;
            const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(n)];
            d.nodeBoxes[static_cast<size_t>(n)] = placementBox(nw, model, pyramid, col - nw.offsetX - FeaturePadX,
                                                               row - nw.offsetY - FeaturePadY);
        }
    }
}

// Sets up the caller's part of the pyramid whether or not decoding succeeds. Size is taken from
// the decoded image, so it must be read after the decode; the scan later recognises a failed
// picture by its empty image, not by this return value.
bool loadScanPicture(FeaturePyramid& pyramid, const std::string& path, int imageIndex, std::string* reason) {
    pyramid.imagePath = path;
    pyramid.imageIndex = imageIndex;
    pyramid.label = 0;
    const bool readable = decodeImageFile(path, pyramid.image, reason);
    pyramid.width = pyramid.image.width();
    pyramid.height = pyramid.image.height();
    pyramid.boxLeft = pyramid.boxTop = pyramid.boxRight = pyramid.boxBottom = 0;
    return readable;
}

// Clears the list before the early return, so an unreadable picture cannot show the detections of
// the one before it in a reused workspace.
void detectInImage(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                   const DetectOptions& options) {
    workspace.detections.clear();
    if (pyramid.image.empty()) {
        // An unreadable picture: nothing to scan.
        pyramid.discardLevels(workspace.pyramidBuffers);
        return;
    }
    watches.solverAndTransforms.start();
    buildPyramid(pyramid, options.scan.pyramid, model.maxOctave, workspace.pyramidBuffers, options.scan.threads);
    watches.solverAndTransforms.stop();
    scanPyramid(workspace, model, pyramid, options);
    pyramid.discardLevels(workspace.pyramidBuffers);
}

void scanPyramid(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                 const DetectOptions& options) {
    workspace.detections.clear();
    const int interval = options.scan.pyramid.interval;
    const int threads = options.scan.threads;
    const int levelCount = static_cast<int>(pyramid.levels.size());
    // Settled once for the whole scan, whereas boundsPay is asked again at each level, so a single
    // picture may mix both routes.
    const bool exact = !options.scan.dense && options.scan.bounds && exactScanApplies(model, workspace);
    // Root levels start maxOctave octaves into the pyramid: with interval 10 and maxOctave 1 the
    // first is level 10. If the pyramid has no more levels than that, the loop does not run and
    // the list stays empty.
    for (int l = interval * model.maxOctave; l < levelCount; ++l) {
        // Called before any stopwatch of this level starts, so a checkpoint that throws leaves
        // none of them running.
        if (options.checkpoint) options.checkpoint();
        if (exact && boundsPay(workspace, options.scan)) {
            // Root responses and bounds; then the parts only where a root
            // position may score above the threshold.
            watches.filtersAndKernels.start();
            beginExactLevel(workspace, model, pyramid, l, options.scan, threads);
            watches.filtersAndKernels.stop();
            watches.inference.start();
            resolveAbove(workspace, model, pyramid, model.threshold, options.scan, threads);
            watches.inference.stop();
        } else {
            // The full route: ranges first, then the responses over them, then message passing,
            // which leaves the total scores in the root maps.
            computeScanRanges(workspace, model, pyramid, l);
            watches.filtersAndKernels.start();
            computeLevelResponses(workspace, model, pyramid, options.scan, threads);
            watches.filtersAndKernels.stop();
            watches.inference.start();
            passMessages(model, pyramid, workspace, threads);
            watches.inference.stop();
        }
        // Runs after either route, not just the bounded one, as long as the exact scan applies to
        // the model.
        if (exact) notePassShare(workspace, model, model.threshold);
        watches.bookkeeping.start();
        // Remembers where this level's detections begin. Earlier entries belong to maps that have
        // since been overwritten and must not be read out again.
        const std::size_t first = workspace.detections.size();
        collectDetections(workspace, model, pyramid, model.threshold);
        if (options.recoverNodes) recoverDetectionNodes(workspace, model, pyramid, first);
        watches.bookkeeping.stop();
    }
}

// Thread counts are left out of the comparison, since they do not alter the levels.
bool sharePyramid(const ModelScan& a, const ModelScan& b) {
    const PyramidOptions& p = a.detect.scan.pyramid;
    const PyramidOptions& q = b.detect.scan.pyramid;
    return p.interval == q.interval && p.cellSize == q.cellSize && p.minCells == q.minCells &&
           a.model->maxOctave == b.model->maxOctave;
}

std::vector<std::vector<std::size_t>> pyramidGroups(const std::vector<ModelScan>& models) {
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t m = 0; m < models.size(); ++m) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<std::size_t>& g) {
            // Comparing with the group's first model is enough because the test is plain equality
            // of settings. Models with settings P, Q, P give the groups {0, 2} and {1}.
            return sharePyramid(models[g.front()], models[m]);
        });
        if (group == groups.end())
            groups.push_back({m});
        else
            group->push_back(m);
    }
    return groups;
}

void detectInImageMany(DetectorWorkspace& workspace, const std::vector<ModelScan>& models,
                       const std::vector<std::vector<std::size_t>>& groups, FeaturePyramid& pyramid, int threads,
                       const std::function<void(std::size_t, DetectorWorkspace&)>& found) {
    for (const std::vector<std::size_t>& group : groups) {
        // An empty group has no first model to take the pyramid settings from.
        if (group.empty()) continue;
        const ModelScan& first = models[group.front()];
        const bool build = !pyramid.image.empty();
        if (build) {
            watches.solverAndTransforms.start();
            buildPyramid(pyramid, first.detect.scan.pyramid, first.model->maxOctave, workspace.pyramidBuffers,
                         threads);
            watches.solverAndTransforms.stop();
        }
        for (std::size_t m : group) {
            const ModelScan& scan = models[m];
            if (models.size() > 1) rebindWorkspace(workspace, *scan.model);
            // Needed even when nothing is scanned: for an unreadable picture, found would
            // otherwise see the list left by the previous model or picture.
            workspace.detections.clear();
            if (build) {
                // Works on a copy because the models are shared and constant; the caller's thread
                // count replaces the one stored with the model.
                DetectOptions detect = scan.detect;
                detect.scan.threads = threads;
                scanPyramid(workspace, *scan.model, pyramid, detect);
            }
            found(m, workspace);
        }
        pyramid.discardLevels(workspace.pyramidBuffers);
    }
}

std::vector<std::string> DetectOptions::check() const {
    OptionCheck c("DetectOptions");
    c.include(scan.check());
    return c.messages();
}

std::vector<std::string> SuppressionOptions::check() const {
    OptionCheck c("SuppressionOptions");
    // The limit need not lie between 0 and 1. An overlap ratio cannot exceed 1, so a limit of 1 or
    // more suppresses no overlapping box.
    c.require(std::isfinite(overlapLimit), "overlapLimit", overlapLimit, "a finite number");
    return c.messages();
}

void suppressOverlaps(DetectorWorkspace& workspace, const SuppressionOptions& options) {
    const float overlapLimit = options.overlapLimit;
    const OverlapRule rule = options.rule;
    const std::vector<Detection>& all = workspace.detections;
    std::vector<int> order(all.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indices rather than detections, so the original list stays untouched. The index
    // tie-break makes the order total, which keeps the result repeatable although std::sort is not
    // stable.
    std::sort(order.begin(), order.end(), [&all](int a, int b) {
        const double sa = all[static_cast<size_t>(a)].score, sb = all[static_cast<size_t>(b)].score;
        if (sa != sb) return sa > sb;
        return a > b;
    });

    workspace.kept.clear();
    // Integer division rounds down: a minDetectSize of 5 gives 2, so a box of area 2 stays and one
    // of area 1 goes.
    const int minArea = options.minDetectSize / 2;
    for (int idx : order) {
        const Detection& d = all[static_cast<size_t>(idx)];
        const int area = (d.x2 - d.x1) * (d.y2 - d.y1);
        if (area < minArea) continue;
        bool dropped = false;
        // Compares with kept boxes only, all of which rank higher; a box that was itself dropped
        // suppresses nothing.
        for (const Detection& q : workspace.kept) {
            const int w = std::min(d.x2, q.x2) - std::max(d.x1, q.x1);
            // Height is held at zero here and a negative width is handled below. Without both,
            // boxes apart in both directions, say by -3 and -4, would yield an intersection of 12.
            const int h = std::max(std::min(d.y2, q.y2) - std::max(d.y1, q.y1), 0);
            const int intersection = w < 0 ? 0 : w * h;
            int base = area;
            if (rule == OverlapRule::Union) base = area + (q.x2 - q.x1) * (q.y2 - q.y1) - intersection;
            // For a 10x10 candidate inside a kept 20x20 box, OwnArea gives 100/100 = 1, while
            // Union gives 100/(100+400-100) = 0.25. With a limit of 0.5 the first rule drops it
            // and the second keeps it.
            const float ratio =
                (rule == OverlapRule::Union && base == 0) ? 0.0f
                                                          : static_cast<float>(intersection) / static_cast<float>(base);
            // Strict comparison: an overlap exactly at the limit, such as 50/100 with 0.5, does
            // not drop the candidate.
            if (overlapLimit < ratio) {
                dropped = true;
                break;
            }
        }
        if (!dropped) workspace.kept.push_back(d);
    }
}

void writeDetections(const DetectorWorkspace& workspace, const std::string& imageId, std::ostream& out) {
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
    // The fixed format and precision stay set on a stream, so the caller's settings are saved here
    // and put back after the last line.
    const std::ios::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    out << std::fixed << std::setprecision(6);
    for (const Detection& d : workspace.kept) {
        // Only the near edges are shifted. A box stored as 0 to 10 covers pixels 0 to 9, which is
        // 1 to 10 when counted from one with both ends included.
        out << imageId << ' ' << d.score << ' ' << d.x1 + 1 << ' ' << d.y1 + 1 << ' ' << d.x2 << ' ' << d.y2
            << '\n';
    }
    out.flags(flags);
    out.precision(precision);
}

void scanPictures(const PartModel& model, std::size_t count, int threads,
                  const std::function<void(std::size_t, PictureWorker&)>& scan,
                  const std::function<void(std::size_t)>& emit, std::size_t aheadPerWorker) {
    if (count == 0) return;
    threads = std::max(threads, 1);
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
    const int width = static_cast<int>(std::min({static_cast<std::size_t>(threads), count, limit}));
    // The pool counts tasks in an int, so a longer list takes the serial loop below, as does a
    // width of one.
    if (width > 1 && count <= limit) {
        std::vector<PictureWorker> workers(static_cast<std::size_t>(width));
        // Kept as char, not bool: workers set their own entries at the same time, and
        // std::vector<bool> packs neighbours into shared bytes, which would be a data race.
        std::vector<char> prepared(workers.size(), 0);
        for (PictureWorker& w : workers) {
            // Threads are divided evenly and the remainder is unused: 8 threads over 3 pictures
            // gives three workers with 2 threads each.
            w.threads = std::max(1, threads / width);
            if (w.threads > 1) w.pool = std::make_unique<WorkerPool>();
        }
        // Per picture: 0 pending, 1 scanned, 2 failed (its exception in
        // errors). Pictures are taken in increasing i, so once picture k has
        // failed only pictures after k are skipped: the calling thread never
        // waits for a skipped one.
        std::vector<unsigned char> states(count, 0);
        std::vector<std::exception_ptr> errors(count);
        // Starting at count means no failure, since no picture index is greater.
        std::atomic<std::size_t> firstFailure{count};
        std::mutex mutex;
        std::condition_variable ready;
        // Pictures emitted so far, and whether the emitting has ended (by an
        // exception): a picture starts only within the window ahead of the
        // next one to be emitted. Workers that wait for the window are woken
        // in batches (a wake-up per picture would cost more than a picture
        // that cannot be loaded), and always before the calling thread
        // itself waits, so that the picture it waits for is never held back.
        const std::size_t ahead = std::max<std::size_t>(aheadPerWorker, 1) * static_cast<std::size_t>(width);
        const std::size_t batch = ahead / 4;
        std::size_t emitted = 0;
        bool stopped = false;
        int waiting = 0;  // workers waiting for the window
        std::condition_variable room;

        auto task = [&](int index, int slot) {
            const std::size_t i = static_cast<std::size_t>(index);
            {
                std::unique_lock<std::mutex> lock(mutex);
                const auto inWindow = [&] { return i < emitted + ahead || stopped; };
                if (!inWindow()) {
                    ++waiting;
                    room.wait(lock, inWindow);
                    --waiting;
                }
                if (stopped) return;
            }
            // Pictures before the failed one are still scanned, because they must be emitted
            // before its exception is rethrown.
            if (i > firstFailure.load()) return;
            // Slots must run from 1 to width; slot 0 would wrap round to a huge index.
            const std::size_t w = static_cast<std::size_t>(slot - 1);
            std::exception_ptr error;
            try {
                PoolScope scope(workers[w].pool.get());
                // Each workspace is prepared on first use by its worker. This sits inside the try
                // block, so a failure here is recorded against the picture like a failed scan, and
                // the flag stays unset.
                if (!prepared[w]) {
                    prepareWorkspace(workers[w].workspace, model);
                    prepared[w] = 1;
                }
                scan(i, workers[w]);
            } catch (...) {
                error = std::current_exception();
                std::size_t seen = firstFailure.load();
                // Lowers the shared index to the smallest failed picture. A failed exchange
                // reloads seen, and the loop ends once a smaller index is stored: failures at 7
                // and 4 leave 4 in either order.
                while (i < seen && !firstFailure.compare_exchange_weak(seen, i)) {
                }
            }
            {
                // The state and its exception are stored under one lock, so the calling thread
                // cannot see a finished state without its error, nor miss the change just before
                // it goes to sleep.
                std::lock_guard<std::mutex> lock(mutex);
                states[i] = error ? 2 : 1;
                errors[i] = error;
            }
            ready.notify_all();
        };
        auto watch = [&] {
            // Pictures waiting for the window must not wait for ever once
            // the emitting stops.
            struct Stop {
                std::mutex& mutex;
                std::condition_variable& room;
                bool& stopped;
                // Runs on a normal end as well as on an exception. The flag is set under the mutex
                // so that a worker about to sleep cannot miss it, and the lock is released before
                // the wake-up so that woken workers can take it.
                ~Stop() {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        stopped = true;
                    }
                    room.notify_all();
                }
            } stop{mutex, room, stopped};
            for (std::size_t i = 0; i < count; ++i) {
                std::unique_lock<std::mutex> lock(mutex);
                if (states[i] == 0) {
                    if (waiting > 0) room.notify_all();
                    ready.wait(lock, [&] { return states[i] != 0; });
                }
                const std::exception_ptr error = errors[i];
                // Emitting happens without the lock, so slow output does not stop workers from
                // recording their results.
                lock.unlock();
                if (error) std::rethrow_exception(error);
                emit(i);
                lock.lock();
                // Advanced only after emit returns, so a picture whose output is still being
                // written counts against the window. The write needs the lock because waiting
                // workers read this value.
                emitted = i + 1;
                const bool wake = waiting > 0 && emitted % batch == 0;
                lock.unlock();
                if (wake) room.notify_all();
            }
        };
        // A false return falls through to the serial loop, which starts again at picture 0.
        if (sharedWorkerPool().runBeside(static_cast<int>(count), width, task, watch)) return;
    }

    // One worker takes all the threads and has no pool of its own. An exception from scan or emit
    // goes straight to the caller, with the earlier pictures already emitted, as in the parallel
    // case.
    PictureWorker worker;
    worker.threads = threads;
    prepareWorkspace(worker.workspace, model);
    for (std::size_t i = 0; i < count; ++i) {
        scan(i, worker);
        emit(i);
    }
}

}  // namespace partdet
