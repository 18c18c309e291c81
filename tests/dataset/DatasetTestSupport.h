#pragma once
// Helpers of the dataset tests: a fresh temporary folder, a scoped change of
// the working directory, scoped run parameters and small file utilities.

#include <filesystem>
#include <string>

#include "data/ModelInit.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace partdet::testing_support {

namespace fs = std::filesystem;

// A fresh temporary folder, removed afterwards.
struct TempDir : partdet::testing::TempDir {
    TempDir() : partdet::testing::TempDir("dataset") {}
};

using partdet::testing::WorkingDirectory;

using partdet::testing::readFile;
using partdet::testing::writeFile;

inline std::string fixture(const std::string& name) { return std::string(PARTDET_TEST_DATA_DIR) + "/dataset/" + name; }

// Options of a typical training configuration.
inline InitOptions trainingOptions(const std::string& dataPath) {
    InitOptions o;
    o.dataPath = dataPath;
    o.className = "car";
    o.cellSize = 8;
    o.hogPlanes = 32;
    o.shapeCount = 4;
    o.views = 1;
    o.levels = 2;
    o.minDetectSize = 0;
    o.maxDetectSize = 1000000000;
    o.negativeBias = 10.0f;
    return o;
}

}  // namespace partdet::testing_support
