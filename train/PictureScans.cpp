#include "train/PictureScans.h"

#include <algorithm>
#include <vector>

#include "core/StopWatch.h"
#include "core/WorkerPool.h"
#include "detect/Scan.h"

namespace partdet {

void scanSideBySide(ExampleStore& store, const PartModel& model, int count, int threads,
                    const std::function<void(int, DetectorWorkspace&)>& scan) {
    if (count <= 0) return;
    // Each further workspace holds the three score-map-sized maps of every
    // node; together they stay within SideBySideBytes.
    // (maps grown for the enlarged octave count at the side they have).
    const double side =
        store.workspace.nodes.empty() ? ScoreMapSize : std::max(ScoreMapSize, store.workspace.nodes[0].score.rows());
    const double perWorkspace = static_cast<double>(std::max(model.nodeCount, 1)) * side * side *
                                (sizeof(double) + 2 * sizeof(int));
    const int byMemory = 1 + static_cast<int>(SideBySideBytes / perWorkspace);
    const int width = std::max(1, std::min({threads, count, byMemory}));
    if (width == 1) {
        for (int i = 0; i < count; ++i) scan(i, store.workspace);
        return;
    }
    while (static_cast<int>(store.pictureWorkspaces.size()) < width - 1) {
        store.pictureWorkspaces.emplace_back();
        prepareWorkspace(store.pictureWorkspaces.back(), model);
    }
    // Transform seconds spent on each slot's thread during this call.
    std::vector<double> transformSeconds(static_cast<std::size_t>(width), 0.0);
    sharedWorkerPool().run(count, width, [&](int i, int slot) {
        // Only this call's own thread scans: the shared pool is busy with
        // this job, so the loops the scan starts run on this thread.
        DetectorWorkspace& workspace =
            slot == 0 ? store.workspace : store.pictureWorkspaces[static_cast<std::size_t>(slot - 1)];
        const float before = watches.solverAndTransforms.total;
        scan(i, workspace);
        transformSeconds[static_cast<std::size_t>(slot)] += watches.solverAndTransforms.total - before;
    });
    for (int slot = 1; slot < width; ++slot)
        watches.solverAndTransforms.total = watches.solverAndTransforms.total + static_cast<float>(transformSeconds[static_cast<std::size_t>(slot)]);
}

}  // namespace partdet
