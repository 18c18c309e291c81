#pragma once
// Whole-file reads and writes for the tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace partdet::testing {

// The bytes of the file, or "" when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `text` as the whole file, creating the folders above it first.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace partdet::testing
