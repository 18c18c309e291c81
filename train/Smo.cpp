#include "train/Smo.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <algorithm>
#include <vector>

#include "core/OptionCheck.h"
#include "core/WorkerPool.h"
#include "train/ChainSum.h"

namespace partdet {

namespace {

constexpr double LargestFloat = 3.4028234663852886e38;

// The dual coefficient of an output in w: C (1 - a) for the correct output,
// -C a otherwise.
inline double weightCoefficient(float c, bool correct, double a) { return correct ? c * (1.0 - a) : c * (-a); }

}  // namespace

std::vector<std::string> SolverOptions::check() const {
    OptionCheck check("SolverOptions");
    check.require(std::isfinite(c), "c", c, "a finite number");
    check.require(std::isfinite(epsilon), "epsilon", epsilon, "a finite number");
    check.require(maxKktIterations >= 1, "maxKktIterations", maxKktIterations, "maxKktIterations >= 1");
    check.require(threads >= 1, "threads", threads, "threads >= 1");
    return check.messages();
}

void rebuildWeights(ExampleStore& store, PartModel& model, const SolverOptions& options) {
    const float c = options.c;
    const float biasNode = store.nodeBias;
    for (InstanceStore& view : store.views) {
        view.viewBias = 0.0;
        std::fill(view.viewHogWeights.begin(), view.viewHogWeights.end(), 0.0);
        std::fill(view.viewShapeWeights.begin(), view.viewShapeWeights.end(), 0.0);
    }
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state < 0 || ex.view < 0) continue;
        InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        double* wh = view.viewHogWeights.data();
        double* ws = view.viewShapeWeights.data();
        const int hl = view.hogLength, sl = view.shapeLength;
        for (size_t k = 0; k < ex.candidates.size(); ++k) {
            const int g = ex.candidates[k];
            const double e = weightCoefficient(c, static_cast<int>(k) == ex.correctIndex, view.alphas[static_cast<size_t>(g)]);
            view.viewBias += biasNode * e;
            // A zero coefficient adds only signed zeros, which leave every
            // sum as it is; skipping it changes no bit.
            if (e == 0.0) continue;
            const double* rh = view.hogRow(g);
            for (int j = 0; j < hl; ++j) wh[j] += e * rh[j];
            const double* rs = view.shapeRow(g);
            for (int j = 0; j < sl; ++j) ws[j] += e * rs[j];
        }
    }
    for (int v = 0; v < model.viewCount; ++v) {
        InstanceStore& view = store.views[static_cast<size_t>(v)];
        const int p = model.viewFirstComponent[static_cast<size_t>(v)];
        const std::vector<int>& hm = model.componentHogMirror[static_cast<size_t>(p)];
        const std::vector<double>& hs = model.componentHogSign[static_cast<size_t>(p)];
        for (size_t k = 0; k < hm.size() && k < view.viewHogWeights.size(); ++k)
            view.mirrorHogWeights[static_cast<size_t>(hm[k])] = view.viewHogWeights[k] * hs[k];
        const std::vector<int>& sm = model.componentShapeMirror[static_cast<size_t>(p)];
        const std::vector<double>& ss = model.componentShapeSign[static_cast<size_t>(p)];
        for (size_t k = 0; k < sm.size() && k < view.viewShapeWeights.size(); ++k)
            view.mirrorShapeWeights[static_cast<size_t>(sm[k])] = view.viewShapeWeights[k] * ss[k];
    }
    for (ModelNode& node : model.nodes) {
        const int v = model.componentView[static_cast<size_t>(node.component)];
        const InstanceStore& view = store.views[static_cast<size_t>(v)];
        const bool primary = node.component == model.viewFirstComponent[static_cast<size_t>(v)];
        node.bias = node.level == 0 ? view.viewBias : 0.0;
        const std::vector<double>& hw = primary ? view.viewHogWeights : view.mirrorHogWeights;
        const std::vector<double>& sw = primary ? view.viewShapeWeights : view.mirrorShapeWeights;
        node.hogWeights.assign(hw.begin() + node.hogOffset, hw.begin() + node.hogOffset + node.hogCount);
        node.shapeWeights.assign(sw.begin() + node.shapeOffset, sw.begin() + node.shapeOffset + node.shapeCount);
    }
    const float cb = c * store.negativeBias;
    double g = 0.0;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state < 0) continue;
        const double a = store.backgroundAlpha[static_cast<size_t>(i)];
        g += ex.correctIndex == -1 ? cb * (1.0 - a) : cb * (-a);
    }
    model.globalBias = g;
}

