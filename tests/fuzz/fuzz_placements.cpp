// Placements files of partdet-refine. Every line read is predicted with the
// identity map of its component (as `apply` does for components a box map
// lacks), and when the file holds few enough nodes a box map is fitted on
// the lines with their root boxes as the objects (as `train` does).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/refine/BoxMap.h"
#include "tools/results/Placements.h"
#include "tools/support/ToolSupport.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet::tools;
    const std::string path = partdet::fuzz::inputFile().write(data, size);
    std::vector<PlacementLine> lines;
    try {
        lines = readPlacementsFile(path);
    } catch (const ToolError&) {
        return 0;
    }
    BoxMap identity;
    addIdentityMaps(identity, lines);
    std::vector<BoxExample> examples;
    size_t nodes = 0;
    for (const PlacementLine& line : lines) {
        if (line.nodes.empty()) continue;
        try {
            predictBox(identity, line);
        } catch (const ToolError&) {
        }
        const NodeBox& root = line.nodes.front();
        examples.push_back(BoxExample{line, EdgeBox{double(root.x1), double(root.y1), double(root.x2), double(root.y2)}});
        nodes += line.nodes.size();
    }
    if (nodes <= 256) {
        try {
            const BoxMap fitted = fitBoxMap(examples, 0.01, 2);
            for (const BoxExample& e : examples) predictBox(fitted, e.detection);
        } catch (const ToolError&) {
        }
    }
    return 0;
}
