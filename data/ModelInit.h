#pragma once
// Initial model: views by aspect ratio, root sizes, the part grid and mirror
// pairs; writes "PASCAL_Root_Init.txt" and "PASCAL_Part_Init.txt".

#include <vector>

#include "data/Dataset.h"
#include "model/PartModel.h"

namespace partdet {

// A one-dimensional smoothing kernel of double taps indexed -r ... r.
template <typename T>
class CKernel1D {
public:
    CKernel1D() = default;
    virtual ~CKernel1D() = default;
    void set(int radius, const std::vector<T>& taps) {
        radius_ = radius;
        size_ = 2 * radius + 1;
        taps_ = taps;
    }
    virtual int byteSize() const { return 16 + 8 * size_; }
    int radius() const { return radius_; }
    int size() const { return size_; }
    T tap(int k) const { return taps_[static_cast<size_t>(k + radius_)]; }
    // output[i] = sum_k tap[k] * input[clamp(i + k)], border samples repeated.
    void convolve(int n, T* output, const T* input) const {
        for (int i = 0; i < n; ++i) {
            T sum = 0;
            for (int k = -radius_; k <= radius_; ++k) {
                int idx = i + k;
                if (idx < 0) idx = 0;
                if (idx > n - 1) idx = n - 1;
                sum += taps_[static_cast<size_t>(k + radius_)] * input[idx];
            }
            output[i] = sum;
        }
    }

private:
    std::vector<T> taps_;
    int radius_ = -1;
    int size_ = -1;
};

// Throws Error when there is no positive sample.
void initModel(PartModel& model, TrainingSet& trainingSet);
// Fills views (exactly viewCount lists). Views that receive no positive are
// left empty; initRoots drops them.
void groupViews(const TrainingSet& trainingSet, int viewCount, std::vector<std::vector<int>>& views);
// Builds the root-only model from the non-empty views (a warning names each
// dropped view).
void initRoots(PartModel& model, const TrainingSet& trainingSet, const std::vector<std::vector<int>>& views);
double viewAspect(const TrainingSet& trainingSet, const std::vector<int>& view);
double viewArea(const TrainingSet& trainingSet, const std::vector<int>& view);

void initParts(PartModel& model, int levels);
void splitNode(PartModel& model, int nodeId, int& nextId);
void placeNodes(PartModel& model, int nodeId, int parentX, int parentY, int component);
void pairMirrorNodes(PartModel& model);

}  // namespace partdet
