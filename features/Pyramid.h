#pragma once
// FeaturePyramid: one picture being scanned (or kept as a training sample)
// and its pyramid of HOG feature maps.
//
// Conventions
// - Level 0 is the finest. With the extra octave (flag 1) levels 0 ... a-1
//   have scale 2 ... 2/2^((a-1)/a) and are computed with half-size cells from
//   the same resampled images as levels a ... 2a-1 (scale 1 ... 2^-(a-1)/a).
// - `scale` is a level's size relative to the full-resolution image at the
//   pyramid's cell size s (cellSize): a map cell at level scale sigma covers
//   s / sigma full-resolution pixels.
// - imageWidth/imageHeight of a level are in pixels at cell size s (for
//   extra-octave levels twice the resampled image's size).
// - Boxes are in full-resolution image pixels, left/top inclusive,
//   right/bottom exclusive.
// - Levels the build does not reach stay empty (empty map, scale 0, sizes 0).
// - The level count follows the size of `image` itself (width and height are
//   the caller's record of it); an empty image gets no levels.
// - Resampling shrinks: each level's picture is the area-weighted mean of
//   the pixels its footprint covers; an unchanged size is an exact copy.
// - Enlarged octave (PyramidOptions::upsampleOctaves = u = 1): every level
//   above moves down by a*u and levels 0 ... a-1 (with the extra octave
//   b = 1: levels a ... 2a-1) are the maps at cell size s of the first-octave
//   pictures enlarged 2x (enlargeTwice), scale 2 ... 2/2^((a-1)/a); with
//   b = 1 levels 0 ... a-1 are the maps at cell size s/2 of the same enlarged
//   pictures, scale 4 ... 4/2^((a-1)/a). So level l has scale
//   2^(b + u - l/a) up to the rounding of sizes, and the roots (levels a*b
//   and below) also scan at twice the picture's resolution. With u = 0 the
//   levels are exactly those of a pyramid without the option.

#include <string>
#include <vector>

#include "features/Hog.h"
#include "features/Image.h"

namespace partdet {

// Memory kept from one pyramid build to the next so that pictures of similar
// size reuse it instead of allocating (and faulting in) fresh pages: the
// level maps handed back by discardLevels, per chain of first-octave levels
// its resampled picture, and per thread of the build the working memory of
// one task (resampling passes, halvings, HOG). Working memory goes by thread,
// not by chain, so a build on one thread holds one set of it. Contents carry
// nothing from one build to the next. One set of buffers serves one build at
// a time.
struct PyramidTaskBuffers {
    Image across;      // first resampling pass
    Image halved[2];   // halvings, used in turn
    HogScratch hog;
};

struct PyramidBuffers {
    std::vector<FeatureMap> maps;  // by level index
    std::vector<Image> firsts;     // the first-octave picture of each chain
    std::vector<Image> enlarged;   // that picture enlarged 2x (upsampleOctaves 1)
    std::vector<PyramidTaskBuffers> tasks;  // by pool slot
};

struct PyramidLevel {
    FeatureMap map;
    double scale = 0.0;
    int imageHeight = 0;
    int imageWidth = 0;
    int mapHeight = 0;
    int mapWidth = 0;
};

struct FeaturePyramid {
    std::string imagePath;
    int imageIndex = 0;
    int label = 0;  // +1 positive sample, -1 negative picture, 0 detection
    int interval = 0;
    int cellSize = 0;
    int upsampleOctaves = 0;  // enlarged octaves of the build (0 or 1)
    Image image;  // full-resolution colour image (3 planes, 0 ... 255)
    int width = 0;
    int height = 0;
    int boxLeft = 0, boxTop = 0, boxRight = 0, boxBottom = 0;
    std::vector<PyramidLevel> levels;

    void discardLevels() { levels.clear(); }
    // Drops the levels, keeping their maps' memory in `buffers`.
    void discardLevels(PyramidBuffers& buffers);
};

}  // namespace partdet

namespace partdet {

// How a pyramid is built. The defaults are the values of the example
// configuration.
struct PyramidOptions {
    int interval = 5;  // levels per octave (Interval_Train, Interval_Test): finer steps find more sizes, at more cost
    int cellSize = 8;  // pixels per cell side at scale 1 (BinSize_HoG); the extra octave uses half of it
    int minCells = 5;  // the coarsest level keeps this many cells across the shorter side (CellNumber_LowBound)
    int upsampleOctaves = 0;  // 0 or 1 (Upsample_Octaves): 1 adds an octave of pictures enlarged 2x above the picture's own resolution

    // One message per violated constraint; empty when the options are valid.
    std::vector<std::string> check() const;
};

// Builds the levels of `pyramid` from its image with options.interval levels
// per octave at cell size options.cellSize; extraOctave is the model's
// maxOctave (0 or 1). Any other flag leaves the pyramid untouched and
// returns 0; otherwise returns 1. Sets pyramid.interval, cellSize and
// upsampleOctaves (options.upsampleOctaves, enlarged octave above). The
// chains of levels are built side by side with up to `threads` threads of
// the shared pool; the levels are the same bit for bit for every count.
int buildPyramid(FeaturePyramid& pyramid, const PyramidOptions& options, int extraOctave, int threads = 1);

// Same levels, built in the memory kept in `buffers` (grown as needed).
int buildPyramid(FeaturePyramid& pyramid, const PyramidOptions& options, int extraOctave, PyramidBuffers& buffers,
                 int threads = 1);

// One pass of the area-averaging resampler: resizes the source's width to
// target.height() and transposes (target.width() == source.height()). The
// target is sized by the caller; every value of it is written (each a sum
// that starts at 0, in contribution order), whatever it held.
void resampleWidthTransposed(const Image& source, Image& target);

// Plain reference implementation of the same pass (kept for tests).
void resampleWidthTransposedReference(const Image& source, Image& target);

// Enlarges `source` (w x h) 2x into `target`, reshaped to 2w x 2h: linear
// interpolation between pixel centres, the centre of target pixel X lying at
// source position (X + 0.5) / 2 - 0.5, with the edge pixels repeated beyond
// the border. Along one dimension, for source values v[0 ... n-1]:
//   target[2m]     = 0.25 * v[max(m - 1, 0)]     + 0.75 * v[m]
//   target[2m + 1] = 0.75 * v[m] + 0.25 * v[min(m + 1, n - 1)]
// first along the width, then along the height (each pass sums in the order
// written). Every source value thus spreads over weights summing to 4, so
// the target's sum is 4 times the source's; a constant picture stays
// constant. An empty source gives an empty target.
void enlargeTwice(const Image& source, Image& target);

// Plain reference of enlargeTwice: every target value from the 2-D formula
// (product of the two 1-D weights, over the four neighbours). Equal to it up
// to rounding.
void enlargeTwiceReference(const Image& source, Image& target);

}  // namespace partdet