void recomputeScores(ExampleStore& store, const PartModel& model, const SolverOptions& options, std::ostream* report) {
    (void)model;
    const float c = options.c;
    // Non-zero coefficients per view, in slot order. Zero coefficients add
    // only signed zeros to a sum that starts at +0, so leaving them out
    // gives the same sums bit for bit.
    std::vector<std::vector<double>> beta(store.views.size());
    for (size_t v = 0; v < store.views.size(); ++v) beta[v].assign(static_cast<size_t>(store.views[v].capacity), 0.0);
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state < 0 || ex.view < 0) continue;
        const InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        for (size_t k = 0; k < ex.candidates.size(); ++k) {
            const int g = ex.candidates[k];
            beta[static_cast<size_t>(ex.view)][static_cast<size_t>(g)] =
                weightCoefficient(c, static_cast<int>(k) == ex.correctIndex, view.slots[static_cast<size_t>(g)].alpha);
        }
    }
    std::vector<std::vector<int>> nonZero(store.views.size());
    for (size_t v = 0; v < store.views.size(); ++v) {
        const int used = store.views[v].usedCount;
        for (int m = 0; m < used; ++m)
            if (beta[v][static_cast<size_t>(m)] != 0.0) nonZero[v].push_back(m);
    }
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state < 0 || ex.view < 0) continue;
        InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        const std::vector<double>& b = beta[static_cast<size_t>(ex.view)];
        const std::vector<int>& nz = nonZero[static_cast<size_t>(ex.view)];
        for (int g : ex.candidates) {
            const double* kr = view.kernelRow(g);
            double sum = 0.0;
            for (int m : nz) sum += b[static_cast<size_t>(m)] * kr[m];
            PlacementRecord& rec = view.slots[static_cast<size_t>(g)];
            if (report && std::fabs(rec.score - sum) > 0.01) {
                const double drift = view.scores[static_cast<size_t>(g)] - (sum + rec.loss);
                std::cout << std::fixed << std::setprecision(6) << std::setw(10) << rec.score << " - " << std::setw(10)
                          << sum << " - " << std::setw(10) << drift << std::endl;
                *report << std::fixed << std::setprecision(6) << std::setw(10) << rec.score << " - "
                         << std::setw(10) << sum << " - " << std::setw(10) << drift << '\n';
            }
            rec.score = sum;
            rec.totalScore = sum + rec.loss;
            view.scores[static_cast<size_t>(g)] = rec.totalScore;
        }
    }
    const float bc = store.negativeBias * c;
    double bg = 0.0;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state < 0) continue;
        const double a = store.backgroundAlpha[static_cast<size_t>(i)];
        const double x = ex.correctIndex == -1 ? 1.0 - a : -a;
        bg += bc * x * store.negativeBias;
    }
    store.backgroundTemplate.score = bg;
}

