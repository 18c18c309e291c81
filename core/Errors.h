#pragma once
// Typed failures of partdet. Library code throws them; only app/ and tools/
// print them and choose the exit status.

#include <iostream>
#include <stdexcept>
#include <string>

namespace partdet {

struct Error : std::runtime_error {
    explicit Error(const std::string& what, int status = 1) : std::runtime_error(what), exitStatus(status) {}
    int exitStatus;
};

// Warnings that do not stop a run (a skipped picture, a dropped object).
// Written to stderr with the program's prefix.
inline void warn(const std::string& message) { std::cerr << "partdet: warning: " << message << std::endl; }

// What a run did on its own that the user should know of (a file of an
// ended run removed, a lock taken over). Written to stderr like a warning.
inline void note(const std::string& message) { std::cerr << "partdet: note: " << message << std::endl; }

}  // namespace partdet
