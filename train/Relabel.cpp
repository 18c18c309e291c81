/*
 * Finds a placement for each positive sample with the current model and makes it the correct
 * output of that sample's example. Samples are searched in parallel, window by window, and then
 * taken into the store one at a time in sample order, so the result does not depend on which
 * thread ends first. Iteration 0 creates the examples at the front of the store; later iterations
 * replace their correct placements and carry the dual variables over. Kernel rows follow once the
 * slots are settled. A first iteration that stores nothing ends in an Error giving the likely
 * reason.
 */
#include "train/Relabel.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/Errors.h"
#include "core/WorkerPool.h"
#include "detect/Placement.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "train/PictureScans.h"

namespace partdet {

namespace {

void loadSample(FeaturePyramid& sample) {
    loadImageFile(sample.imagePath, sample.image);
    sample.width = sample.image.width();
    sample.height = sample.image.height();
}

// The relabelling's lines of the training log: placed positives, placed
// per component, seconds taken and, when any, the positives left out.
void writeRelabelLog(std::ostream& log, int placed, const std::vector<int>& perComponent, float cost, int skipped) {
    log << std::setprecision(3);
    log << "PosCnt: " << std::setw(6) << placed << '\n';
    log << "Views : ";
    for (int n : perComponent) log << std::setw(6) << n;
    log << '\n';
    log << "TimeCost: " << std::setw(12) << std::fixed << std::setprecision(3) << cost << '\n';
    if (skipped > 0) log << "PosSkip: " << std::setw(6) << skipped << '\n';
    log.flush();
}

void progressLine(int k, int total) {
    std::cout << std::setw(4) << k + 1 << "/" << std::setw(4) << total << "\r" << std::flush;
}

// Leaves a positive example out of the current iteration: no candidates, so
// its old slot stays free, and state -1, so the solver, the weights and the
// threshold pass it by. Its background output is kept.
void setAside(TrainingExample& ex) {
    ex.candidates.clear();
    ex.state = -1;
}

// Marks the example as a positive standing at the placement's picture,
// component, view, level and position.
void takePlacementKey(TrainingExample& ex, const PlacementRecord& placement) {
    ex.label = 1;
    ex.imageIndex = placement.imageIndex;
    ex.component = placement.component;
    ex.view = placement.view;
    ex.level = placement.level;
    ex.x = placement.x;
    ex.y = placement.y;
}

}  // namespace

// Picks one of three explanations, tested in this order: no picture could be read, the roots are
// larger than every box, or the required overlap was not reached. It is meant for the case that
// nothing was placed and does not check this itself.
std::string explainNoPlacement(const PartModel& model, const DetectorWorkspace& workspace,
                               const TrainingSet& trainingSet, int unreadable, const PlacementOptions& options) {
    const int total = std::min(trainingSet.positiveCount, static_cast<int>(trainingSet.positives.size()));
    if (total <= 0) return std::string();
    std::ostringstream out;
    out << "no positive sample was placed in the first iteration: ";
    if (unreadable >= total) {
        out << "none of the " << total << " positive pictures could be read";
        return out.str();
    }

    // Smallest root width and height taken separately, as the overlap
    // search's size test does.
    const std::vector<int>& roots = scannedRoots(model, workspace);
    // Roots of 6 x 10 and 8 x 5 cells give 6 x 5, a size that neither root has; the message
    // therefore says "at least" when the sizes differ.
    int minW = 0, minH = 0;
    bool sameSize = true;
    for (size_t i = 0; i < roots.size(); ++i) {
        const ModelNode& n = model.nodes[static_cast<size_t>(roots[i])];
        if (i == 0 || n.width < minW) minW = n.width;
        if (i == 0 || n.height < minH) minH = n.height;
        const ModelNode& first = model.nodes[static_cast<size_t>(roots[0])];
        if (n.width != first.width || n.height != first.height) sameSize = false;
    }
    const int s = options.scan.pyramid.cellSize;
    // The cast comes first so that the whole product is computed in 64 bits. Cells of 8 pixels and
    // a root of 6 x 10 give 3840.
    const long long rootArea = static_cast<long long>(s) * s * minW * minH;

    int below = 0;
    long long largestArea = -1;
    int largestW = 0, largestH = 0;
    for (int k = 0; k < total; ++k) {
        const FeaturePyramid& p = trainingSet.positives[static_cast<size_t>(k)];
        const int w = p.boxRight - p.boxLeft;
        const int h = p.boxBottom - p.boxTop;
        // Compared below after a shift by 2, that is times 4, when upsampleOctaves is 1: a box of
        // 30 x 40 has area 1200, counts as 4800 and so is not below a root area of 3840.
        const long long area = static_cast<long long>(w) * h;
        // With the enlarged octave the roots reach a quarter of their area.
        if (area << (options.scan.pyramid.upsampleOctaves == 1 ? 2 : 0) < rootArea) ++below;
        if (area > largestArea) {
            largestArea = area;
            largestW = w;
            largestH = h;
        }
    }

    const bool one = sameSize || roots.size() <= 1;
    out << (one ? "the root filter of " : "the root filters of at least ") << minW << " x " << minH << " cells ("
        << s * minW << " x " << s * minH << " pixels, area " << rootArea << ") ";
    if (below == total)
        out << (one ? "is" : "are") << " larger than every positive box (the largest is " << largestW << " x "
            << largestH << " pixels, area " << largestArea << "); lower MaxDetectSize or use larger crops";
    else
        out << (one ? "gives" : "give") << " no placement overlapping a positive box by Overlap_Root "
            << options.minOverlap << " (the largest box is " << largestW << " x " << largestH
            << " pixels); lower Overlap_Root or MaxDetectSize, or use larger crops";
    return out.str();
}

namespace {

// The placements of one window of positive samples, each with its own
// feature arrays.
struct PlacementWindow {
    // The placements hold raw pointers into these arrays, so they must not be resized after
    // construction, and a copied window would still point into the original.
    std::vector<std::vector<double>> hog, shape;
    std::vector<PlacementRecord> placements;
    // One char per sample rather than vector<bool>, whose packed bits would make threads that
    // write neighbouring entries collide.
    std::vector<char> unreadable;