namespace {

// The candidate lists of the examples in one contiguous block, for the
// working-pair scans of one solver run (the lists do not change during a
// run; the scores and dual variables they index do).
struct PairScan {
    std::vector<int> view;             // per example; -1: no view (background only)
    std::vector<unsigned char> active;  // state >= 0
    std::vector<int> begin;            // per example, into slots; begin[i + 1] ends it
    std::vector<int> slots;
};

PairScan makePairScan(const ExampleStore& store) {
    PairScan scan;
    const int n = store.exampleCount;
    scan.view.resize(static_cast<size_t>(n));
    scan.active.resize(static_cast<size_t>(n));
    scan.begin.resize(static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        scan.begin[static_cast<size_t>(i)] = static_cast<int>(scan.slots.size());
        scan.view[static_cast<size_t>(i)] = ex.view;
        scan.active[static_cast<size_t>(i)] = ex.state >= 0 ? 1 : 0;
        if (ex.state >= 0 && ex.view >= 0) scan.slots.insert(scan.slots.end(), ex.candidates.begin(), ex.candidates.end());
    }
    scan.begin[static_cast<size_t>(n)] = static_cast<int>(scan.slots.size());
    return scan;
}

// Best pair of examples [from, to) by the working-pair rule of Smo.h: the
// first example whose hi - lo is the largest above PairTolerance.
struct PairCandidate {
    double gap;
    int example, loSlot, hiSlot;
};

PairCandidate scanPairs(const ExampleStore& store, const PairScan& scan, int from, int to) {
    PairCandidate best{PairTolerance, -1, -1, -1};
    const double bgScore = store.backgroundTemplate.score;
    const double* bgLoss = store.backgroundLoss.data();
    const double* bgAlpha = store.backgroundAlpha.data();
    const int* slots = scan.slots.data();
    for (int i = from; i < to; ++i) {
        if (!scan.active[static_cast<size_t>(i)]) continue;
        const double bg = bgLoss[i] + bgScore;
        double hi = bg;
        int hiSlot = -1;
        double lo = bgAlpha[i] > 0.0 ? bg : LargestFloat;
        int loSlot = -1;
        const int v = scan.view[static_cast<size_t>(i)];
        if (v >= 0) {
            const InstanceStore& view = store.views[static_cast<size_t>(v)];
            const double* scores = view.scores.data();
            const double* alphas = view.alphas.data();
            for (int n = scan.begin[static_cast<size_t>(i)], e = scan.begin[static_cast<size_t>(i) + 1]; n < e; ++n) {
                const int g = slots[n];
                const double s = scores[g];
                if (s > hi) {
                    hi = s;
                    hiSlot = g;
                } else if (s < lo && alphas[g] > 0.0) {
                    lo = s;
                    loSlot = g;
                }
            }
        }
        if (hi - lo > best.gap) best = PairCandidate{hi - lo, i, loSlot, hiSlot};
    }
    return best;
}

// Examples per piece of a parallel scan, and the store size from which the
// scan is shared among threads. A scan costs a few nanoseconds per example
// and there is one per solver step, while waking the pool's workers for a
// step costs tens of microseconds (more on a busy machine): below this size
// the calling thread scans alone.
constexpr int PairScanPiece = 4096;
constexpr int ParallelPairScan = 8 * PairScanPiece;

// The working pair over the flat lists. Large stores are cut into pieces of
// consecutive examples scanned side by side; the pieces' winners are then
// taken in example order, a later one only when its gap is strictly larger,
// which is the sequential rule: the first example of the largest gap.
WorkingPair selectWorkingPairFast(const ExampleStore& store, const PairScan& scan, int threads, int piece,
                                  int parallelFrom, std::vector<PairCandidate>& pieces) {
    const int n = store.exampleCount;
    PairCandidate best{PairTolerance, -1, -1, -1};
    if (threads <= 1 || n < parallelFrom || n <= piece) {
        best = scanPairs(store, scan, 0, n);
    } else {
        const int count = (n + piece - 1) / piece;
        pieces.resize(static_cast<size_t>(count));
        sharedWorkerPool().run(count, threads, [&](int k, int) {
            pieces[static_cast<size_t>(k)] = scanPairs(store, scan, k * piece, std::min(n, (k + 1) * piece));
        });
        for (const PairCandidate& p : pieces)
            if (p.example >= 0 && p.gap > best.gap) best = p;
    }
    WorkingPair result;
    if (best.example < 0) return result;
    const int v = scan.view[static_cast<size_t>(best.example)];
    result.example = best.example;
    result.low = OutputRef{best.loSlot < 0 ? -1 : v, best.loSlot};
    result.high = OutputRef{best.hiSlot < 0 ? -1 : v, best.hiSlot};
    return result;
}

}  // namespace

WorkingPair selectWorkingPairFlat(const ExampleStore& store, int threads, int piece) {
    std::vector<PairCandidate> pieces;
    return selectWorkingPairFast(store, makePairScan(store), threads, std::max(piece, 1), 0, pieces);
}

namespace {

inline double outputScore(const ExampleStore& store, int example, const OutputRef& o) {
    if (o.background()) return store.backgroundLoss[static_cast<size_t>(example)] + store.backgroundTemplate.score;
    return store.views[static_cast<size_t>(o.view)].scores[static_cast<size_t>(o.slot)];
}

inline double& outputAlpha(ExampleStore& store, int example, const OutputRef& o) {
    if (o.background()) return store.backgroundAlpha[static_cast<size_t>(example)];
    return store.views[static_cast<size_t>(o.view)].alphas[static_cast<size_t>(o.slot)];
}

}  // namespace

