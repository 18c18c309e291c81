#include "train/Relabel.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <vector>

#include "app/RunState.h"
#include "detect/Placement.h"
#include "features/ImageIO.h"

namespace partdet {

namespace {

void loadSample(FeaturePyramid& sample) {
    loadImageFile(sample.imagePath, sample.image);
    sample.width = sample.image.width();
    sample.height = sample.image.height();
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

}  // namespace

int relabelPositives(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int iteration) {
    const auto started = std::chrono::steady_clock::now();
    int hogMax = 0, shapeMax = 0;
    for (int v : model.componentHogLength) hogMax = std::max(hogMax, v);
    for (int v : model.componentShapeLength) shapeMax = std::max(shapeMax, v);
    std::vector<double> hog(static_cast<size_t>(hogMax) + 1), shape(static_cast<size_t>(shapeMax) + 1);
    PlacementRecord placement;
    placement.appearanceFeatures = hog.data();
    placement.shapeFeatures = shape.data();

    PlacementRecord& bg = store.backgroundTemplate;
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

    if (iteration == 0) {
        for (int k = 0; k < total; ++k) {
            FeaturePyramid& sample = trainingSet.positives[static_cast<size_t>(k)];
            loadSample(sample);
            findInitialPlacement(store.workspace, model, sample, placement);
            trainingSet.positiveValid[static_cast<size_t>(k)] = placement.component >= 0 ? 1 : 0;
            sample.image.clear();
            progressLine(k, total);
            if (!trainingSet.positiveValid[static_cast<size_t>(k)]) continue;
            if (p >= store.capacity() || store.views[static_cast<size_t>(placement.view)].full()) {
                // No room for it: it never becomes an example.
                trainingSet.positiveValid[static_cast<size_t>(k)] = 0;
                std::cout << "Pos Data " << std::setw(6) << k << " --- No Free Slot !" << std::endl;
                ++store.skippedPositives;
                continue;
            }
            TrainingExample& ex = store.examples[static_cast<size_t>(p)];
            ex.candidates.clear();
            ex.label = 1;
            ex.imageIndex = placement.imageIndex;
            ex.component = placement.component;
            ex.view = placement.view;
            ex.level = placement.level;
            ex.x = placement.x;
            ex.y = placement.y;
            ex.correctIndex = 0;
            ex.state = 1;
            addOutput(store, model, p, placement, false);
            addOutput(store, model, p, bg, false);
            ++perComponent[static_cast<size_t>(placement.component)];
            ++p;
        }
        store.exampleCount = p;
    } else {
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
            view.inUse[static_cast<size_t>(s)] = 0;
            view.freeSlots.push_back(s);
            saved.push_back(view.slots[static_cast<size_t>(s)].alpha);
        }
        for (InstanceStore& view : store.views) std::sort(view.freeSlots.begin(), view.freeSlots.end());

        int c = 0;
        for (int k = 0; k < total; ++k) {
            if (!trainingSet.positiveValid[static_cast<size_t>(k)]) continue;
            if (c >= static_cast<int>(saved.size())) break;
            FeaturePyramid& sample = trainingSet.positives[static_cast<size_t>(k)];
            loadSample(sample);
            findBestPlacement(store.workspace, model, sample, placement);
            sample.image.clear();
            progressLine(k, total);
            TrainingExample& ex = store.examples[static_cast<size_t>(c)];
            if (placement.component < 0) {
                std::cout << "Pos Data " << std::setw(6) << k << " --- Error !" << std::endl;
                setAside(ex);
                ++store.skippedPositives;
                ++c;
                continue;
            }
            InstanceStore& view = store.views[static_cast<size_t>(placement.view)];
            const int s = takeSlot(view);
            if (s < 0) {
                std::cout << "Pos Data " << std::setw(6) << k << " --- No Free Slot !" << std::endl;
                setAside(ex);
                ++store.skippedPositives;
                ++c;
                continue;
            }
            storePlacement(store, model, s, placement, saved[static_cast<size_t>(c)]);
            ex.label = 1;
            ex.imageIndex = placement.imageIndex;
            ex.view = placement.view;
            ex.component = placement.component;
            ex.level = placement.level;
            ex.x = placement.x;
            ex.y = placement.y;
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
        }
    }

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
    trainLog << std::setprecision(3);
    trainLog << "PosCnt: " << std::setw(6) << p << '\n';
    trainLog << "Views : ";
    for (int n : perComponent) trainLog << std::setw(6) << n;
    trainLog << '\n';
    trainLog << "TimeCost: " << std::setw(12) << std::fixed << std::setprecision(3) << cost << '\n';
    if (store.skippedPositives > 0)
        trainLog << "PosSkip: " << std::setw(6) << store.skippedPositives << '\n';
    trainLog.flush();
    return 1;
}

}  // namespace partdet
