#pragma once
// SMO solver of the latent SVM dual over the example store.
//
// Notation: for example i, y*(i) is its correct output; alpha(y), Delta(y)
// and phi(y) are an output's dual variable, loss and feature vector, K the
// dot product of feature vectors (the view kernels, negativeBias^2 between
// two background outputs, 0 otherwise; the bias values are the store's).
// C = SolverOptions::c.
//
// Problem: maximise
//   D(alpha) = sum_{i,y} alpha(y) Delta(y)
//            - (C/2) || sum_{i,y} alpha(y) (phi(y) - phi(y*(i))) ||^2
// subject to alpha >= 0 and, per example, sum_y alpha(y) = 1.
// Weights: w = C sum_{i,y} (delta(y = y*(i)) - alpha(y)) phi(y).
// Loss-augmented score: s(y) = Delta(y) + w . phi(y); a placement's s is in
// its view's `scores`, a background's is backgroundLoss[i] plus the shared
// background score negativeBias * globalBias held in backgroundTemplate.score.
//
// Working pair (selectWorkingPairFlat, the solver's scan): per example,
// hi = the largest s over its outputs (background first, then candidates in
// order; only a strictly larger score replaces hi, and a candidate that
// raises hi is not considered as a low output in the same step), lo = the
// smallest s among outputs with alpha > 0 (background when its alpha > 0,
// else FLT_MAX to start). The example with the largest hi - lo above
// PairTolerance wins; ties keep the first example.
//
// Step (takeStep): eta = K(low,low) + K(high,high) - 2 K(low,high);
// h = (s_low - s_high) / (C eta) <= 0; t = max(-a_low, min(h, a_high));
// a_low += t, a_high -= t. eta 0 gives h = -inf, so the whole a_low moves.
// The scores then move by C t (K(high, .) - K(low, .)) (updateScores).

#include <cstdio>
#include <iosfwd>
#include <string>
#include <vector>

#include "model/PartModel.h"
#include "train/ExampleStore.h"

namespace partdet {

// Smallest gap hi - lo of a working pair: below it every example counts as
// solved.
constexpr float PairTolerance = 1e-5f;

// How the dual is solved. The defaults are the values of the example
// configuration.
struct SolverOptions {
    float c = 0.01f;              // weight of the loss against the margin (SVM_C)
    double epsilon = 0.01;        // stop when D moves by less than this between checks (SMO_epsilon)
    int maxKktIterations = 1000;  // steps between two checks of D (Max_KKT_Iter; below 1 counts as 1)
    int threads = 1;              // threads the pair scans and the objective of large stores may use

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// One output of an example: (view, slot), or (-1, -1) for the background.
struct OutputRef {
    int view = -1;
    int slot = -1;
    bool background() const { return slot < 0; }
};

struct WorkingPair {
    int example = -1;  // -1: nothing selected
    OutputRef low;
    OutputRef high;
};

// w from the dual variables, written into the view weights, the mirror
// weights, every node's hogWeights/shapeWeights/bias and globalBias.
void rebuildWeights(ExampleStore& store, PartModel& model, const SolverOptions& options);
// Every stored placement's score from the records' alphas through the
// kernels, and the background score. With a `report` stream, a placement
// whose record score differs from the recomputed one by more than 0.01 gets
// the consistency line on the console and in that stream (the training log).
void recomputeScores(ExampleStore& store, const PartModel& model, const SolverOptions& options,
                     std::ostream* report);
// The working pair over the candidate lists gathered into one block (as
// the solver does once per run), with up to `threads` threads of the shared
// pool: pieces of `piece` consecutive examples are scanned side by side and
// their winners taken in example order, a later one only when its gap is
// strictly larger, so the result is the one of a single scan whatever the
// threads and pieces. (The solver shares the scan only for stores of tens
// of thousands of examples.)
WorkingPair selectWorkingPairFlat(const ExampleStore& store, int threads, int piece);
double takeStep(ExampleStore& store, int example, const OutputRef& low, const OutputRef& high, double eta,
                const SolverOptions& options);
void updateScores(ExampleStore& store, const OutputRef& low, const OutputRef& high, double d);
// D(alpha) as above, summed in a fixed order: per output y with a non-zero
// dual variable, in example order (background first, then candidates),
// d += alpha(y) Delta(y), then d += -(K(y,z) + K(y*,z*) - K(y*,z) - K(y,z*))
// alpha(y) alpha(z) (C/2) over every such output z in the same order, the
// terms of a negative's background output (exact signed zeros) left out.
// The terms are found from gathered kernel rows and, for large stores, on the
// shared pool with up to options.threads threads; the sum is the same bit for bit as dualObjectiveReference's
// plain loop, whatever the thread count.
double dualObjective(const ExampleStore& store, const SolverOptions& options);
// The plain loop of the same sum, term by term (the reference of the tests
// and benchmarks).
double dualObjectiveReference(const ExampleStore& store, const SolverOptions& options);
// SMO steps on the working pair until no pair is left or, checked every
// maxKktIterations steps, D has moved by less than options.epsilon (a check
// line per check goes to `log`, the training log); then the records take
// their alphas and scores and the weights are rebuilt.
void solveDual(ExampleStore& store, PartModel& model, const SolverOptions& options, std::ostream& log);

}  // namespace partdet