double takeStep(ExampleStore& store, int example, const OutputRef& low, const OutputRef& high, double eta,
                const SolverOptions& options) {
    const float c = options.c;
    const double s1 = outputScore(store, example, low);
    const double s2 = outputScore(store, example, high);
    double& a1 = outputAlpha(store, example, low);
    double& a2 = outputAlpha(store, example, high);
    const double h = (s1 - s2) / (c * eta);
    const double m = h > a2 ? a2 : h;
    const double t = -a1 > m ? -a1 : m;
    a1 = a1 + t;
    a2 = a2 - t;
    return c * t;
}

void updateScores(ExampleStore& store, const OutputRef& low, const OutputRef& high, double d) {
    const float bn = store.negativeBias;
    if (low.background() && high.background()) return;
    if (low.background()) {
        store.backgroundTemplate.score -= bn * d * bn;
        InstanceStore& view = store.views[static_cast<size_t>(high.view)];
        const double* kh = view.kernelRow(high.slot);
        double* s = view.scores.data();
        const int n = view.usedCount;
        for (int i = 0; i < n; ++i) s[i] += d * kh[i];
        return;
    }
    if (high.background()) {
        store.backgroundTemplate.score += bn * d * bn;
        InstanceStore& view = store.views[static_cast<size_t>(low.view)];
        const double* kl = view.kernelRow(low.slot);
        double* s = view.scores.data();
        const int n = view.usedCount;
        for (int i = 0; i < n; ++i) s[i] -= d * kl[i];
        return;
    }
    InstanceStore& view = store.views[static_cast<size_t>(high.view)];
    const double* kh = view.kernelRow(high.slot);
    const double* kl = view.kernelRow(low.slot);
    double* s = view.scores.data();
    const int n = view.usedCount;
    for (int i = 0; i < n; ++i) s[i] += d * (kh[i] - kl[i]);
}

namespace {

struct FlatOutput {
    int view;  // -1 background
    int slot;
    int correctView;  // the example's correct output
    int correctSlot;
    double alpha;
    double loss;
};

}  // namespace

namespace {

// The outputs of the store with a non-zero dual variable, in example order
// (background first, then candidates in order).
// Outputs with a zero dual variable contribute only signed zeros to a sum
// that starts at +0 and so are left out without changing the result.
std::vector<FlatOutput> nonZeroOutputs(const ExampleStore& store) {
    std::vector<FlatOutput> outs;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.state < 0) continue;
        int cv = -1, cs = -1;
        if (ex.correctIndex >= 0 && ex.correctIndex < static_cast<int>(ex.candidates.size())) {
            cv = ex.view;
            cs = ex.candidates[static_cast<size_t>(ex.correctIndex)];
        }
        const double ba = store.backgroundAlpha[static_cast<size_t>(i)];
        if (ba != 0.0) outs.push_back({-1, -1, cv, cs, ba, store.backgroundLoss[static_cast<size_t>(i)]});
        if (ex.view < 0) continue;
        const InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        for (int g : ex.candidates) {
            const double a = view.alphas[static_cast<size_t>(g)];
            if (a != 0.0) outs.push_back({ex.view, g, cv, cs, a, view.slots[static_cast<size_t>(g)].loss});
        }
    }
    return outs;
}

// The background output of an example whose correct output is the
// background (a negative) has phi(y) - phi(y*) = 0: every quadratic term
// in its row, and in its column, is exactly a signed zero. (Its four
// kernel values are 0 or Bias_Neg^2, so the four-term sum cancels
// exactly.) A sum that starts at +0 never becomes -0 under additions,
// and adding a signed zero to any other value leaves it unchanged, so
// those terms are left out without changing a bit of the result; the
// linear term of every output is still added in its place.
bool settled(const FlatOutput& y) { return y.slot < 0 && y.correctSlot < 0; }

}  // namespace

double dualObjectiveReference(const ExampleStore& store, const SolverOptions& options) {
    const float cf = options.c * 0.5f;
    const double bgK = static_cast<float>(store.negativeBias * store.negativeBias);
    const std::vector<FlatOutput> outs = nonZeroOutputs(store);
    auto kernel = [&](int va, int sa, int vb, int sb) -> double {
        if (sa < 0 && sb < 0) return bgK;
        if (sa < 0 || sb < 0 || va != vb) return 0.0;
        return store.views[static_cast<size_t>(va)].kernelRow(sa)[sb];
    };
    // The quadratic term of output pair (y, z), exactly as summed below.
    auto term = [&](const FlatOutput& y, const FlatOutput& z) {
        const double k = kernel(y.view, y.slot, z.view, z.slot) +
                         kernel(y.correctView, y.correctSlot, z.correctView, z.correctSlot) -
                         kernel(y.correctView, y.correctSlot, z.view, z.slot) -
                         kernel(y.view, y.slot, z.correctView, z.correctSlot);
        return -k * y.alpha * z.alpha * cf;
    };
    // Terms of settled outputs are left out (see settled()).
    std::vector<FlatOutput> live;
    for (const FlatOutput& y : outs)
        if (!settled(y)) live.push_back(y);
    double d = 0.0;
    for (const FlatOutput& y : outs) {
        d += y.alpha * y.loss;
        if (settled(y)) continue;
        for (const FlatOutput& z : live) d += term(y, z);
    }
    return d;
}

