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

}  // namespace
}  // namespace partdet::testing
