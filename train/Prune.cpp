// Pruning of the example store after a solver run.

#include "train/Prune.h"

#include <cmath>
#include <vector>


namespace partdet {

namespace {

// Hands the slot back for reuse; the record itself stays in view.slots. The caller must also drop
// s from its example's candidates, or that example would later point at another one's placement.
void releaseSlot(InstanceStore& view, int s) {
    view.alphas[static_cast<size_t>(s)] = 0.0;
    view.inUse[static_cast<size_t>(s)] = 0;
    view.freeSlots.push_back(s);
}

}  // namespace

void shrinkStore(ExampleStore& store, PartModel& model, const SolverOptions& options) {
    const double tol = PruneTolerance;
    // 1. Settled negatives: background alpha back at 1.
    std::vector<char> listed(static_cast<size_t>(store.exampleCount), 0);
    std::vector<int> list;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.label < 1 && std::fabs(store.backgroundAlpha[static_cast<size_t>(i)] - 1.0) < tol) {
            listed[static_cast<size_t>(i)] = 1;
            list.push_back(i);
            if (ex.view >= 0) {
                InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
                for (int s : ex.candidates) releaseSlot(view, s);
            }
        }
    }
    // 2. Compact: the last unlisted examples move into the gaps.
    int h = store.exampleCount;
    // The list is in ascending order, so gaps are filled from the front while h comes down from
    // the end. With 6 examples and 1 and 4 listed, example 5 moves into 1; for 4, h reaches 4,
    // which is listed itself, and the loop ends. Examples 0 to 3 remain.
    for (int d : list) {
        while (d < h) {
            --h;
            if (listed[static_cast<size_t>(h)]) continue;
            TrainingExample& to = store.examples[static_cast<size_t>(d)];
            TrainingExample& from = store.examples[static_cast<size_t>(h)];
            // Only the slot numbers change hands; the placements stay where they are in the view,
            // so its kernel entries remain valid.
            to.candidates.swap(from.candidates);
            to.correctIndex = from.correctIndex;
            to.label = from.label;
            to.imageIndex = from.imageIndex;
            to.component = from.component;
            to.view = from.view;
            to.level = from.level;
            to.x = from.x;
            to.y = from.y;
            store.backgroundLoss[static_cast<size_t>(d)] = store.backgroundLoss[static_cast<size_t>(h)];
            store.backgroundAlpha[static_cast<size_t>(d)] = store.backgroundAlpha[static_cast<size_t>(h)];
            store.backgroundLoss[static_cast<size_t>(h)] = 0.0;
            store.backgroundAlpha[static_cast<size_t>(h)] = 0.0;
            break;
        }
    }
    // 3. Clear the entries left at the end.
    const int k = static_cast<int>(list.size());
    for (int i = store.exampleCount - k; i < store.exampleCount; ++i) {
        TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        store.backgroundLoss[static_cast<size_t>(i)] = 0.0;
        store.backgroundAlpha[static_cast<size_t>(i)] = 0.0;
        ex.candidates.clear();
        ex.correctIndex = -1;
        ex.label = 0;
        ex.imageIndex = -1;
        ex.component = -1;
        ex.level = -1;
        ex.x = -1;
        ex.y = -1;
        ex.state = -1;
    }
    store.exampleCount -= k;
    // 4. Dead placements of negatives leave; the rest is renormalised.
    for (int i = 0; i < store.exampleCount; ++i) {
        TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        // Positives keep their placement however small its alpha is, because the next relabelling
        // reads it through correctIndex.
        if (ex.label >= 1 || ex.view < 0) continue;
        InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        size_t w = 0;
        for (size_t q = 0; q < ex.candidates.size(); ++q) {
            const int s = ex.candidates[q];
            if (view.slots[static_cast<size_t>(s)].alpha < tol)
                releaseSlot(view, s);
            else
                ex.candidates[w++] = s;
        }
        ex.candidates.resize(w);
        // With a background of 0.6 and alphas of 0.399995 and 0.000005, the last placement is
        // dropped and g is 0.999995; dividing by it brings the sum back to 1.
        double g = store.backgroundAlpha[static_cast<size_t>(i)];
        for (int s : ex.candidates) g += view.slots[static_cast<size_t>(s)].alpha;
        store.backgroundAlpha[static_cast<size_t>(i)] /= g;
        for (int s : ex.candidates) {
            PlacementRecord& rec = view.slots[static_cast<size_t>(s)];
            rec.alpha /= g;
            // The alpha is held both in the record and in the view's array, and the two must
            // agree.
            view.alphas[static_cast<size_t>(s)] = rec.alpha;
        }
    }
    // 5.
    rebuildWeights(store, model, options);
    rebuildSlotUsage(store);
}

}  // namespace partdet
