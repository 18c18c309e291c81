// Model files: the reader must refuse every broken file with ModelFileError
// (or the oversized-node line) and never read past what it holds; a model it
// accepts must scan a small picture without undefined behaviour (anchors,
// sizes and weights all come from the file).

#include <cstddef>
#include <cstdint>

#include "core/Errors.h"
#include "detect/Detect.h"
#include "detect/Scan.h"
#include "features/Pyramid.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// A detection workspace holds three 160 x 160 maps per node; beyond this
// many nodes an accepted model is only read, not scanned.
constexpr size_t MaxScannedNodes = 24;

partdet::Image scene() {
    partdet::Image image(72, 56, 1, 3, 90.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 16; y < 40; ++y)
            for (int x = 20; x < 52; ++x) image(x, y, 0, c) = 200.0 - 3 * c;
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet;
    const std::string path = fuzz::inputFile().write(data, size);
    PartModel model;
    try {
        readModelFile(model, path, 10.0f);
    } catch (const Error&) {
        return 0;
    }
    computeWeightLayout(model);
    computeMirrorTables(model);
    if (model.nodes.size() > MaxScannedNodes) return 0;

    FeaturePyramid pyramid;
    pyramid.image = scene();
    pyramid.width = pyramid.image.width();
    pyramid.height = pyramid.image.height();
    DetectorWorkspace workspace;
    prepareWorkspace(workspace, model);
    DetectOptions detect;  // two levels per octave at cell size 8, three cells at the coarsest
    detect.scan.pyramid.interval = 2;
    detect.scan.pyramid.cellSize = 8;
    detect.scan.pyramid.minCells = 3;
    detect.scan.nodeBias = 10.0f;
    detectInImage(workspace, model, pyramid, detect);
    SuppressionOptions suppression;
    suppression.overlapLimit = 0.5f;
    suppressOverlaps(workspace, suppression);
    return 0;
}
