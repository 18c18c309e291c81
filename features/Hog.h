#pragma once
// HOG feature maps: HogPlaneCount (32) planes per cell, with a margin of
// FeaturePadX / FeaturePadY border cells.
//
// Conventions
// - Map cell (x, y): x column, y row, in cells of size s pixels of the level
//   image. Interior cells are x = FeaturePadX+1 ... FeaturePadX+wc and
//   y = FeaturePadY+1 ... FeaturePadY+hc; interior cell (x, y) describes the
//   histogram cell (x - FeaturePadX, y - FeaturePadY), whose pixels start at
//   ((x - FeaturePadX) * s, (y - FeaturePadY) * s).
// - Planes as core/HogLayout.h lays them out: 0-17 contrast-sensitive
//   orientations, 18-26 insensitive, 27-30 gradient energies under
//   normalisers N1..N4, 31 (HogBorderPlane) border indicator.
// - Border cells hold 0 in planes 0-30 and 1 in plane 31.
// - Map size: W = 16 * (ceil((wc + 2 FeaturePadX) / 16) + 1), H likewise,
//   wc = max(bx - 2, 0), bx = (int)(width / s + 0.5) (hc, by from height).
// - Only planes 0-2 of the image take part.

#include <vector>

#include "core/HogLayout.h"
#include "features/Image.h"

namespace partdet {

// Border cells on each side of a map, across (x) and down (y).
constexpr int FeaturePadX = 8;
constexpr int FeaturePadY = 8;

// Working memory of computeFeatureMap (histograms, cell energies, column
// terms). Handing the same scratch to map after map keeps its memory instead
// of allocating it anew; contents carry nothing from one map to the next.
struct HogScratch {
    std::vector<double> hist;
    std::vector<double> energy;
    std::vector<int> colIx;
    std::vector<double> colFx;
    std::vector<int> colSample;
    std::vector<int> rowBin;      // orientation bin per column of one row
    std::vector<double> rowMag;   // gradient magnitude per column of one row
};

// Computes the map of `image` (>= 3 planes) at cell size s (> 0 pixels).
// W and H are returned through outWidth / outHeight. Images under 3 x 3
// pixels, with fewer than three planes, or a cell size under 1 give the
// border-only map of no interior cells (32 x 32).
void computeFeatureMap(const Image& image, int cellSize, FeatureMap& map, int& outWidth, int& outHeight);

// Same map, working in `scratch` (one scratch per concurrent call). A map
// whose storage is already large enough keeps it.
void computeFeatureMap(const Image& image, int cellSize, FeatureMap& map, int& outWidth, int& outHeight,
                       HogScratch& scratch);

// Plain reference implementation of the same computation (kept for tests).
void computeFeatureMapReference(const Image& image, int cellSize, FeatureMap& map, int& outWidth,
                                int& outHeight);

}  // namespace partdet
