// Config.txt: reading and the checks of both modes; with values that pass
// the detection check, a pyramid of a small picture is built with them (the
// level count comes from CellNumber_LowBound, BinSize_HoG and the interval).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "features/Pyramid.h"
#include "tests/fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace partdet;
    const std::string path = fuzz::inputFile().write(data, size, "Config.txt");
    RunParameters params;
    bool found = false;
    std::vector<std::string> unknown;
    loadRunParameters(path, params, &found, &unknown);
    checkRunParameters(params, 0);
    if (!checkRunParameters(params, 1).empty()) return 0;

    const RunOptions options = runOptionsFrom(params, 1);
    if (!checkRunOptions(options, 1).empty()) __builtin_trap();  // values that pass the file's checks pass these
    FeaturePyramid pyramid;
    pyramid.image = Image(40, 30, 1, 3, 120.0);
    for (int c = 0; c < 3; ++c)
        for (int y = 8; y < 20; ++y)
            for (int x = 10; x < 30; ++x) pyramid.image(x, y, 0, c) = 30.0;
    buildPyramid(pyramid, options.testSet.detect.scan.pyramid, 1);
    return 0;
}
