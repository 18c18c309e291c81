#pragma once
// Helpers of the dataset tests: a fresh temporary folder, a scoped change of
// the working directory, scoped run parameters and small file utilities.

#include <filesystem>
#include <string>

#include "core/RunState.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace partdet::testing_support {

namespace fs = std::filesystem;

// A fresh temporary folder, removed afterwards.
struct TempDir : partdet::testing::TempDir {
    TempDir() : partdet::testing::TempDir("dataset") {}
};

using partdet::testing::WorkingDirectory;

// Restores the process-wide run parameters when the scope ends.
class ScopedParams {
public:
    ScopedParams() : saved_(runParams) {}
    ~ScopedParams() { runParams = saved_; }
    ScopedParams(const ScopedParams&) = delete;
    ScopedParams& operator=(const ScopedParams&) = delete;

private:
    RunParameters saved_;
};

using partdet::testing::readFile;
using partdet::testing::writeFile;

inline std::string fixture(const std::string& name) { return std::string(PARTDET_TEST_DATA_DIR) + "/dataset/" + name; }

// Parameters of a typical training configuration.
inline void setTrainingParams(const std::string& dataPath) {
    runParams.strDataPathName = dataPath;
    runParams.strClassName = "car";
    runParams.BinSize_HoG = 8;
    runParams.Dim_HoG = 32;
    runParams.Dim_Shape = 4;
    runParams.MaxV = 1;
    runParams.MaxL = 2;
    runParams.MinDetectSize = 0;
    runParams.MaxDetectSize = 1000000000;
    runParams.Bias_Neg = 10.0f;
}

}  // namespace partdet::testing_support