namespace {

// The live outputs (the columns of the quadratic terms) in arrays: per
// column its dual variable, the view of its own output and of its example's
// correct output (-1 for the background), their slots (0 for the
// background, whose entry is read but never used: every view has the same
// capacity, so any slot can be read from any view's kernel row), and bgK
// where the own (correct) output is the background, else 0.
struct LiveColumns {
    size_t m = 0;
    std::vector<double> alpha, ownBackground, correctBackground;
    std::vector<int> ownView, ownSlot, correctView, correctSlot;
};

LiveColumns liveColumns(const std::vector<FlatOutput>& outs, double bgK) {
    LiveColumns c;
    for (const FlatOutput& z : outs) {
        if (settled(z)) continue;
        ++c.m;
        c.alpha.push_back(z.alpha);
        c.ownBackground.push_back(z.slot < 0 ? bgK : 0.0);
        c.correctBackground.push_back(z.correctSlot < 0 ? bgK : 0.0);
        c.ownView.push_back(z.slot < 0 ? -1 : z.view);
        c.ownSlot.push_back(std::max(z.slot, 0));
        c.correctView.push_back(z.correctSlot < 0 ? -1 : z.correctView);
        c.correctSlot.push_back(std::max(z.correctSlot, 0));
    }
    return c;
}

// Calls add(term) for the quadratic terms of row y against every live
// column z, in column order, each as the plain sum has it:
//   -(((K(y, z) + K(y*, z*)) - K(y*, z)) - K(y, z*)) * a(y) * a(z) * (C/2),
// K being bgK between two backgrounds, 0 between a background and a
// placement or across views, the kernel row's entry otherwise. Both kernel
// entries are read and one is kept, so the loop has no branch per column.
// `zeros` is a row of zeros as long as the views' capacity, read in place of
// the kernel row of a background output.
template <typename Add>
inline void forEachTerm(const ExampleStore& store, const LiveColumns& c, const FlatOutput& y, double cf,
                        const double* zeros, Add&& add) {
    const bool yBackground = y.slot < 0, cBackground = y.correctSlot < 0;
    const int vy = yBackground ? -2 : y.view, vc = cBackground ? -2 : y.correctView;
    const double* rowY = yBackground ? zeros : store.views[static_cast<size_t>(y.view)].kernelRow(y.slot);
    const double* rowC = cBackground ? zeros : store.views[static_cast<size_t>(y.correctView)].kernelRow(y.correctSlot);
    const double a = y.alpha;
    const double* za = c.alpha.data();
    const double* ownBg = c.ownBackground.data();
    const double* corBg = c.correctBackground.data();
    const int* ov = c.ownView.data();
    const int* os = c.ownSlot.data();
    const int* cv = c.correctView.data();
    const int* cs = c.correctSlot.data();
    const size_t m = c.m;
    // The same selects as the general loop at the end, with the kernel reads
    // that a kind of row never keeps left out: a placement whose correct
    // output is the background (a mined negative) reads only its own row, a
    // background whose correct output is a placement only that placement's
    // row.
    if (cBackground && !yBackground) {
        for (size_t q = 0; q < m; ++q) {
            const double k1 = ov[q] == vy ? rowY[os[q]] : 0.0;
            const double k4 = cv[q] == vy ? rowY[cs[q]] : 0.0;
            const double k = k1 + corBg[q] - ownBg[q] - k4;
            add(-k * a * za[q] * cf);
        }
        return;
    }
    if (yBackground && !cBackground) {
        for (size_t q = 0; q < m; ++q) {
            const double k2 = cv[q] == vc ? rowC[cs[q]] : 0.0;
            const double k3 = ov[q] == vc ? rowC[os[q]] : 0.0;
            const double k = ownBg[q] + k2 - k3 - corBg[q];
            add(-k * a * za[q] * cf);
        }
        return;
    }
    if (!yBackground && rowY == rowC) {
        // The correct output itself (a positive's placement): both rows are
        // one, so the third and fourth reads repeat the first two.
        for (size_t q = 0; q < m; ++q) {
            const double r1 = rowY[os[q]], r2 = rowY[cs[q]];
            const double k1 = ov[q] == vy ? r1 : 0.0;
            const double k2 = cv[q] == vc ? r2 : 0.0;
            const double k3 = ov[q] == vc ? r1 : 0.0;
            const double k4 = cv[q] == vy ? r2 : 0.0;
            const double k = k1 + k2 - k3 - k4;
            add(-k * a * za[q] * cf);
        }
        return;
    }
    for (size_t q = 0; q < m; ++q) {
        const double r1 = rowY[os[q]], r2 = rowC[cs[q]], r3 = rowC[os[q]], r4 = rowY[cs[q]];
        const double k1 = yBackground ? ownBg[q] : (ov[q] == vy ? r1 : 0.0);
        const double k2 = cBackground ? corBg[q] : (cv[q] == vc ? r2 : 0.0);
        const double k3 = cBackground ? ownBg[q] : (ov[q] == vc ? r3 : 0.0);
        const double k4 = yBackground ? corBg[q] : (cv[q] == vy ? r4 : 0.0);
        const double k = k1 + k2 - k3 - k4;
        add(-k * a * za[q] * cf);
    }
}

}  // namespace

