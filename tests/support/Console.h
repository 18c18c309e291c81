#pragma once
// Scoped redirections of the program's text outputs for the tests: the
// console into a string, and the training log into a file.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace partdet::testing {

// A console with each timing line of the detection run ("Image      n -
// ...") cut after its image number: what stays the same from run to run.
inline std::string withoutTimings(const std::string& console) {
    std::istringstream in(console);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Image ", 0) == 0 && line.size() > 12) line.resize(12);
        out += line + "\n";
    }
    return out;
}

// Sends std::cout into a string for the life of the object, starting from
// the number format the console has when the program starts, and leaves the
// console's format as it found it.
class ConsoleCapture {
public:
    ConsoleCapture() : old_(std::cout.rdbuf(text_.rdbuf())), flags_(std::cout.flags()), precision_(std::cout.precision()) {
        std::cout.flags(std::ios::dec | std::ios::skipws);
        std::cout.precision(6);
    }
    ~ConsoleCapture() {
        std::cout.rdbuf(old_);
        std::cout.flags(flags_);
        std::cout.precision(precision_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
    std::ios::fmtflags flags_;
    std::streamsize precision_;
};

// The training log in a file for the life of the object (truncated first);
// the functions that log are handed it as their log stream. close() ends it
// early, so that the file can be read.
class TrainLogAt : public std::ofstream {
public:
    explicit TrainLogAt(const std::string& path) : std::ofstream(path, std::ios::out | std::ios::trunc) {}
};

}  // namespace partdet::testing
