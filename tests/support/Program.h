#pragma once
// Runs the partdet program the way a user does: in a working directory of
// its own, with its console caught in files kept outside that directory, so
// that the directory shows exactly what the run left there.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace partdet::testing {

// Exit status (-1 when the program did not exit normally) and console.
struct Outcome {
    int status = -1;
    std::string out, err;
};

class Workdir {
public:
    Workdir() {
        std::filesystem::create_directories(root_ / "run");
        std::filesystem::create_directories(root_ / "console");
    }
    // The working directory of the runs.
    std::filesystem::path run() const { return root_ / "run"; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(run() / name, std::ios::binary) << text;
    }
    // Every path below the working directory, relative to it.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(run()))
            names.insert(std::filesystem::relative(e.path(), run()).string());
        return names;
    }
    // Runs `partdet <args>` (args as the shell gets them); a run that takes
    // more than a minute (one that blocks on an input) is ended.
    Outcome partdet(const std::string& args) const {
        const std::filesystem::path out = root_ / "console" / "out", err = root_ / "console" / "err";
        const std::string command = "cd '" + run().string() + "' && timeout 60 '" + PARTDET_BINARY + "' " + args +
                                    " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int raw = std::system(command.c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = readFile(out);
        o.err = readFile(err);
        return o;
    }

private:
    TempDir root_{"cli"};
};

}  // namespace partdet::testing