// D(alpha) summed in the order of dualObjectiveReference: per output y in
// example order, d += a(y) Delta(y), then d += term(y, z) for every live z in
// order. Only the way each term is found differs (forEachTerm).
double dualObjective(const ExampleStore& store, const SolverOptions& options) {
    const float cf = options.c * 0.5f;
    const double bgK = static_cast<float>(store.negativeBias * store.negativeBias);
    // The branch-free loop reads a slot of one view from another view's
    // kernel row, which needs one capacity for all views (as every store is
    // built); anything else takes the plain loop.
    for (const InstanceStore& v : store.views)
        if (v.capacity != store.views.front().capacity) return dualObjectiveReference(store, options);
    const std::vector<FlatOutput> outs = nonZeroOutputs(store);
    const LiveColumns live = liveColumns(outs, bgK);
    int rowLength = 1;
    for (const InstanceStore& v : store.views) rowLength = std::max(rowLength, v.capacity);
    const std::vector<double> zeros(static_cast<size_t>(rowLength), 0.0);
    const size_t n = outs.size();
    const size_t m = live.m;
    // Each row's terms go into a buffer, a(y) Delta(y) first, and are added
    // to d by chainSum, which gives the plain loop's sum bit for bit.
    const size_t stride = m + 1;
    double d = 0.0;
    if (m * m < (1u << 20)) {
        std::vector<double> row(stride);
        for (const FlatOutput& y : outs) {
            row[0] = y.alpha * y.loss;
            double* t = row.data() + 1;
            if (!settled(y)) forEachTerm(store, live, y, cf, zeros.data(), [&t](double v) { *t++ = v; });
            d = chainSum(d, row.data(), settled(y) ? 1 : stride);
        }
        return d;
    }
    // Large stores: the terms are computed by the shared worker pool, block
    // of rows by block, into one of two buffers, while one task adds up the
    // previous round's buffer in the order above, so the sum is the same bit
    // for bit whatever the thread count. A pool that runs the tasks one after
    // the other (one thread, or a call from inside another parallel loop)
    // adds the previous round first and then computes the next: same sum.
    const int threads = options.threads;
    const size_t rowsPerBlock = std::max<size_t>(1, (size_t{1} << 16) / m);
    const size_t blocks = (n + rowsPerBlock - 1) / rowsPerBlock;
    const size_t perRound = static_cast<size_t>(std::max(1, 2 * threads));
    const size_t blockSize = rowsPerBlock * stride;
    std::vector<double> buffers[2] = {std::vector<double>(perRound * blockSize),
                                      std::vector<double>(perRound * blockSize)};
    auto computeBlock = [&](size_t b, double* t) {
        const size_t r0 = b * rowsPerBlock, r1 = std::min(n, r0 + rowsPerBlock);
        for (size_t r = r0; r < r1; ++r) {
            const FlatOutput& y = outs[r];
            double* row = t + (r - r0) * stride;
            *row++ = y.alpha * y.loss;
            if (settled(y)) continue;
            forEachTerm(store, live, y, cf, zeros.data(), [&row](double v) { *row++ = v; });
        }
    };
    auto addBlock = [&](size_t b, const double* t) {
        const size_t r0 = b * rowsPerBlock, r1 = std::min(n, r0 + rowsPerBlock);
        for (size_t r = r0; r < r1; ++r) d = chainSum(d, t + (r - r0) * stride, settled(outs[r]) ? 1 : stride);
    };
    const size_t rounds = (blocks + perRound - 1) / perRound;
    WorkerPool& pool = sharedWorkerPool();
    // Round k computes blocks [k * perRound, ...) into buffers[k % 2] and adds
    // up round k - 1; the extra round at the end only adds.
    for (size_t k = 0; k <= rounds; ++k) {
        const size_t first = k * perRound;
        const size_t count = k < rounds ? std::min(perRound, blocks - first) : 0;
        double* into = buffers[k % 2].data();
        const double* from = buffers[(k + 1) % 2].data();
        const size_t previous = k > 0 ? (k - 1) * perRound : 0;
        const size_t previousCount = k > 0 ? std::min(perRound, blocks - previous) : 0;
        pool.run(static_cast<int>(count + 1), threads, [&](int i, int) {
            if (i == 0) {
                for (size_t b = 0; b < previousCount; ++b) addBlock(previous + b, from + b * blockSize);
                return;
            }
            const size_t b = static_cast<size_t>(i - 1);
            computeBlock(first + b, into + b * blockSize);
        });
    }
    return d;
}

