// The COCO reading of partdet-import and partdet-eval. The same bytes are
// read as a COCO annotation file (planned as `partdet-import coco ... --class
// car` does, with one picture "a.jpg" in the image folder), as the source of
// image and category ids, and as a COCO results file scored against a fixed
// set of ids; the plan's annotation texts and the results' JSON are made
// from whatever was read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/coco/Coco.h"
#include "tools/support/ToolSupport.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// The image folder, with an empty "a.jpg" (the import only looks for it).
const std::string& imageFolder() {
    static const std::string dir = [] {
        std::filesystem::create_directories(partdet::fuzz::inputFile().folder() + "/images");
        partdet::fuzz::inputFile().write(nullptr, 0, "images/a.jpg");
        return partdet::fuzz::inputFile().folder() + "/images";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet::tools;
    const std::string& images = imageFolder();
    const std::string file = partdet::fuzz::inputFile().write(data, size, "input.json");
    try {
        CocoIds ids;
        const ImportPlan plan = planCocoImport(file, images, "car", ids);
        for (const ImportedPicture& picture : plan.pictures) formatAnnotation(picture);
        formatCocoIds(ids);
    } catch (const ToolError&) {
    }
    try {
        loadCocoIds(file);
    } catch (const ToolError&) {
    }
    try {
        CocoIds ids;
        ids.source = "ids";
        ids.pictures = {{1, "a"}, {2, "b"}};
        ids.categories = {{3, "car"}};
        formatCocoResults(readCocoResults(file, ids, 3), ids, 3);
    } catch (const ToolError&) {
    }
    return 0;
}
