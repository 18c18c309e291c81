#pragma once
// Helpers of the dataset tests: a fresh temporary folder, a scoped change of
// the working directory, scoped run parameters and small file utilities.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/RunState.h"

namespace partdet::testing_support {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                ("partdet-dataset-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
                 std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// Runs the enclosing scope in another working directory.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() {
        std::error_code ec;
        fs::current_path(previous_, ec);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path previous_;
};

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

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
