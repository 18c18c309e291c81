// The VOC reading of partdet-import. The same bytes are read as a VOC class
// list (ImageSets/Main/car_trainval.txt of a small fixed VOC folder, planned
// as `partdet-import voc` does) and as a VOC XML annotation (converted to
// partdet's annotation text).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/dataimport/DatasetImport.h"
#include "tools/support/ToolSupport.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) std::abort();
}

std::string pictureXml(const char* difficult) {
    return std::string("<annotation><size><width>64</width><height>48</height><depth>3</depth></size>"
                       "<object><name>car</name><difficult>") +
           difficult + "</difficult><bndbox><xmin>5</xmin><ymin>6</ymin><xmax>40</xmax><ymax>30</ymax></bndbox>"
                       "</object></annotation>\n";
}

// Two pictures, "a" with a car and "b" with a difficult car only, both in
// trainval; "x" is the picture of the annotation under test.
const std::filesystem::path& vocFolder() {
    static const std::filesystem::path dir = [] {
        namespace fs = std::filesystem;
        const fs::path voc = fs::path(partdet::fuzz::inputFile().folder()) / "voc";
        fs::create_directories(voc / "Annotations");
        fs::create_directories(voc / "JPEGImages");
        fs::create_directories(voc / "ImageSets" / "Main");
        writeText(voc / "Annotations" / "a.xml", pictureXml("0"));
        writeText(voc / "Annotations" / "b.xml", pictureXml("1"));
        for (const char* id : {"a", "b", "x"}) writeText(voc / "JPEGImages" / (std::string(id) + ".jpg"), "");
        writeText(voc / "ImageSets" / "Main" / "trainval.txt", "a\nb\n");
        return voc;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet::tools;
    const std::filesystem::path& voc = vocFolder();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    writeText(voc / "ImageSets" / "Main" / "car_trainval.txt", bytes);
    try {
        planVocImport(voc.string());
    } catch (const ToolError&) {
    }

    const std::string xml = (std::filesystem::path(partdet::fuzz::inputFile().folder()) / "x.xml").string();
    writeText(xml, bytes);
    try {
        const ImportedPicture picture = parseVocAnnotation(xml, (voc / "JPEGImages").string());
        for (const ImportedObject& object : picture.objects) onlyDifficultObjectsOf(picture, object.className);
        formatAnnotation(picture);
    } catch (const ToolError&) {
    }
    return 0;
}
