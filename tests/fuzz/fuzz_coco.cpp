// The COCO reading of partdet-import and partdet-eval. The same bytes are
// read as a COCO annotation file (planned as `partdet-import coco ... --class
// car` does, with one picture "a.jpg" in the image folder), as the source of
// image and category ids, and as a COCO results file scored against a fixed
// set of ids; the plan's annotation texts and the results' JSON are made
// from whatever was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/coco/Coco.h"
#include "tools/support/ToolSupport.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) std::abort();
}

const std::filesystem::path& imageFolder() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path images = std::filesystem::path(partdet::fuzz::inputFile().folder()) / "images";
        std::filesystem::create_directories(images);
        writeText(images / "a.jpg", "");
        return images;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet::tools;
    const std::filesystem::path& images = imageFolder();
    const std::string file = (images.parent_path() / "input.json").string();
    writeText(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        CocoIds ids;
        const ImportPlan plan = planCocoImport(file, images.string(), "car", ids);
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
