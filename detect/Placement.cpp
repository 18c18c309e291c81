#include "detect/Placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/OptionCheck.h"
#include "core/WorkerPool.h"
#include "detect/ExactScan.h"
#include "detect/Scan.h"

namespace partdet {

namespace {

struct Candidate {
    int root;
    int k;
    int j;
};

// Root area bounds in pixels over the scanned roots: the smallest uses the
// smallest width and the smallest height separately, the largest the largest
// width x height of a single root.
void rootAreaBounds(const PartModel& model, const std::vector<int>& roots, int cellSize, int& smallest, int& largest) {
    const int s = cellSize;
    int minW = 0, minH = 0, maxArea = 0;
    bool first = true;
    for (int r : roots) {
        const ModelNode& n = model.nodes[static_cast<size_t>(r)];
        if (first || n.width < minW) minW = n.width;
        if (first || n.height < minH) minH = n.height;
        maxArea = std::max(maxArea, n.width * n.height);
        first = false;
    }
    smallest = s * s * minW * minH;
    largest = s * s * maxArea;
}

// Intersection over union of a box with the annotated box, divided in single
// precision; the intersection is 0 as soon as one extent is negative.
float boxOverlap(const BoxI& b, const FeaturePyramid& p) {
    const int ih = std::max(0, std::min(b.y2, p.boxBottom) - std::max(b.y1, p.boxTop));
    const int iw = std::max(0, std::min(b.x2, p.boxRight) - std::max(b.x1, p.boxLeft));
    const int inter = iw * ih;
    const int areaB = (p.boxBottom - p.boxTop) * (p.boxRight - p.boxLeft);
    const int areab = (b.x2 - b.x1) * (b.y2 - b.y1);
    return static_cast<float>(inter) / static_cast<float>(areaB + areab - inter);
}

BoxI clampBox(BoxI b, const FeaturePyramid& p) {
    b.x1 = std::min(std::max(b.x1, 0), p.width);
    b.x2 = std::min(std::max(b.x2, 0), p.width);
    b.y1 = std::min(std::max(b.y1, 0), p.height);
    b.y2 = std::min(std::max(b.y2, 0), p.height);
    return b;
}

// Ranges, responses and messages of every node for one root level.
void scanLevel(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid, int level,
               const ScanOptions& options) {
    computeScanRanges(workspace, model, pyramid, level);
    computeLevelResponses(workspace, model, pyramid, options);
    passMessages(model, pyramid, workspace, options.threads);
}

void fillPlacement(PlacementRecord& target, const PartModel& model, const FeaturePyramid& pyramid,
                   const DetectorWorkspace& workspace, int r, int k, int j, const BoxI& box, int planes) {
    const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
    target.score = nw.score(j, k);
    target.totalScore = target.score;
    target.box = box;
    target.component = model.nodes[static_cast<size_t>(r)].component;
    target.view = model.componentView[static_cast<size_t>(target.component)];
    target.level = nw.pyramidLevel;
    target.x = k;
    target.y = j;
    recoverPlacements(target, model, workspace, r, k, j);
    extractAppearanceFeatures(target, model, pyramid, planes);
}

// Shuffles the candidates with the C library's rand(), which the process
// never seeds (so it starts as if seeded with 1) and which nothing else in
// the process draws from: runs repeat exactly on the same C library. For
// i = 1 ... n - 1, u is built from 15-bit chunks rand() & 0x7FFF until the
// range of the chunks drawn (0x7FFF, then range * 0x8000 + 0x7FFF) reaches
// i + 1, and candidate i is swapped with candidate u mod (i + 1).
void shuffleCandidates(std::vector<Candidate>& cand) {
    const std::uint64_t n = cand.size();
    for (std::uint64_t i = 1; i < n; ++i) {
        std::uint64_t u = static_cast<std::uint64_t>(std::rand() & 0x7FFF);
        std::uint64_t range = 0x7FFF;
        while (range < i + 1) {
            u = (u << 15) | static_cast<std::uint64_t>(std::rand() & 0x7FFF);
            range = range * 0x8000 + 0x7FFF;
        }
        std::swap(cand[i], cand[u % (i + 1)]);
    }
}

// The positive searches read few positions (those overlapping the box), so
// the exact scan resolves just those, without bounds.
bool lazyPositiveSearch(const PartModel& model, const DetectorWorkspace& workspace, const PlacementOptions& options) {
    return !options.scan.dense && exactScanApplies(model, workspace);
}

bool levelUsable(const FeaturePyramid& pyramid, int level) {
    return !pyramid.levels[static_cast<size_t>(level)].map.empty();
}

// Common part of the two positive searches: the box-size test, the pyramid,
// the level filter and the scan; `step` is called at every root position.
// With `lazy` (the exact scan), a level computes only the roots' responses
// and step(r, k, j) must call resolvePosition before it reads a score or
// recovers the placement.
template <typename Step>
void searchPositive(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                    PlacementRecord& target, const PlacementOptions& options, bool lazy, Step step) {
    resetPlacementRecord(target, model);
    target.alpha = 1.0;
    target.loss = 0.0;
    target.imageIndex = pyramid.imageIndex;
    target.kind = 1;
    target.mirrorBalance = 0.0;

    const std::vector<int>& roots = scannedRoots(model, workspace);
    int smallest = 0, largest = 0;
    rootAreaBounds(model, roots, options.scan.pyramid.cellSize, smallest, largest);
    const int area = (pyramid.boxBottom - pyramid.boxTop) * (pyramid.boxRight - pyramid.boxLeft);
    // The finest root level has scale 2^upsampleOctaves: a root there covers
    // a quarter of its area at scale 1 (per enlarged octave).
    const int up = options.scan.pyramid.upsampleOctaves == 1 ? 1 : 0;
    if (static_cast<long long>(area) << (2 * up) < smallest) return;
    if (pyramid.image.empty()) return;  // an unreadable picture has no placement

    buildPyramid(pyramid, options.scan.pyramid, model.maxOctave, workspace.pyramidBuffers, options.scan.threads);
    const int first = options.scan.pyramid.interval * model.maxOctave;
    for (int l = first; l < static_cast<int>(pyramid.levels.size()); ++l) {
        if (!levelUsable(pyramid, l)) continue;
        const double sigma = pyramid.levels[static_cast<size_t>(l)].scale;
        const float need = static_cast<float>(area) * options.minOverlap;
        if (!(largest / (sigma * sigma) >= need)) continue;
        if (lazy)
            beginExactLevel(workspace, model, pyramid, l, options.scan, options.scan.threads, false);
        else
            scanLevel(workspace, model, pyramid, l, options.scan);
        for (int r : roots) {
            const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
            for (int j = 0; j < nw.rangeY; ++j)
                for (int k = 0; k < nw.rangeX; ++k) step(r, k, j);
        }
    }
    pyramid.discardLevels(workspace.pyramidBuffers);
}

}  // namespace

std::vector<std::string> PlacementOptions::check() const {
    OptionCheck c("PlacementOptions");
    c.include(scan.check());
    c.require(std::isfinite(minOverlap), "minOverlap", minOverlap, "a finite number");
    c.require(maxPerPicture >= 1, "maxPerPicture", maxPerPicture, "maxPerPicture >= 1");
    c.require(hogPlanes >= 1 && hogPlanes <= 32, "hogPlanes", hogPlanes, "1 <= hogPlanes <= 32 (the planes of a map)");
    return c.messages();
}

void resetPlacementRecord(PlacementRecord& record, const PartModel& model) {
    record.alpha = 1.0;
    record.kind = -1;
    record.component = -1;
    record.view = -1;
    record.slot = -1;
    record.imageIndex = -1;
    record.level = -1;
    record.x = -1;
    record.y = -1;
    record.loss = 0.0;
    record.score = 0.0;
    record.totalScore = 0.0;
    record.mirrorBalance = 0.0;
    record.box = BoxI();
    record.partPositions.assign(2 * static_cast<size_t>(model.nodeCount), -1);
}

void findInitialPlacement(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                           PlacementRecord& target, const PlacementOptions& options) {
    float best = 0.0f;
    const bool lazy = lazyPositiveSearch(model, workspace, options);
    searchPositive(workspace, model, pyramid, target, options, lazy, [&](int r, int k, int j) {
        const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
        const BoxI raw = placementBox(nw, model, pyramid, k, j);
        if (options.minOverlap > boxOverlap(clampBox(raw, pyramid), pyramid)) return;
        const float o = boxOverlap(raw, pyramid);
        if (best > o) return;
        if (std::fabs(o - best) < 1e-5 && target.mirrorBalance < 0) return;
        best = o;
        if (lazy) resolvePosition(workspace, model, pyramid, r, k, j, options.scan);
        fillPlacement(target, model, pyramid, workspace, r, k, j, raw, options.hogPlanes);
        computeMirrorBalance(target, model);
    });
}

void findBestPlacement(DetectorWorkspace& workspace, const PartModel& model, FeaturePyramid& pyramid,
                       PlacementRecord& target, const PlacementOptions& options) {
    const bool lazy = lazyPositiveSearch(model, workspace, options);
    searchPositive(workspace, model, pyramid, target, options, lazy, [&](int r, int k, int j) {
        const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
        if (lazy) {
            // The overlap test first (both tests are pure), so that only
            // qualifying positions get their score.
            const BoxI clamped = clampBox(placementBox(nw, model, pyramid, k, j), pyramid);
            if (options.minOverlap > boxOverlap(clamped, pyramid)) return;
            resolvePosition(workspace, model, pyramid, r, k, j, options.scan);
        }
        if (target.component >= 0 && !(target.score < nw.score(j, k))) return;
        const BoxI clamped = clampBox(placementBox(nw, model, pyramid, k, j), pyramid);
        if (options.minOverlap > boxOverlap(clamped, pyramid)) return;
        fillPlacement(target, model, pyramid, workspace, r, k, j, clamped, options.hogPlanes);
    });
}

void collectNegativePlacements(DetectorWorkspace& workspace, const PartModel& model, const FeaturePyramid& pyramid,
                               std::vector<PlacementRecord>& buffer, int& counter, double threshold,
                               const PlacementOptions& options) {
    const int c0 = counter;
    const int size = static_cast<int>(buffer.size());
    const std::vector<int>& roots = scannedRoots(model, workspace);
    std::vector<Candidate> cand;
    for (int l = pyramid.interval * model.maxOctave; l < static_cast<int>(pyramid.levels.size()); ++l) {
        if (levelUsable(pyramid, l)) {
            const bool exact = !options.scan.dense && options.scan.bounds && exactScanApplies(model, workspace);
            if (exact && boundsPay(workspace, options.scan)) {
                beginExactLevel(workspace, model, pyramid, l, options.scan, options.scan.threads);
                resolveAbove(workspace, model, pyramid, threshold, options.scan, options.scan.threads);
            } else {
                scanLevel(workspace, model, pyramid, l, options.scan);
            }
            if (exact) notePassShare(workspace, model, threshold);
            cand.clear();
            for (int r : roots) {
                const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(r)];
                for (int j = 0; j < nw.rangeY; ++j) {
                    const double* row = nw.score.row(j);
                    for (int k = 0; k < nw.rangeX; ++k)
                        if (threshold < row[k]) cand.push_back({r, k, j});
                }
            }
            shuffleCandidates(cand);
            const std::uint64_t n = cand.size();
            // Each record is filled from the candidate and the level's maps
            // alone, so the records are filled side by side on the shared
            // pool, record q into buffer entry counter + q as in order.
            const int fill = static_cast<int>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(size - counter)));
            const int first = counter;
            sharedWorkerPool().run(fill, fill >= 16 ? options.scan.threads : 1, [&](int q, int) {
                const Candidate& cd = cand[static_cast<size_t>(q)];
                PlacementRecord& rec = buffer[static_cast<size_t>(first + q)];
                resetPlacementRecord(rec, model);
                rec.alpha = 0.0;
                rec.kind = 1;
                rec.imageIndex = pyramid.imageIndex;
                rec.loss = 1.0;
                const NodeWorkspace& nw = workspace.nodes[static_cast<size_t>(cd.root)];
                fillPlacement(rec, model, pyramid, workspace, cd.root, cd.k, cd.j,
                              placementBox(nw, model, pyramid, cd.k, cd.j), options.hogPlanes);
                rec.totalScore = rec.score + 1.0;
            });
            counter += std::max(fill, 0);
        }
        if (counter - c0 > options.maxPerPicture) break;
    }
}

