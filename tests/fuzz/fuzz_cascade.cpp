// Cascade files of `partdet 1 --cascade`. A file that reads is written
// again and must read back to the same text, and is checked against a small
// model of one view (two roots with two parts each).

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Errors.h"
#include "detect/Cascade.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = partdet::fuzz::inputFile().write(data, size);
    partdet::Cascade cascade;
    try {
        cascade = partdet::readCascadeFile(path);
    } catch (const partdet::Error&) {
        return 0;
    }
    const std::string text = partdet::cascadeText(cascade);
    if (partdet::cascadeText(partdet::parseCascade(text, "again")) != text) __builtin_trap();
    partdet::PartModel model;
    model.nodes.resize(6);
    for (int i = 0; i < 6; ++i) {
        model.nodes[static_cast<size_t>(i)].id = i;
        model.nodes[static_cast<size_t>(i)].component = i < 2 ? i : (i - 2) / 2;
    }
    model.nodes[0].children = {2, 3};
    model.nodes[1].children = {4, 5};
    model.componentCount = 2;
    model.viewCount = 1;
    (void)partdet::cascadeMismatches(cascade, model, cascade.modelHash);
    return 0;
}
