#pragma once
// The readers take file names, so each fuzz input is written to a file in a
// private temporary folder (removed when the process exits).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace partdet::fuzz {

class InputFile {
public:
    InputFile() {
        char pattern[] = "/tmp/partdet-fuzz-XXXXXX";
        if (::mkdtemp(pattern)) folder_ = pattern;
    }
    ~InputFile() {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    // Writes the bytes as the file `name` and returns its path.
    std::string write(const uint8_t* data, size_t size, const std::string& name = "input") {
        const std::string path = folder_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
        return path;
    }
    // The private folder (for harnesses that lay out several files).
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

inline InputFile& inputFile() {
    static InputFile file;
    return file;
}

}  // namespace partdet::fuzz
