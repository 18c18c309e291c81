// Box-map files of partdet-refine. A map that reads is written again and
// must read back the same; every component then predicts a box for a
// detection that lists its nodes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tools/refine/BoxMap.h"
#include "tools/results/Placements.h"
#include "tools/support/ToolSupport.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet::tools;
    partdet::fuzz::InputFile& files = partdet::fuzz::inputFile();
    const std::string path = files.write(data, size);
    BoxMap map;
    try {
        map = readBoxMap(path);
    } catch (const ToolError&) {
        return 0;
    }
    const std::string copy = files.folder() + "/copy";
    writeBoxMap(copy, map);
    // This second read stands outside the try block, so a ToolError for a file that writeBoxMap
    // just produced escapes and ends the process instead of counting as a refused input.
    const BoxMap again = readBoxMap(copy);
    // Values are compared exactly, without a tolerance, so writing must preserve them in full. The
    // size check comes first because the loop below uses one index for both component lists.
    if (again.ridge != map.ridge || again.components.size() != map.components.size()) std::abort();
    for (size_t i = 0; i < map.components.size(); ++i) {
        const ComponentMap& a = map.components[i];
        const ComponentMap& b = again.components[i];
        if (a.component != b.component || a.examples != b.examples || a.nodes != b.nodes || a.rows != b.rows)
            std::abort();
    }
    for (const ComponentMap& c : map.components) {
        PlacementLine line;
        line.id = "fuzz";
        line.component = c.component;
        line.width = 640;
        line.height = 480;
        for (size_t n = 0; n < c.nodes.size(); ++n) {
            // Cycling k through 0 to 15 varies the boxes yet keeps them inside 640 x 480 for any
            // node count: n = 17 gives k = 1 and the numbers 11, 21, 92, 141.
            const int k = static_cast<int>(n % 16);
            line.nodes.push_back(NodeBox{c.nodes[n], 10 + k, 20 + k, 90 + 2 * k, 140 + k});
        }
        try {
            // A refusal is caught per component, so the remaining ones are still tried.
            predictBox(map, line);
        } catch (const ToolError&) {
        }
    }
    return 0;
}
