#pragma once
// The example store of latent SVM training.
//
// An example is one positive sample or one root location of a negative
// picture. Its outputs are the background output (no object) and the
// placements listed in `candidates`, each stored in one slot of its view's
// InstanceStore. Exactly one output is correct: candidates[correctIndex] for
// a positive, the background (correctIndex -1) for a negative. The dual
// variables of one example (backgroundAlpha plus the alphas of its slots) are
// non-negative and sum to 1.
//
// Feature vector of an output, in blocks: per view v, H_v appearance
// features, one bias feature (value nodeBias) and S_v deformation features;
// plus one global-bias feature (value negativeBias); both values are the
// store's own (Bias_Node and Bias_Neg of the run). A placement uses only the
// block of its view, always in the layout of the view's primary component
// (placements of the mirror component are flipped through the component's
// mirror tables when stored); the background output uses only the global
// bias. So kernel entries are ordinary dot products within one view, and 0
// across views or between a placement and a background output.
//
// Storage laws
// - Every slot listed by some example is below usedCount of its view and has
//   inUse 1; no slot is both listed and free.
// - Kernel entries between slots below usedCount are defined (0 towards slots
//   that were free when the row was computed).
// - hogRows, shapeRows and kernel are allocated once, lazily zero pages, and
//   never move or grow during training; slots are recycled via freeSlots.

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "detect/Workspace.h"
#include "model/PartModel.h"

namespace partdet {

// Examples the store of a training run holds.
constexpr int ExampleStoreSize = 50000;

struct TrainingExample {
    std::vector<int> candidates;  // slots in the view's InstanceStore, in insertion order
    int correctIndex = 0;         // position in candidates of the correct output; -1: background
    int label = 0;                // 1 positive, -1 negative, 0 unused
    int imageIndex = -1;
    int component = -1;
    int view = -1;
    int level = -1, x = -1, y = -1;
    int state = -1;  // 1 in use, -1 unused (or a positive left out for this iteration)
};

// A block of doubles obtained with calloc: zero-filled without touching the
// pages up front, so unused capacity costs address space only.
class DoubleBlock {
public:
    DoubleBlock() = default;
    // Throws std::bad_alloc when the block cannot be had.
    void allocate(std::size_t count);
    void release() { data_.reset(); size_ = 0; }
    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(double* p) const { std::free(p); }
    };
    std::unique_ptr<double, Free> data_;
    std::size_t size_ = 0;
};

struct InstanceStore {
    int capacity = 0;     // MaxViewInstCnt
    int hogLength = 0;    // H_v
    int shapeLength = 0;  // S_v
    std::vector<PlacementRecord> slots;  // stored placements (no feature arrays)
    std::vector<double> scores;          // totalScore per slot, current during a solver run
    std::vector<double> alphas;          // dual variable per slot, current during a solver run
    std::vector<int> inUse;
    std::deque<int> freeSlots;  // released slots below usedCount; taken at the front
    int usedCount = 0;
    DoubleBlock hogRows;    // capacity x hogLength, row s = slot s, primary layout
    DoubleBlock shapeRows;  // capacity x shapeLength
    DoubleBlock kernel;     // capacity x capacity
    std::vector<double> viewHogWeights, viewShapeWeights;
    std::vector<double> mirrorHogWeights, mirrorShapeWeights;
    double viewBias = 0.0;

    double* hogRow(int s) { return hogRows.data() + static_cast<std::size_t>(s) * hogLength; }
    const double* hogRow(int s) const { return hogRows.data() + static_cast<std::size_t>(s) * hogLength; }
    double* shapeRow(int s) { return shapeRows.data() + static_cast<std::size_t>(s) * shapeLength; }
    const double* shapeRow(int s) const {
        return shapeRows.data() + static_cast<std::size_t>(s) * shapeLength;
    }
    double* kernelRow(int s) { return kernel.data() + static_cast<std::size_t>(s) * capacity; }
    const double* kernelRow(int s) const { return kernel.data() + static_cast<std::size_t>(s) * capacity; }
    bool full() const { return usedCount >= capacity && freeSlots.empty(); }
};