void solveDual(ExampleStore& store, PartModel& model, const SolverOptions& options, std::ostream& log) {
    const double epsilon = options.epsilon;
    const int kkt = options.maxKktIterations >= 1 ? options.maxKktIterations : 1;
    const double bgK = static_cast<float>(store.negativeBias * store.negativeBias);
    double dPrev = dualObjective(store, options);
    recomputeScores(store, model, options, &log);
    const PairScan scan = makePairScan(store);
    const int threads = options.threads;
    std::vector<PairCandidate> pieces;
    WorkingPair sel = selectWorkingPairFast(store, scan, threads, PairScanPiece, ParallelPairScan, pieces);
    long long steps = 0;
    while (sel.example >= 0) {
        auto selfKernel = [&](const OutputRef& o) {
            if (o.background()) return bgK;
            return store.views[static_cast<size_t>(o.view)].kernelRow(o.slot)[o.slot];
        };
        const double kLow = selfKernel(sel.low);
        const double kHigh = selfKernel(sel.high);
        double kBoth = 0.0;
        if (sel.low.view == sel.high.view)
            kBoth = sel.low.view == -1 ? bgK
                                       : store.views[static_cast<size_t>(sel.low.view)].kernelRow(sel.low.slot)[sel.high.slot];
        const double eta = kLow + kHigh - 2 * kBoth;
        const double d = takeStep(store, sel.example, sel.low, sel.high, eta, options);
        updateScores(store, sel.low, sel.high, d);
        sel = selectWorkingPairFast(store, scan, threads, PairScanPiece, ParallelPairScan, pieces);
        ++steps;
        if (steps % kkt == 0) {
            const double dNow = dualObjective(store, options);
            log << std::setw(8) << sel.example << std::setw(8) << steps << std::fixed << std::setprecision(3)
                     << std::setw(12) << dNow << std::setw(12) << dPrev << '\n';
            if (std::fabs(dNow - dPrev) < epsilon) break;
            dPrev = dNow;
        }
    }
    store.backgroundTemplate.totalScore = store.backgroundTemplate.score + store.backgroundTemplate.loss;
    for (int i = 0; i < store.exampleCount; ++i) {
        const TrainingExample& ex = store.examples[static_cast<size_t>(i)];
        if (ex.view < 0) continue;
        InstanceStore& view = store.views[static_cast<size_t>(ex.view)];
        for (int g : ex.candidates) {
            PlacementRecord& rec = view.slots[static_cast<size_t>(g)];
            rec.alpha = view.alphas[static_cast<size_t>(g)];
            rec.totalScore = view.scores[static_cast<size_t>(g)];
            rec.score = view.scores[static_cast<size_t>(g)] - rec.loss;
        }
    }
    rebuildWeights(store, model, options);
}

}  // namespace partdet
