// Config.txt: reading, the review of the file and the value checks of every
// mode; with a file the detection run would accept, a pyramid of a small
// picture is built with its values (the level count comes from
// CellNumber_LowBound, BinSize_HoG and the interval).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

    ConfigFile config(path);
    if (!config.load()) return 0;
    bool accepted = true;
    for (int mode : {0, 1, 2}) {
        int line = 0;
        for (const ConfigIssue& issue : reviewConfigFile(config, mode)) {
            // Findings of the pairs in line order, then the missing keys;
            // another mode warns only.
            if (issue.text.empty() || issue.line < 0 || (issue.line > 0 && (line == -1 || issue.line < line)) ||
                (issue.error && mode == 2))
                std::abort();
            line = issue.line == 0 ? -1 : issue.line;
            if (mode == 1 && issue.error) accepted = false;
        }
    }
    if (!accepted || !checkRunParameters(params, 1).empty()) return 0;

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
