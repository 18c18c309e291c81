#pragma once
// Helpers for the tests that run the companion tools as programs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "features/Image.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"

namespace toolstest {

namespace fs = std::filesystem;

inline fs::path fixtureDir() { return fs::path(PARTDET_TEST_DATA_DIR) / "tools"; }
inline fs::path sharedDataDir() { return fs::path(PARTDET_SHARED_DATA_DIR); }
inline fs::path toolPath(const std::string& tool) { return fs::path(PARTDET_TOOLS_DIR) / tool; }

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A fresh, empty folder under the system temporary folder, removed when the
// object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& tag) {
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = fs::temp_directory_path() /
                ("partdet-tools-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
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
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct RunResult {
    bool exited = false;  // ended normally (not by a signal)
    int status = -1;
    std::string out, err;
};

// Runs a tool with the given arguments (in `cwd` when given), capturing its
// standard output and error.
inline RunResult runTool(const std::string& tool, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    static std::atomic<int> counter{0};
    fs::path capture = fs::temp_directory_path() /
                       ("partdet-tools-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(capture);
    std::string cmd;
    if (!cwd.empty()) cmd += "cd " + quote(cwd.string()) + " && ";
    cmd += quote(toolPath(tool).string());
    for (const std::string& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((capture / "out").string()) + " 2>" + quote((capture / "err").string());
    int raw = std::system(cmd.c_str());
    RunResult r;
    if (raw != -1 && WIFEXITED(raw)) {
        r.exited = true;
        r.status = WEXITSTATUS(raw);
    }
    r.out = readFile(capture / "out");
    r.err = readFile(capture / "err");
    std::error_code ec;
    fs::remove_all(capture, ec);
    return r;
}

// A small colour picture with a gradient, written by extension.
inline void makePicture(const fs::path& path, int width, int height) {
    fs::create_directories(path.parent_path());
    partdet::Image image(width, height, 1, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            image(x, y, 0, 0) = (x * 255) / std::max(width - 1, 1);
            image(x, y, 0, 1) = (y * 255) / std::max(height - 1, 1);
            image(x, y, 0, 2) = 128;
        }
    ASSERT_TRUE(partdet::saveImageFile(path.string(), image)) << path;
}

inline bool startsWithJpegMarker(const fs::path& path) {
    std::string head = readFile(path).substr(0, 3);
    return head.size() == 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
           static_cast<unsigned char>(head[1]) == 0xD8 && static_cast<unsigned char>(head[2]) == 0xFF;
}

inline bool startsWithPngSignature(const fs::path& path) { return readFile(path).substr(0, 8) == "\x89PNG\r\n\x1a\n"; }

}  // namespace toolstest