// Everything training keeps between scans: the examples, the per-view
// instance stores, the background template, the buffer of mined placements
// and the detector workspace of the model.
struct ExampleStore {
    std::vector<TrainingExample> examples;  // capacity entries; the first exampleCount in use
    int exampleCount = 0;
    std::vector<double> backgroundAlpha;
    std::vector<double> backgroundLoss;
    PlacementRecord backgroundTemplate;  // its score is the shared background score
    std::vector<PlacementRecord> candidateBuffer;
    std::vector<double> candidateHog, candidateShape;  // feature storage of candidateBuffer
    int candidateHogStride = 0, candidateShapeStride = 0;
    std::vector<InstanceStore> views;
    DetectorWorkspace workspace;
    // Workspaces of the pictures scanned beside the calling thread's
    // (train/PictureScans.h); emptied by setUpExampleStore.
    std::vector<DetectorWorkspace> pictureWorkspaces;

    // Values of the two bias features of every stored feature vector, set
    // with the store (setUpExampleStore); kernels and solver read them here.
    float nodeBias = 0.0f;
    float negativeBias = 0.0f;
    // Threads the kernel rows of large jobs may use, set with the store.
    int threads = 1;

    // Skips forced by the store's capacity (reported in the training log).
    int skippedPositives = 0;         // in the current relabelling
    int skippedNegativePlacements = 0;  // in the current CCCP iteration

    int capacity() const { return static_cast<int>(examples.size()); }
};

// Bytes that allocateExampleStore takes for the model (rows, kernels, weights,
// examples and candidate buffer) when every page is touched.
double exampleStoreBytes(const PartModel& model, int exampleCapacity, int viewCapacity, int perInstCnt);

// Sizes the store for the model: `exampleCapacity` examples, `viewCapacity`
// slots per view and a candidate buffer of 2 x perInstCnt records with their
// own feature arrays. Throws Error (exit status 1) naming the size when the
// memory cannot be had. Does not touch the detector workspace.
void allocateExampleStore(ExampleStore& store, const PartModel& model, int exampleCapacity, int viewCapacity,
                          int perInstCnt);

void releaseExampleStore(ExampleStore& store);

// A slot of view v for a new output: the first free slot, else usedCount
// (which then grows). Returns -1 and changes nothing when the view is full.
int takeSlot(InstanceStore& view);

// Stores placement `o` in slot s of its view: the record without feature
// arrays, scores[s], alphas[s], inUse[s] and the feature rows (flipped into
// the primary layout for a mirror component).
void storePlacement(ExampleStore& store, const PartModel& model, int s, const PlacementRecord& o, double alpha);

// Adds output o to example e. A background output (kind != 1) sets the
// example's backgroundAlpha and backgroundLoss. A placement takes a slot of
// its view, is appended to the candidates and, when computeKernel is set,
// gets its kernel row. Returns 1, or 0 (nothing written) when the view has
// no free slot.
int addOutput(ExampleStore& store, const PartModel& model, int e, const PlacementRecord& o, bool computeKernel);

// Kernel entry between two stored slots of one view:
//   K(s, t) = dot(hogRows s, hogRows t) + float(nodeBias * nodeBias)
//             + dot(shapeRows s, shapeRows t),
// added in that order in double precision. Each dot product runs four
// interleaved partial sums (element i goes to lane i mod 4 for i below
// 4*floor(n/4)), combined as (l0 + l1) + (l2 + l3), then the tail elements
// are added in order. kernelEntryReference is the plain loop of the same
// order; kernelEntry is the unrolled path used by training. They agree bit
// for bit.
double kernelEntry(const InstanceStore& view, int s, int t, double biasSquare);
double kernelEntryReference(const InstanceStore& view, int s, int t, double biasSquare);

// Recomputes row and column a of view v's kernel over the slots below
// usedCount: the entry above for slots in use, 0 for free ones. Large jobs
// are split over up to store.threads threads by tiles of rows x columns;
// every entry is computed
// by the same code, so the result does not depend on the split.
void computeKernelRow(ExampleStore& store, int v, int a);
// The same for several slots of view v at once, all of them in use, as if
// computeKernelRow ran for each in turn (usedCount and inUse fixed): every
// entry is computed once and the result is identical.
void computeKernelRows(ExampleStore& store, int v, const std::vector<int>& slots);
// The same with the choice of register blocks: allowWideVectors false keeps
// to 2-wide vectors even where 4-wide ones are available (the results are
// identical; tests compare the two paths).
void computeKernelRows(ExampleStore& store, int v, const std::vector<int>& slots, bool allowWideVectors);

// Recomputes inUse and usedCount of every view from the examples in use and
// drops free slots that are no longer below usedCount.
void rebuildSlotUsage(ExampleStore& store);

}  // namespace partdet
