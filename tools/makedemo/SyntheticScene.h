#pragma once
// A small synthetic data set for trying partdet end to end: pictures of a
// drawn object class (a house: walls, a pitched roof, a door and windows,
// outlined) that varies in size, aspect, colours and details, placed on
// textured backgrounds among clutter shapes of the same kinds of edges.
//
// Layout written: "Images/<id>.jpg", "Annotations/<id>.txt" (boxes counted
// from 1, corners inclusive), "train.txt" (pictures with one object and
// pictures without any) and "test.txt" (pictures with none to three objects
// at a wider range of sizes). Everything is drawn from a seeded generator, so
// a given seed always gives the same files.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/drawing/Canvas.h"

namespace partdet::tools {

struct SyntheticOptions {
    int trainPositives = 80;   // training pictures with one object
    int trainNegatives = 60;   // training pictures without objects
    int testPictures = 40;
    std::uint32_t seed = 1;
    std::string className = "house";
};

struct SyntheticBox {
    int left = 0, top = 0, right = 0, bottom = 0;  // 0-based, right and bottom exclusive
};

struct SyntheticSummary {
    int trainPictures = 0;
    int trainObjects = 0;
    int testPictures = 0;
    int testObjects = 0;
};

// A generator of scene elements; all randomness of the data set goes through it.
class SceneGenerator {
public:
    explicit SceneGenerator(std::uint32_t seed) : rng_(seed) {}
    double uniform(double lo, double hi);
    int integer(int lo, int hi);  // inclusive
    Rgb colour();

    // A textured background of one of several kinds (smooth blotches,
    // stripes, tiles, scattered blobs), with grain.
    Canvas background(int width, int height);
    // Clutter shapes (rectangles, circles, triangles, bars, lines).
    void clutter(Canvas& canvas, int count);
    // Draws one object with its tight box at (x, y, w, h); returns the box.
    SyntheticBox object(Canvas& canvas, int x, int y, int w, int h);
    // Adds per-pixel noise of the given amplitude.
    void grain(Canvas& canvas, double amplitude);

private:
    std::mt19937 rng_;
};

// Writes the data set into outDir (refused when it exists, unless `force`).
// Throws ToolError.
SyntheticSummary makeSyntheticDataset(const std::string& outDir, const SyntheticOptions& options, bool force);

// A "Config.txt" suited to the data set: dataPath is the data set folder as
// the working directory of partdet sees it (no blanks).
std::string syntheticConfigText(const std::string& dataPath, const std::string& className,
                                const std::string& modelFile);

}  // namespace partdet::tools