    // The extra element keeps each array non-empty, so data() points at real storage even for a
    // length of 0.
    PlacementWindow(int size, int hogLength, int shapeLength)
        : hog(static_cast<size_t>(size), std::vector<double>(static_cast<size_t>(hogLength) + 1)),
          shape(static_cast<size_t>(size), std::vector<double>(static_cast<size_t>(shapeLength) + 1)),
          placements(static_cast<size_t>(size)),
          unreadable(static_cast<size_t>(size), 0) {
        for (size_t i = 0; i < placements.size(); ++i) {
            placements[i].appearanceFeatures = hog[i].data();
            placements[i].shapeFeatures = shape[i].data();
        }
    }
};

// Searches the samples `order[first ...]` (at most the window's size) side by
// side, the placement of order[first + i] into window entry i, then calls
// use(i, k) in order for each of them.
template <typename Search, typename Use>
void searchInWindows(ExampleStore& store, const PartModel& model, TrainingSet& trainingSet,
                     const std::vector<int>& order, PlacementWindow& window, int threads, Search search, Use use) {
    const int size = static_cast<int>(window.placements.size());
    for (size_t first = 0; first < order.size(); first += static_cast<size_t>(size)) {
        const int n = static_cast<int>(std::min(order.size() - first, static_cast<size_t>(size)));
        scanSideBySide(store, model, n, threads, [&](int i, DetectorWorkspace& workspace) {
            FeaturePyramid& sample = trainingSet.positives[static_cast<size_t>(order[first + static_cast<size_t>(i)])];
            loadSample(sample);
            // Written for every sample, readable or not, because the entry may still hold the flag
            // of an earlier window. The search runs in both cases and has to cope with an empty
            // image.
            window.unreadable[static_cast<size_t>(i)] = sample.image.empty() ? 1 : 0;
            search(workspace, sample, window.placements[static_cast<size_t>(i)]);
            sample.image.clear();
        });
        // Runs on the calling thread after the window's searches have ended, so it may change the
        // store without locking. It must be done with the entries before the next window
        // overwrites them.
        for (int i = 0; i < n; ++i) use(i, order[first + static_cast<size_t>(i)]);
    }
}

}  // namespace

int relabelPositives(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int iteration,
                     const PlacementOptions& options, std::ostream& log) {
    const auto started = std::chrono::steady_clock::now();
    // A sample may land on any component, so the arrays are sized for the longest: lengths of 300
    // and 420 give 420.
    int hogMax = 0, shapeMax = 0;
    for (int v : model.componentHogLength) hogMax = std::max(hogMax, v);
    for (int v : model.componentShapeLength) shapeMax = std::max(shapeMax, v);
    // Samples are searched side by side in windows of a few per thread and
    // taken into the store in sample order.
    const int threads = options.scan.threads;
    // With 8 threads the window has 32 entries, which bounds the memory for features. The lower
    // limit of 1 matters because searchInWindows advances by this size.
    PlacementWindow window(std::max(1, 4 * threads), hogMax, shapeMax);

    PlacementRecord& bg = store.backgroundTemplate;
    // For a positive the background is the wrong output, so it carries loss 1 here.
    // runMiningPasses resets the same template for the negatives.
    resetPlacementRecord(bg, model);
    bg.loss = 1.0;
    bg.alpha = 0.0;
    bg.totalScore = 1.0;
    bg.kind = -1;

    std::vector<int> perComponent(static_cast<size_t>(model.componentCount), 0);
    int p = 0;
    store.skippedPositives = 0;
    const int total = std::min(trainingSet.positiveCount, static_cast<int>(trainingSet.positives.size()));
    if (static_cast<int>(trainingSet.positiveValid.size()) < total)
        trainingSet.positiveValid.resize(static_cast<size_t>(total), 1);

    int unreadable = 0;
    std::vector<int> order;
    if (iteration == 0) {
        for (int k = 0; k < total; ++k) order.push_back(k);
        searchInWindows(
            store, model, trainingSet, order, window, threads,
            [&](DetectorWorkspace& workspace, FeaturePyramid& sample, PlacementRecord& placement) {
                findInitialPlacement(workspace, model, sample, placement, options);
            },
            [&](int i, int k) {
                const PlacementRecord& placement = window.placements[static_cast<size_t>(i)];
                if (window.unreadable[static_cast<size_t>(i)]) ++unreadable;
                // A component of -1 marks a sample without a placement. The flag outlives this
                // call: later iterations use it to pair samples with examples.
                trainingSet.positiveValid[static_cast<size_t>(k)] = placement.component >= 0 ? 1 : 0;
                progressLine(k, total);
                if (!trainingSet.positiveValid[static_cast<size_t>(k)]) return;
                if (p >= store.capacity() || store.views[static_cast<size_t>(placement.view)].full()) {
                    // No room for it: it never becomes an example.
                    trainingSet.positiveValid[static_cast<size_t>(k)] = 0;
                    std::cout << "Pos Data " << std::setw(6) << k << " --- No Free Slot !" << std::endl;
                    ++store.skippedPositives;
                    return;
                }
                // p advances only when a sample is stored, so the examples have no gaps: if
                // samples 0, 2 and 3 are stored, they become examples 0, 1 and 2.
                TrainingExample& ex = store.examples[static_cast<size_t>(p)];
                ex.candidates.clear();
                takePlacementKey(ex, placement);
                ex.correctIndex = 0;
                ex.state = 1;
                // The placement has to go in before the background, because correctIndex 0 refers
                // to the first candidate.
                addOutput(store, model, p, placement, false);
                addOutput(store, model, p, bg, false);
                ++perComponent[static_cast<size_t>(placement.component)];
                ++p;
            });
        store.exampleCount = p;
    } else {
        // Holds the alphas of the positives in example order, and entry c belongs to example c.
        // This works because iteration 0 puts the positives at the front, negatives are appended
        // behind them, and shrinkStore removes and moves negatives only.
        std::vector<double> saved;
        for (int i = 0; i < store.exampleCount; ++i) {
            TrainingExample& ex = store.examples[static_cast<size_t>(i)];
            if (ex.label != 1) continue;
            if (ex.candidates.empty()) {
                // Left out last time: its placement's share is what the
                // background does not hold.
                saved.push_back(1.0 - store.backgroundAlpha[static_cast<size_t>(i)]);
                continue;
            }
            InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
            const int s = ex.candidates[static_cast<size_t>(ex.correctIndex)];
            // The old slots are all given back before a new one is taken, so a sample can move to
            // another view or reuse a slot in its own. The record is not cleared, which is why its
            // alpha can still be read below.
            view.inUse[static_cast<size_t>(s)] = 0;
            view.freeSlots.push_back(s);
            saved.push_back(view.slots[static_cast<size_t>(s)].alpha);
        }
        // Makes the order of the free slots depend on which ones are free and not on the order in
        // which they were released.
        for (InstanceStore& view : store.views) std::sort(view.freeSlots.begin(), view.freeSlots.end());

        // The valid samples, one per saved example, in sample order.
        for (int k = 0; k < total && order.size() < saved.size(); ++k)
            if (trainingSet.positiveValid[static_cast<size_t>(k)]) order.push_back(k);
        // c is the example index and p the number placed. Every path of the callback must advance
        // c, or later samples would be written into the wrong example. If the second of three
        // samples fails, c ends at 3 and p at 2.
        int c = 0;
        searchInWindows(
            store, model, trainingSet, order, window, threads,
            [&](DetectorWorkspace& workspace, FeaturePyramid& sample, PlacementRecord& placement) {
                findBestPlacement(workspace, model, sample, placement, options);
            },
            [&](int i, int k) {
                const PlacementRecord& placement = window.placements[static_cast<size_t>(i)];
                progressLine(k, total);
                TrainingExample& ex = store.examples[static_cast<size_t>(c)];
                // positiveValid stays set, so the sample keeps its example and is searched again
                // in the next iteration.
                if (placement.component < 0) {
                    std::cout << "Pos Data " << std::setw(6) << k << " --- Error !" << std::endl;
                    setAside(ex);
                    ++store.skippedPositives;
                    ++c;
                    return;
                }
                InstanceStore& view = store.views[static_cast<size_t>(placement.view)];
                const int s = takeSlot(view);
                if (s < 0) {
                    std::cout << "Pos Data " << std::setw(6) << k << " --- No Free Slot !" << std::endl;
                    setAside(ex);
                    ++store.skippedPositives;
                    ++c;
                    return;
                }
                // The new placement takes over the dual variable of the old one, so the example's
                // alphas keep their sum and the solver continues from where it stood.
                storePlacement(store, model, s, placement, saved[static_cast<size_t>(c)]);
                takePlacementKey(ex, placement);
                // An example set aside last time has lost its candidates and starts a new list;
                // otherwise the new slot replaces the old one in place.
                if (ex.candidates.empty()) {
                    ex.candidates.push_back(s);
                    ex.correctIndex = 0;
                } else {
                    ex.candidates[static_cast<size_t>(ex.correctIndex)] = s;
                }
                ex.state = 1;
                ++perComponent[static_cast<size_t>(placement.component)];
                ++p;
                ++c;
            });
    }

    // Slots have changed hands above, so their usage is recounted before the kernel rows are
    // computed.
    rebuildSlotUsage(store);
    // Kernel rows of the positives' placements, all rows of a view at once
    // (the same entries as one row after the other).
    std::vector<std::vector<int>> rows(store.views.size());
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.label != 1 || ex.state < 0 || ex.candidates.empty()) continue;
        rows[static_cast<size_t>(ex.view)].push_back(ex.candidates[static_cast<size_t>(ex.correctIndex)]);
    }
    for (size_t v = 0; v < rows.size(); ++v) computeKernelRows(store, static_cast<int>(v), rows[v]);

    const float cost = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "PosCnt: " << p << std::endl;
    std::cout << "TimeCost: " << cost << std::endl;
    writeRelabelLog(log, p, perComponent, cost, store.skippedPositives);
    // No positive in the store: the training would run on negatives only
    // and its models would detect nothing. It stops here, before the first
    // iteration model is written.
    if (iteration == 0 && p == 0 && total > 0)
        throw Error((store.skippedPositives == 0
                         ? explainNoPlacement(model, store.workspace, trainingSet, unreadable, options)
                         : "no positive sample could be stored in the first iteration: the example store has no "
                           "room") +
                        "; nothing is trained and no model file is written",
                    1);
    // Counts the positives placed in this call; those set aside are not included although their
    // examples stay in the store.
    return p;
}

}  // namespace partdet
