// Initial model: views by aspect ratio, root sizes, the part grid and mirror
// pairs.

#include "data/ModelInit.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include "core/Errors.h"
#include "core/OptionCheck.h"
#include "data/TrainingData.h"
#include "model/ModelFile.h"

namespace partdet {

namespace {

// Builds the starting detector from the positive samples in two stages joined by a file. Samples
// are first grouped into views by box height over width, and each view that holds samples yields a
// root size and two components. That root model is written, read back and refined: roots are split
// recursively into part grids, positions are added up from the root down, and left-right partners
// are found from those positions. Nodes refer to one another by index into the model's node list,
// so splitting must come before placing, and placing before pairing.
const char* const RootInitFile = "PASCAL_Root_Init.txt";
const char* const PartInitFile = "PASCAL_Part_Init.txt";

// Height over width of a positive's object box, in double precision.
double boxAspect(const FeaturePyramid& sample) {
    // The division is done in floating point, so a box of zero width and positive height gives
    // infinity instead of stopping the program; aspectLess and viewAspect cope with the result.
    return static_cast<double>(sample.boxBottom - sample.boxTop) / static_cast<double>(sample.boxRight - sample.boxLeft);
}

// Ascending order with NaN (a box of zero width and height) placed last, so
// that sorting stays well defined.
bool aspectLess(double a, double b) {
    // This test comes first so that two NaN values compare as equal; std::sort needs a strict weak
    // ordering, and a plain a < b breaks it as soon as a NaN takes part.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Initial deformation weights of a new part: dx^2 and dy^2 at 0.1 in single
// precision, the rest 0.
std::vector<double> initialShapeWeights(int count) {
    std::vector<double> weights(static_cast<size_t>(count < 0 ? 0 : count), 0.0);
    // Widening 0.1f keeps its single-precision rounding, so the weight differs slightly from the
    // double 0.1. With count 4 the result is tenth, 0, tenth, 0; a count of 1 or 2 gets the first
    // weight alone.
    const double tenth = static_cast<double>(0.1f);
    if (count > 0) weights[0] = tenth;
    if (count > 2) weights[2] = tenth;
    return weights;
}

}  // namespace

std::vector<std::string> InitOptions::check() const {
    // Gathers the violations in one list, so that a caller can report them together. initModel
    // does not call this and tests views and levels itself.
    OptionCheck c("InitOptions");
    c.require(views >= 1, "views", views, "views >= 1");
    c.require(levels >= 1, "levels", levels, "levels >= 1");
    c.require(cellSize >= 1, "cellSize", cellSize, "cellSize >= 1");
    c.require(hogPlanes >= 1 && hogPlanes <= 32, "hogPlanes", hogPlanes, "1 <= hogPlanes <= 32 (the planes of a map)");
    c.require(shapeCount >= 0, "shapeCount", shapeCount, "shapeCount >= 0");
    c.require(std::isfinite(negativeBias), "negativeBias", negativeBias, "a finite number");
    return c.messages();
}

void initModel(PartModel& model, TrainingSet& trainingSet, const InitOptions& options) {
    readCroppedData(model, options.dataPath, trainingSet);
    std::cout << "Read Cropped Data --- Finished!" << std::endl;

    // Both the count and the list are tested because groupViews works on the smaller of the two;
    // either one at zero would leave nothing to group.
    if (trainingSet.positiveCount <= 0 || trainingSet.positives.empty())
        throw Error("no positive training sample (\"PosSet.txt\" lists none): no object of class \"" +
                        options.className + "\" was found in the training list",
                    1);
    if (options.views < 1)
        throw Error("MaxV is " + std::to_string(options.views) + "; at least 1 view is needed", 1);
    if (options.levels < 1)
        throw Error("MaxL is " + std::to_string(options.levels) + "; at least 1 tree level is needed", 1);

    std::vector<std::vector<int>> views;
    // The grouping must be complete before initRoots runs, since the number of non-empty views
    // decides how many components the model gets.
    groupViews(trainingSet, options.views, views);
    initRoots(model, trainingSet, views, options);

    writeModelFile(model, RootInitFile);
    std::cout << "Init Model (Root) --- Done " << std::endl;

    // The parts are added to the model as the file gives it back, not to the one left in memory,
    // so whatever initParts needs (nodes, root group, octave list) has to survive the round trip.
    readModelFile(model, RootInitFile, options.negativeBias);
    initParts(model, options);

    writeModelFile(model, PartInitFile);
    std::cout << "Init Model (Part) --- Done " << std::endl;
}

// Cuts the sorted aspects into viewCount runs of about equal length and uses the first value of
// each run as its lower threshold. A sample is then placed by its value and not by its rank, so
// equal aspects stay together and the views can differ in size.
void groupViews(const TrainingSet& trainingSet, int viewCount, std::vector<std::vector<int>>& views) {
    const int P = std::min(trainingSet.positiveCount, static_cast<int>(trainingSet.positives.size()));
    const int V = viewCount < 0 ? 0 : viewCount;
    views.assign(static_cast<size_t>(V), std::vector<int>());
    if (P <= 0 || V == 0) return;

    std::vector<double> aspects(static_cast<size_t>(P));
    for (int i = 0; i < P; ++i) aspects[static_cast<size_t>(i)] = boxAspect(trainingSet.positives[static_cast<size_t>(i)]);
    std::vector<double> sorted = aspects;
    std::sort(sorted.begin(), sorted.end(), aspectLess);

    std::vector<double> thresholds(static_cast<size_t>(V));
    // The product is formed in 64 bits so that many samples times many views cannot overflow. For
    // 10 samples and 3 views the thresholds are the sorted values at 0, 3 and 6.
    for (int v = 0; v < V; ++v)
        thresholds[static_cast<size_t>(v)] = sorted[static_cast<size_t>((static_cast<long long>(P) * v) / V)];

    for (int i = 0; i < P; ++i) {
        const double a = aspects[static_cast<size_t>(i)];
        // The last view is the default: it takes aspects that no later threshold exceeds, NaN
        // included, as comparisons with NaN are false. With aspects 0.5, 1, 1, 2, 3 and two views,
        // thresholds[1] is 1, so 0.5 goes to view 0 and the other four to view 1. If all aspects
        // are equal, the lower views stay empty.
        int view = V - 1;
        for (int j = 1; j < V; ++j) {
            if (thresholds[static_cast<size_t>(j)] > a) {
                view = j - 1;
                break;
            }
        }
        views[static_cast<size_t>(view)].push_back(i);
    }
}

// The most frequent aspect of the view, found in log space:
//   bin(a) = 200 + clamp(trunc((ln a + 2) * 200 * 0.25 + 0.5), 0, 200)
// over 601 bins, smoothed by a Gaussian of 10 bins (radius 21, border bins
// repeated); the peak j over bins 200 ... 400 (first maximum, which must be
// above 0) gives exp(j * 4 / 200 - 2).
double viewAspect(const TrainingSet& trainingSet, const std::vector<int>& view) {
    const int bins = 601;
    std::vector<double> histogram(bins, 0.0), smoothed(bins, 0.0);
    for (int i : view) {
        const double c = std::log(boxAspect(trainingSet.positives[static_cast<size_t>(i)]));
        // There are 50 bins per unit of ln a, starting at ln a = -2. A square box gives x = 100.5
        // and bin 300, which the last line turns back into exp(0) = 1; an aspect of 2 gives bin
        // 335 and comes back as about 2.01.
        const double x = (c + 2) * 200 * 0.25 + 0.5;
        int bin;
        // Written as a negated comparison so that NaN, from a box with a negative aspect or with
        // no extent, also lands here. Both limits are tested before the cast because converting
        // NaN or infinity to int is undefined.
        if (!(x >= 0.0))
            bin = 200;  // trunc(x) < 0 gives 200 as well as trunc(x) == 0
        else if (x >= 201.0)
            bin = 400;
        else
            bin = static_cast<int>(x) + 200;
        histogram[static_cast<size_t>(bin)] += 1.0;
    }

    // This gives 21, hence 43 taps. The Gaussian is cut off a little past two standard deviations,
    // so the taps sum to slightly less than 1; that scales all bins alike and does not move the
    // peak.
    const int radius = static_cast<int>(std::ceil(20.000001));
    std::vector<double> taps(static_cast<size_t>(2 * radius + 1));
    const double pi = 3.14159265358979323846;
    const double norm = 10.0 * std::sqrt(2.0 * pi);
    for (int i = -radius; i <= radius; ++i)
        taps[static_cast<size_t>(i + radius)] = std::exp(-static_cast<double>(i * i) / 200.0) / norm;
    CKernel1D<double> kernel;
    kernel.set(radius, taps);
    // Counts sit in bins 200 to 400, and reading those bins back reaches 21 further on either
    // side. The empty margins of 200 bins are wider than that, so the kernel's border handling has
    // no effect on the result.
    kernel.convolve(bins, smoothed.data(), histogram.data());

    double best = 0.0;
    int peak = 0;
    for (int j = 0; j <= 200; ++j) {
        // The strict comparison keeps the lowest aspect among equal peaks. An empty view leaves
        // the peak at 0 and returns exp(-2), about 0.135.
        if (smoothed[static_cast<size_t>(200 + j)] > best) {
            best = smoothed[static_cast<size_t>(200 + j)];
            peak = j;
        }
    }
    return std::exp(static_cast<double>(peak) * 4 / 200 - 2);
}

// The area at index trunc(n * 0.8 + 0.5) of the view's sorted box areas; the
// largest one when that index is past the end (views of one or two).
double viewArea(const TrainingSet& trainingSet, const std::vector<int>& view) {
    if (view.empty()) return 0.0;
    std::vector<double> areas;
    areas.reserve(view.size());
    for (int i : view) {
        const FeaturePyramid& s = trainingSet.positives[static_cast<size_t>(i)];
        // Each side is widened before multiplying, so a large box does not overflow int.
        areas.push_back(static_cast<double>(s.boxRight - s.boxLeft) * static_cast<double>(s.boxBottom - s.boxTop));
    }
    std::sort(areas.begin(), areas.end());
    const int n = static_cast<int>(areas.size());
    // Ten boxes give index 8, the second largest area; five give index 4, the largest. Two give 2,
    // which the next line pulls back to 1.
    int index = static_cast<int>(n * 0.8 + 0.5);
    if (index > n - 1) index = n - 1;
    return areas[static_cast<size_t>(index)];
}

// Turns each non-empty view into a pair of one-node components with zero appearance weights. The
// numbering is dense: if view 1 of three is dropped, view 2 becomes the model's view 1.
void initRoots(PartModel& model, const TrainingSet& trainingSet, const std::vector<std::vector<int>>& views,
               const InitOptions& options) {
    // Holds pointers into views, so that list must stay unchanged until the function returns.
    std::vector<const std::vector<int>*> kept;
    for (size_t v = 0; v < views.size(); ++v) {
        if (views[v].empty())
            warn("view " + std::to_string(v) + " receives no positive sample and is dropped");
        else
            kept.push_back(&views[v]);
    }
    const int V = static_cast<int>(kept.size());
    if (V == 0) throw Error("no positive training sample: the model has no view to initialise", 1);

    const int s = options.cellSize;
    model.componentCount = 2 * V;
    model.rootGroup = 0;
    model.levelCount = 1;
    model.maxOctave = 0;
    model.globalBias = 0.0;
    model.threshold = 0.0;

    // Groups and nodes are emptied before they are sized again, so nothing held by an earlier
    // model remains in them.
    model.groups.clear();
    model.resizeGroups(1);
    model.nodes.clear();
    model.resizeNodes(2 * V);
    model.nodeCount = 2 * V;
    model.levelOctave.assign(1, 0);
    model.componentView.resize(static_cast<size_t>(2 * V));
    // Components 2i and 2i+1 share view i: four components give 0, 0, 1, 1.
    for (int c = 0; c < 2 * V; ++c) model.componentView[static_cast<size_t>(c)] = c / 2;

    NodeGroup& group = model.groups[0];
    group.nodeIds.resize(static_cast<size_t>(2 * V));
    // All roots are listed in this one group, and initParts takes its starting nodes from it.
    for (int c = 0; c < 2 * V; ++c) group.nodeIds[static_cast<size_t>(c)] = c;
    group.scanGroup = 0;

    for (int i = 0; i < V; ++i) {
        ModelNode& root = model.nodes[static_cast<size_t>(2 * i)];
        root.id = 2 * i;
        root.component = 2 * i;
        root.level = 0;
        root.anchorX = 0;
        root.anchorY = 0;
        root.bias = 0.0;
        root.mirrorId = -1;
        root.children.clear();
        root.shapeCount = 0;
        root.shapeWeights.clear();

        const double r = viewAspect(trainingSet, *kept[static_cast<size_t>(i)]);
        double A = viewArea(trainingSet, *kept[static_cast<size_t>(i)]);
        // Comparing the minimum with the already capped area lets the minimum win when the two
        // limits cross. With limits 1000 and 3900, an area of 500 becomes 1000 and 10000 becomes
        // 3900; with a minimum of 5000 the result is 5000 for any area.
        if (options.minDetectSize > std::min(A, static_cast<double>(options.maxDetectSize)))
            A = options.minDetectSize;
        else if (A > options.maxDetectSize)
            A = options.maxDetectSize;

        // With r as height over width, sqrt(A / r) by sqrt(A * r) has area A and aspect r. For A =
        // 3900, r = 2 and 8-pixel cells this gives 6 x 11 cells. The sides are clamped separately,
        // so an extreme view loses its exact aspect: r = 7.39 gives 3 x 21, cut to 3 x 12.
        int w = static_cast<int>(std::sqrt(A / r) / s + 0.5);
        if (w > 16) w = 16;
        if (w < 3) w = 3;
        int h = static_cast<int>(std::sqrt(A * r) / s + 0.5);
        if (h > 12) h = 12;
        if (h < 3) h = 3;

        root.width = w;
        root.height = h;
        root.hogCount = w * h * options.hogPlanes;
        root.hogWeights.assign(static_cast<size_t>(root.hogCount), 0.0);

        ModelNode& mirror = model.nodes[static_cast<size_t>(2 * i + 1)];
        // The copy has to follow the last assignment to root, so that both components start with
        // the same size and weights; only id and component are then replaced.
        mirror = root;
        mirror.id = 2 * i + 1;
        mirror.component = 2 * i + 1;
    }
}

void initParts(PartModel& model, const InitOptions& options) {
    const int levels = options.levels;
    model.levelCount = levels;
    model.maxOctave = 0;
    // Expects the list to hold just the root's entry. Three levels give 0, 1, 1, so cell
    // resolution doubles between root and first parts and stays the same below them.
    for (int l = 1; l < levels; ++l) model.levelOctave.push_back(1);

    int nextId = static_cast<int>(model.nodes.size());
    const std::vector<int> roots = model.groups[static_cast<size_t>(model.rootGroup)].nodeIds;
    for (int id : roots) splitNode(model, id, nextId, options);
    model.resizeNodes(nextId);
    model.nodeCount = nextId;

    // Placing needs the finished tree, and pairing needs the positions and component numbers set
    // here. Components are renumbered by the root's place in the group.
    for (size_t i = 0; i < roots.size(); ++i) placeNodes(model, roots[i], 0, 0, static_cast<int>(i));
    pairMirrorNodes(model);
}

// Splits a leaf into a d x d grid of children one level down (d = 3 below a
// root, 2 below a part), the parent's size doubled once per octave step:
//   rows:    h1 = float(H) / d, p = float(r) * h1 (single precision),
//            top = trunc(p + 0.5), bottom = trunc(h1 + p + 0.5) (double sums);
//   columns: cw = trunc(W / d + 0.5); outer columns laid out from both edges
//            inward, the centre column (odd d) W/2 - hw ... (W+1)/2 + hw with
//            hw = trunc(W * 0.5 / d + 0.5).
// New nodes are numbered depth-first in pre-order from nextId.
void splitNode(PartModel& model, int nodeId, int& nextId, const InitOptions& options) {
    if (!model.nodes[static_cast<size_t>(nodeId)].children.empty()) {
        // The children are copied because the recursive calls can resize model.nodes, which would
        // leave a reference into it dangling. For the same reason the function keeps looking nodes
        // up by index.
        const std::vector<int> children = model.nodes[static_cast<size_t>(nodeId)].children;
        for (int child : children) splitNode(model, child, nextId, options);
        return;
    }
    const int level = model.nodes[static_cast<size_t>(nodeId)].level;
    // Ends the recursion at the deepest level; a model of one level therefore gets no parts.
    if (level + 1 >= model.levelCount) return;

    int W = model.nodes[static_cast<size_t>(nodeId)].width;
    int H = model.nodes[static_cast<size_t>(nodeId)].height;
    for (int o = model.levelOctave[static_cast<size_t>(level)]; o < model.levelOctave[static_cast<size_t>(level + 1)];
         ++o) {
        W *= 2;
        H *= 2;
    }
    const int component = model.nodes[static_cast<size_t>(nodeId)].component;
    const int d = level == 0 ? 3 : 2;
    // For W = 10 and d = 3, cw is 3 and hw is 2, giving columns 0-3, 3-7 and 7-10, a layout
    // symmetric about the middle as pairMirrorNodes requires. For W = 3 and d = 2, cw is 2, and
    // columns 0-2 and 1-3 overlap by one cell.
    const int cw = static_cast<int>(static_cast<double>(W) / d + 0.5);

    for (int j = 0; j < d * d; ++j) {
        const int c = j % d;
        const int r = j / d;

        // Rows share their rounded borders, so they neither overlap nor leave gaps: H = 10 in
        // three rows gives 0-3, 3-7 and 7-10.
        const float h1 = static_cast<float>(H) / static_cast<float>(d);
        const float p = static_cast<float>(r) * h1;
        const int top = static_cast<int>(static_cast<double>(p) + 0.5);
        const int bottom = static_cast<int>(static_cast<double>(h1) + static_cast<double>(p) + 0.5);

        int left, right;
        if (2 * c + 1 < d) {
            left = c * cw;
            right = (c + 1) * cw;
        } else if (2 * c + 1 > d) {
            left = W - (d - c) * cw;
            right = W - (d - c - 1) * cw;
        } else {
            const int hw = static_cast<int>(static_cast<double>(W) * 0.5 / d + 0.5);
            left = W / 2 - hw;
            right = (W + 1) / 2 + hw;
        }

        // Reached when a node is too small for the grid. A node one cell high split in two gives
        // rows 0-1 and 1-1, and the second has no height.
        if (right - left < 1 || bottom - top < 1)
            throw Error("MaxL = " + std::to_string(model.levelCount) + ": the " +
                            std::to_string(model.nodes[static_cast<size_t>(nodeId)].width) + " x " +
                            std::to_string(model.nodes[static_cast<size_t>(nodeId)].height) + " cell node of component " +
                            std::to_string(component) + " cannot be split into the parts of tree level " +
                            std::to_string(level + 1) + " (one would be " + std::to_string(right - left) + " x " +
                            std::to_string(bottom - top) + " cells); lower MaxL",
                        1);
        // The id is taken before the recursion, so a child's descendants directly follow it. With
        // two roots and three levels, the first part is 2, its children are 3 to 6 and the next
        // part is 7.
        const int childId = nextId++;
        if (static_cast<int>(model.nodes.size()) <= childId) model.resizeNodes(childId + 1);
        // This reference is valid until the next resize, so it must not be used after the
        // recursive call below.
        ModelNode& child = model.nodes[static_cast<size_t>(childId)];
        child = ModelNode();
        child.id = childId;
        child.component = component;
        child.level = level + 1;
        child.anchorX = left;
        child.anchorY = top;
        child.width = right - left;
        child.height = bottom - top;
        child.bias = 0.0;
        child.mirrorId = -1;
        child.parentId = -1;
        child.hogCount = child.width * child.height * options.hogPlanes;
        child.hogWeights.assign(static_cast<size_t>(child.hogCount < 0 ? 0 : child.hogCount), 0.0);
        child.shapeCount = options.shapeCount;
        child.shapeWeights = initialShapeWeights(options.shapeCount);

        // Children are appended row by row, left to right, in the order of j.
        model.nodes[static_cast<size_t>(nodeId)].children.push_back(childId);
        splitNode(model, childId, nextId, options);
    }
}

// Turns anchors, which are relative to the parent, into positions within the whole component. The
// parent's position is doubled once per octave step to reach this level's cells, then the anchor
// is added: a parent at 4 and an anchor of 2 give 10 across one step and 6 without one.
void placeNodes(PartModel& model, int nodeId, int parentX, int parentY, int component) {
    ModelNode& node = model.nodes[static_cast<size_t>(nodeId)];
    int px = parentX, py = parentY;
    if (node.level > 0) {
        for (int o = model.levelOctave[static_cast<size_t>(node.level - 1)];
             o < model.levelOctave[static_cast<size_t>(node.level)]; ++o) {
            px *= 2;
            py *= 2;
        }
    }
    node.placeX = px + node.anchorX;
    node.placeY = py + node.anchorY;
    node.placeWidth = node.width;
    node.placeHeight = node.height;
    node.component = component;
    const int x = node.placeX, y = node.placeY;
    const std::vector<int> children = node.children;
    for (int child : children) placeNodes(model, child, x, y, component);
}

// Pairs left-right mirror images within each component and level: with E the
// right edge of the level's nodes, a and b (a in id order, then b in id
// order, both still unpaired, b == a allowed) pair when they have the same
// size and placeY and a.placeX == E - b.placeWidth - b.placeX.
void pairMirrorNodes(PartModel& model) {
    int maxComponent = -1, maxLevel = -1;
    for (auto& node : model.nodes) {
        // The search below takes -1 to mean unpaired, so marks from an earlier run must be wiped
        // first.
        node.mirrorId = -1;
        maxComponent = std::max(maxComponent, node.component);
        maxLevel = std::max(maxLevel, node.level);
    }
    const int C = maxComponent + 1;
    const int N = maxLevel + 1;
    // Ids are grouped by component and level in node order, and later used as indexes into
    // model.nodes, so each node's id must equal its position there.
    std::vector<std::vector<std::vector<int>>> members(static_cast<size_t>(C < 0 ? 0 : C),
                                                       std::vector<std::vector<int>>(static_cast<size_t>(N < 0 ? 0 : N)));
    for (const auto& node : model.nodes)
        if (node.component >= 0 && node.level >= 0)
            members[static_cast<size_t>(node.component)][static_cast<size_t>(node.level)].push_back(node.id);

    for (int e = 0; e < C; ++e) {
        for (int f = 0; f < N; ++f) {
            const std::vector<int>& ids = members[static_cast<size_t>(e)][static_cast<size_t>(f)];
            if (ids.empty()) continue;
            int E = model.nodes[static_cast<size_t>(ids[0])].placeX + model.nodes[static_cast<size_t>(ids[0])].placeWidth;
            for (int id : ids)
                E = std::max(E, model.nodes[static_cast<size_t>(id)].placeX + model.nodes[static_cast<size_t>(id)].placeWidth);
            for (int ia : ids) {
                ModelNode& a = model.nodes[static_cast<size_t>(ia)];
                if (a.mirrorId != -1) continue;
                for (int ib : ids) {
                    ModelNode& b = model.nodes[static_cast<size_t>(ib)];
                    if (b.mirrorId != -1) continue;
                    // With columns 0-4, 4-8 and 8-12, E is 12: the node at 0 pairs with the one at
                    // 8, since 12 - 4 - 8 = 0, and the centre node, since 12 - 4 - 4 = 4, pairs
                    // with itself. A root alone on its level also becomes its own partner.
                    if (b.width == a.width && b.height == a.height && b.placeY == a.placeY &&
                        a.placeX == E - b.placeWidth - b.placeX) {
                        a.mirrorId = b.id;
                        b.mirrorId = a.id;
                    }
                }
            }
        }
    }
}

}  // namespace partdet
