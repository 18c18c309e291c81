// The working folder of a run, end to end: one run at a time (the lock
// file), places a run cannot write refused before any work, and what an
// ended run left removed when a training starts. Each case runs the
// program in a fresh folder with the tiny data set.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TinyDataSet.h"
#include "core/TempFiles.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace partdet::testing {
namespace {

// Every file below the folder with its content (folders as "<folder>").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        files[name] = e.is_directory() ? "<folder>" : e.is_regular_file() ? readFile(e.path()) : "<other>";
    }
    return files;
}

// The pid of a process that has ended (a child that exited and was reaped).
long endedPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return static_cast<long>(child);
}

// The lock file as a running partdet holds it: locked, naming its pid.
class HeldLock {
public:
    explicit HeldLock(const fs::path& dir) {
        fd_ = ::open((dir / "partdet.lock").c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
        const std::string text = std::to_string(::getpid()) + "\n";
        EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ~HeldLock() { ::close(fd_); }

private:
    int fd_ = -1;
};

const char* const UnprivilegedMarker = "no unprivileged user";

// Runs partdet as a user without privileges: as root (who writes into any
// folder) a child gives up root for "nobody" before it starts the program.
Outcome runUnprivileged(const fs::path& dir, const std::string& mode) {
    if (::geteuid() != 0) return runPartdet(dir, mode);
    const fs::path out = dir.parent_path() / "console.out", err = dir.parent_path() / "console.err";
    const pid_t child = ::fork();
    if (child == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(125);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        ::execl(PARTDET_BINARY, PARTDET_BINARY, mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(126);
    }
    int raw = 0;
    ::waitpid(child, &raw, 0);
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = readFile(out);
    o.err = readFile(err);
    if (o.status == 125 || o.status == 126) o.err = UnprivilegedMarker;
    return o;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A working folder held by a running partdet: either mode refuses at once
// naming its pid and touches nothing, the other run's lock file included.
TEST(RunFolder, ARunHoldingTheFolderKeepsEveryOtherRunOut) {
    for (const char* mode : {"0", "1"}) {
        SCOPED_TRACE(mode);
        const TempDir dir("heldlock");
        writeDataSet(dir.path());
        HeldLock lock(dir.path());
        const auto before = snapshot(dir.path());
        const Outcome o = runPartdet(dir.path(), mode);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "partdet: another partdet run (process " + std::to_string(::getpid()) +
                             ") is using this working folder (it holds \"partdet.lock\"); nothing is done. Wait for "
                             "it to end, or run in another folder\n");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// Training, then two detections started together in the folder: whichever
// way they meet, each either writes the results of a run alone or is
// refused, and the lock file is gone when both have ended. A lock file that
// a killed run left (no longer locked) is taken over with a note.
TEST(RunFolder, DetectionsInOneFolderNeverShareTheResultsFile) {
    const TempDir dir("twodetections");
    writeDataSet(dir.path());
    const long ended = endedPid();
    writeFile(dir / "partdet.lock", std::to_string(ended) + "\n");
    const Outcome train = runPartdet(dir.path(), "0");
    ASSERT_EQ(train.status, 0) << train.err;
    EXPECT_EQ(train.err, "partdet: note: took over \"partdet.lock\", left by a run (process " + std::to_string(ended) +
                             ") that has ended\n");
    EXPECT_FALSE(fs::exists(dir / "partdet.lock"));

    const Outcome alone = runPartdet(dir.path(), "1");
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::string results = readFile(dir / "comp3_det_test_car.txt");
    fs::remove(dir / "comp3_det_test_car.txt");

    const std::string partdet = "'" + std::string(PARTDET_BINARY) + "' 1";
    const std::string command = "cd '" + dir.str() + "' && (" + partdet + " >a.out 2>a.err & " + partdet +
                                " >b.out 2>b.err; wait)";
    ASSERT_EQ(std::system(command.c_str()), 0);
    int succeeded = 0;
    for (const char* run : {"a", "b"}) {
        const std::string err = readFile(dir / (std::string(run) + ".err"));
        if (err.empty()) {
            ++succeeded;
        } else {
            EXPECT_EQ(err.rfind("partdet: another partdet run (process ", 0), 0u) << err;
            EXPECT_EQ(readFile(dir / (std::string(run) + ".out")), "");
        }
    }
    EXPECT_GE(succeeded, 1);
    EXPECT_EQ(readFile(dir / "comp3_det_test_car.txt"), results);
    EXPECT_FALSE(fs::exists(dir / "partdet.lock"));
    EXPECT_FALSE(fs::exists(dir / "comp3_det_test_car.txt.partial"));
}

struct FolderCase {
    const char* name;
    const char* mode;
    std::function<void(const fs::path&)> setUp;
    bool unprivileged;  // the fault shows only to a user without privileges
    int status;
    std::string err;  // stderr, "%s" standing for the working folder
};

// A place the run would write to that cannot take its file is refused
// before anything is written: the model path naming a folder or a folder
// that is missing or read-only (exit 2, naming the Config.txt line), a
// working folder, "PosSet" or "DetModel" that cannot be written or is no
// folder, a results file or log name that is a folder (exit 2).
TEST(RunFolder, PlacesARunCannotWriteAreRefusedBeforeAnyWork) {
    auto config = [](const fs::path& dir, const std::string& from, const std::string& to) {
        writeFile(dir / "Config.txt", replaced(readFile(dir / "Config.txt"), from, to));
    };
    auto readOnly = [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec |
                                                                   fs::perms::group_read | fs::perms::group_exec |
                                                                   fs::perms::others_read | fs::perms::others_exec); };
    const std::string model = "partdet: Config.txt:3: strModelFileName = ";
    const std::vector<FolderCase> cases = {
        {"model path is a folder", "0", [](const fs::path& d) { fs::create_directory(d / "Model.txt"); }, false, 2,
         model + "\"Model.txt\" names a folder; the trained model is written to a file of that name\n"},
        {"model folder missing", "0",
         [&](const fs::path& d) { config(d, "Model.txt", "out/Model.txt"); }, false, 2,
         model + "\"out/Model.txt\" cannot be written: the folder \"out\" does not exist\n"},
        {"model folder is a file", "0",
         [&](const fs::path& d) {
             config(d, "Model.txt", "out/Model.txt");
             writeFile(d / "out", "x");
         },
         false, 2, model + "\"out/Model.txt\" cannot be written: \"out\" is not a folder\n"},
        {"DetModel is a file", "0", [](const fs::path& d) { writeFile(d / "DetModel", "x"); }, false, 2,
         "partdet: \"DetModel\" in the working folder is not a folder; the training writes the model of every "
         "iteration into a folder of that name\n"},
        {"PosSet is a file", "0", [](const fs::path& d) { writeFile(d / "PosSet", "x"); }, false, 2,
         "partdet: \"PosSet\" in the working folder is not a folder; the training writes the positive samples into "
         "a folder of that name\n"},
        {"a log name is a folder", "0", [](const fs::path& d) { fs::create_directory(d / "Log_Train.txt"); }, false,
         2, "partdet: \"Log_Train.txt\" in the working folder is a folder; the run writes a file of that name\n"},
        {"results name is a folder", "1",
         [](const fs::path& d) { fs::create_directory(d / "comp3_det_test_car.txt"); }, false, 2,
         "partdet: \"comp3_det_test_car.txt\" in the working folder is a folder; the run writes a file of that "
         "name\n"},
        {"DetModel read-only", "0",
         [&](const fs::path& d) {
             fs::create_directory(d / "DetModel");
             readOnly(d / "DetModel");
         },
         true, 2,
         "partdet: the folder \"DetModel\" cannot be written (Permission denied); the training writes the model of "
         "every iteration there\n"},
        {"model folder read-only", "0",
         [&](const fs::path& d) {
             config(d, "Model.txt", "out/Model.txt");
             fs::create_directory(d / "out");
             readOnly(d / "out");
         },
         true, 2,
         model + "\"out/Model.txt\" cannot be written: the folder \"out\" cannot be written (Permission denied)\n"},
        {"working folder read-only", "1", [&](const fs::path& d) { readOnly(d); }, true, 2,
         "partdet: the working folder \"%s\" cannot be written (Permission denied)\n"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir root("folders");
        const fs::path dir = root / "run";
        fs::create_directory(dir);
        writeDataSet(dir);
        if (c.unprivileged) fs::permissions(dir, fs::perms::all);  // "nobody" writes here
        c.setUp(dir);
        const auto before = snapshot(dir);
        const Outcome o = c.unprivileged ? runUnprivileged(dir, c.mode) : runPartdet(dir, c.mode);
        fs::permissions(dir, fs::perms::owner_all);
        if (o.err == UnprivilegedMarker) GTEST_SKIP() << "cannot run as an unprivileged user";
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, "");
        std::string err = c.err;
        if (err.find("%s") != std::string::npos) err = replaced(err, "%s", dir.string());
        EXPECT_EQ(o.err, err);
        EXPECT_EQ(snapshot(dir), before);
    }
}

// What a training finds of ended runs: the temporary files of its own
// outputs whose process has ended are removed, each with a note, and so
// are the iteration models of an earlier training (one note naming them);
// a temporary file of a running process, or a name that is not one of the
// training's, stays; a training refused for its list removes nothing.
TEST(RunFolder, TrainingRemovesWhatEndedRunsLeft) {
    const TempDir dir("stale");
    writeDataSet(dir.path());
    fs::create_directories(dir / "DetModel");
    const long ended = endedPid();
    const std::string gone = std::to_string(ended), running = std::to_string(::getpid());
    const std::vector<std::string> removed = {"Model.txt.tmp" + gone, "PASCAL_Root_Init.txt.tmp" + gone,
                                              "DetModel/CCCP-0003.txt.tmp" + gone};
    const std::vector<std::string> kept = {"Model.txt.tmp" + running, "Notes.txt.tmp" + gone,
                                           "Model.txt.tmp0" + gone, "Model.txt.tmpx", "DetModel/notes.txt",
                                           "DetModel/CCCP-1.txt"};
    for (const std::string& name : removed) writeFile(dir / name, "half");
    for (const std::string& name : kept) writeFile(dir / name, "keep");
    writeFile(dir / "DetModel/CCCP-0001.txt", "old");
    writeFile(dir / "DetModel/CCCP-0007.txt", "old");

    // A training list the run refuses leaves all of it in place.
    const std::string list = readFile(dir / "data/train.txt");
    writeFile(dir / "data/train.txt", "two\n");
    const auto before = snapshot(dir.path());
    EXPECT_EQ(runPartdet(dir.path(), "0").status, 1);
    EXPECT_EQ(snapshot(dir.path()), before);
    writeFile(dir / "data/train.txt", list);

    const Outcome train = runPartdet(dir.path(), "0");
    ASSERT_EQ(train.status, 0) << train.err;
    for (const std::string& name : removed) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_NE(train.err.find("partdet: note: removed \"" + name + "\", the temporary file of a run (process " +
                                 gone + ") that has ended\n"),
                  std::string::npos)
            << train.err;
    }
    for (const std::string& name : kept) EXPECT_EQ(readFile(dir / name), "keep") << name;
    EXPECT_NE(train.err.find("partdet: note: removed 2 iteration models of an earlier training from \"DetModel\": "
                             "CCCP-0001.txt, CCCP-0007.txt\n"),
              std::string::npos)
        << train.err;
    EXPECT_EQ(std::count(train.err.begin(), train.err.end(), '\n'), 4) << train.err;
    EXPECT_FALSE(fs::exists(dir / "DetModel/CCCP-0007.txt"));
    EXPECT_NE(readFile(dir / "DetModel/CCCP-0001.txt"), "old");
}

}  // namespace
}  // namespace partdet::testing