void extractAppearanceFeatures(PlacementRecord& target, const PartModel& model, const FeaturePyramid& pyramid,
                               int planes) {
    const int len = model.componentHogLength[static_cast<size_t>(target.component)];
    std::fill(target.appearanceFeatures, target.appearanceFeatures + len, 0.0);
    for (int n = 0; n < model.nodeCount; ++n) {
        const int c = target.partPositions[2 * static_cast<size_t>(n)];
        const int d = target.partPositions[2 * static_cast<size_t>(n) + 1];
        if (c < 0 || d < 0) continue;
        const ModelNode& node = model.nodes[static_cast<size_t>(n)];
        const int e = target.level - model.levelOctave[static_cast<size_t>(node.level)] * pyramid.interval;
        const FeatureMap& map = pyramid.levels[static_cast<size_t>(e)].map;
        const int mw = map.width();
        double* out = target.appearanceFeatures + node.hogOffset;
        for (int p = 0; p < planes; ++p) {
            const double* plane = map.plane(p);
            for (int r = 0; r < node.height; ++r) {
                const double* src = plane + static_cast<size_t>(d + r) * mw + c;
                std::copy(src, src + node.width, out + (p * node.height + r) * node.width);
            }
        }
    }
}

void computeMirrorBalance(PlacementRecord& target, const PartModel& model) {
    double s1 = 0.0, s2 = 0.0;
    for (const ModelNode& node : model.nodes) {
        if (node.component != target.component) continue;
        if (node.mirrorId == node.id) continue;
        double& sum = node.id < node.mirrorId ? s1 : s2;
        const double* f = target.appearanceFeatures + node.hogOffset;
        for (int i = 0; i < node.hogCount; ++i)
            if (f[i] < 0.8) sum += f[i];
    }
    target.mirrorBalance = s1 - s2;
}

}  // namespace partdet
