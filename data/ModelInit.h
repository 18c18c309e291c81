#pragma once
// Initial model: views by aspect ratio, root sizes, the part grid and mirror
// pairs; writes "PASCAL_Root_Init.txt" and "PASCAL_Part_Init.txt".

#include <string>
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

// What the initial model is built from. The defaults are the values of the
// example configuration.
struct InitOptions {
    std::string dataPath;        // folder of the pictures and annotations (strDataPathName)
    std::string className;       // the class trained, named when no positive is found (strClassName)
    int views = 1;               // views by aspect ratio, two mirrored components each (MaxV)
    int levels = 2;              // tree levels, the root's included (MaxL)
    int cellSize = 8;            // pixels per cell side: root sizes are counted in cells of it (BinSize_HoG)
    int minDetectSize = 1000;    // smallest root area in pixels (MinDetectSize; wins over maxDetectSize)
    int maxDetectSize = 3900;    // largest root area in pixels (MaxDetectSize)
    int hogPlanes = 32;          // appearance weights per cell of a filter (Dim_HoG)
    int shapeCount = 4;          // deformation weights of a part (Dim_Shape)
    float negativeBias = 10.0f;  // value of the global-bias feature (Bias_Neg): caps the threshold read back

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// Reads the samples (readCroppedData), builds the root model, writes and
// reads back "PASCAL_Root_Init.txt", adds the parts and writes
// "PASCAL_Part_Init.txt". Throws Error when there is no positive sample.
void initModel(PartModel& model, TrainingSet& trainingSet, const InitOptions& options);
// Fills views (exactly viewCount lists). Views that receive no positive are
// left empty; initRoots drops them.
void groupViews(const TrainingSet& trainingSet, int viewCount, std::vector<std::vector<int>>& views);
// Builds the root-only model from the non-empty views (a warning names each
// dropped view).
void initRoots(PartModel& model, const TrainingSet& trainingSet, const std::vector<std::vector<int>>& views,
               const InitOptions& options);
double viewAspect(const TrainingSet& trainingSet, const std::vector<int>& view);
double viewArea(const TrainingSet& trainingSet, const std::vector<int>& view);

// Parts down to options.levels tree levels.
void initParts(PartModel& model, const InitOptions& options);
void splitNode(PartModel& model, int nodeId, int& nextId, const InitOptions& options);
void placeNodes(PartModel& model, int nodeId, int parentX, int parentY, int component);
void pairMirrorNodes(PartModel& model);

}  // namespace partdet
