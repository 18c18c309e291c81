// Temporary files: removed when their owner unwinds without committing, and
// when SIGTERM, SIGINT or SIGHUP ends the process; kept under the final name
// once committed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/TempFiles.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace partdet {
namespace {

// The unnamed stream is destroyed at the end of the statement, so the file exists and is closed
// when this returns.
void touch(const std::string& path) { std::ofstream(path) << "partial"; }

TEST(TemporaryFile, RemovedOnUnwindingKeptWhenCommitted) {
    testing::TempDir dir("tempfiles");
    const std::string temp = dir.file("m.txt.tmp"), final = dir.file("m.txt");
    try {
        // The guard gets the name before the file exists, so a throw at any point after creation
        // is covered.
        TemporaryFile guard(temp);
        touch(temp);
        throw std::runtime_error("a failure half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(temp));

    {
        TemporaryFile guard(temp);
        touch(temp);
        // The guard is destroyed at the closing brace, after the commit, so the checks below also
        // show that its destructor leaves the final file alone.
        guard.commit(final);
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(final));

    // Guarding a name that is never written is no error; only the commit fails, as there is
    // nothing to move and no folder to receive it.
    TemporaryFile missing(dir.file("never-written"));
    EXPECT_THROW(missing.commit(dir.file("no such folder/x")), Error);
}

// Only the names temporaryPathFor gives are owned by a process.
TEST(TemporaryFile, OwnerOnlyOfTheNamesTheWriterGives) {
    EXPECT_EQ(temporaryPathFor("DetModel/CCCP-0001.txt", 4711), "DetModel/CCCP-0001.txt.tmp4711");
    struct Case {
        const char* name;
        long owner;
    };
    // An owner is one to nine digits without sign, leading zero or trailing text, after exactly
    // the given file name and ".tmp". Everything else gives -1.
    const Case cases[] = {
        {"Model.txt.tmp4711", 4711}, {"Model.txt.tmp1", 1},          {"Model.txt.tmp999999999", 999999999},
        {"Model.txt.tmp", -1},       {"Model.txt.tmp04711", -1},     {"Model.txt.tmp4711x", -1},
        {"Model.txt.tmp-4711", -1},  {"Model.txt.tmp1000000000", -1}, {"Model.txt.partial", -1},
        {"Model.txt", -1},           {"xModel.txt.tmp4711", -1},     {"Model.txt.tmp+4711", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(temporaryOwner(c.name, "Model.txt"), c.owner) << c.name;
}

TEST(TemporaryFile, RemovedWhenASignalEndsTheProcess) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        testing::TempDir dir("tempsignal");
        const std::string temp = dir.file("results.partial");
        // The signal is raised in a child so that it ends that process and not the test run.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TemporaryFile guard(temp);
            touch(temp);
            ::raise(signal);
            ::_exit(0);  // not reached
        }
        int status = 0;
        // Waiting first matters: the file may be looked for only once the child has ended.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));  // the signal still ends the process
        if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_FALSE(fs::exists(temp));
    }
}

}  // namespace
}  // namespace partdet
