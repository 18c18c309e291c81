#pragma once
// Input files are opened only when they are regular files: a FIFO, a device
// or a directory named as a picture, list, annotation, model or Config.txt
// would block the run or feed it endless data.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace partdet {

// Why the path cannot be read as an input file, or "" when it names a
// regular file (symbolic links are followed).
inline std::string inputFileFault(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISREG(st.st_mode)) return std::string();
    if (S_ISDIR(st.st_mode)) return "is a directory";
    return "is not a regular file";
}

inline bool isRegularFile(const std::string& path) { return inputFileFault(path).empty(); }

}  // namespace partdet
