// `partdet 1 --cascade FILE` over the detection pin's pictures and model:
// a cascade that keeps every hypothesis writes the pinned results file byte
// for byte, and the option's faults stop the run before anything is written.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "detect/Cascade.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using partdet::testing::readFile;
using partdet::testing::writeFile;

// The fixtures are read in place from here, while each run gets its own temporary working folder.
// The path ends up as a value in Config.txt, where words are split at blanks, so it must not
// contain a space.
const fs::path pinDir() { return fs::path(PARTDET_TEST_DATA_DIR) / "detect-pin"; }

struct RunOutcome {
    int status = -1;
    std::string out, err;
};

// The shell changes into the folder first, so relative names such as open.cascade resolve there.
// PARTDET_THREADS is set for this one command, and args stays unquoted so that the shell splits it
// into words.
RunOutcome partdet(const fs::path& dir, const std::string& args, const std::string& threads = "1") {
    const std::string command = "cd '" + dir.string() + "' && PARTDET_THREADS=" + threads + " '" + PARTDET_BINARY +
                                "' " + args + " >console.out 2>console.err";
    const int raw = std::system(command.c_str());
    RunOutcome r;
    // std::system returns a wait status that has to be unpacked before it can be compared with 0
    // or 2. A shell that did not exit normally gives -1, which matches neither.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(dir / "console.out");
    r.err = readFile(dir / "console.err");
    return r;
}

std::string pinConfig(const fs::path& data) {
    return "strDataPathName " + data.string() + "\nstrClassName house\nstrModelFileName " +
           (data / "model.txt").string() + "\nstrTestSetFileName " + (data / "test.txt").string() +
           "\nInterval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
           "Bias_Node 10\nBias_Neg 10\nMinDetectSize 700\nMaxDetectSize 1100\nOverlap_NMS 0.5\n";
}

// The cascade of the pin model with every threshold -inf.
std::string openPinCascade() {
    const std::string model = (pinDir() / "model.txt").string();
    partdet::PartModel m;
    partdet::readModelFile(m, model, 10.0f);
    partdet::computeWeightLayout(m);
    partdet::computeMirrorTables(m);
    // The text carries the hash of the model file itself, which ties the cascade to that file; the
    // test of faults below overwrites this hash.
    return partdet::cascadeText(partdet::openCascade(m, partdet::fileHash(model)));
}

TEST(CascadeRun, OpenCascadeWritesThePinnedResultsOnOneAndFourThreads) {
    const std::string expected = readFile(pinDir() / "expected" / "comp3_det_test_house.txt");
    // An empty expectation could agree with an empty results file, so the test ends here first.
    ASSERT_FALSE(expected.empty());
    for (const char* threads : {"1", "4"}) {
        // A fresh folder for each thread count ensures that the file compared below was not left
        // by the previous run.
        const partdet::testing::TempDir dir("cascaderun");
        writeFile(dir.path() / "Config.txt", pinConfig(pinDir()));
        writeFile(dir.path() / "open.cascade", openPinCascade());
        const RunOutcome r = partdet(dir.path(), "1 --cascade open.cascade", threads);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path() / "comp3_det_test_house.txt"), expected) << threads << " threads";
    }
}

// Faults of the option: exit 2, the reason on stderr, no results file.
TEST(CascadeRun, FaultsStopTheRunBeforeAnyResult) {
    std::string otherModel = openPinCascade();
    // The hash starts 6 characters after the first "model " and is 16 long. Replacing it with text
    // of the same length keeps the cascade well formed, so that just the match with the model
    // fails.
    otherModel.replace(otherModel.find("model ") + 6, 16, "0000000000000001");
    struct Case {
        const char* name;
        std::string args;
        std::string cascade;  // written to "given.cascade" when not empty
        std::string errStart;
    };
    // The cascade "x" of the training case is malformed too, yet the expected message concerns the
    // mode, so the mode is checked first.
    const Case cases[] = {
        {"missing file", "1 --cascade none.cascade", "", "partdet: cannot read cascade file \"none.cascade\""},
        {"no file named", "1 --cascade", "", "partdet: --cascade needs a cascade file\nusage: partdet MODE"},
        {"training", "0 --cascade given.cascade", "x", "partdet: --cascade applies to detection (mode 1) only\n"},
        {"malformed", "1 --cascade given.cascade", "partdet-cascade 1\nmodel 12\n",
         "partdet: given.cascade:2: a \"model\" line has 8 words, this one 2"},
        {"another model", "1 --cascade given.cascade", otherModel,
         "partdet: cascade file \"given.cascade\" does not fit the model \"" + (pinDir() / "model.txt").string() +
             "\": made for a model file of hash 0000000000000001, this one hashes to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const partdet::testing::TempDir dir("cascadefault");
        writeFile(dir.path() / "Config.txt", pinConfig(pinDir()));
        if (!c.cascade.empty()) writeFile(dir.path() / "given.cascade", c.cascade);
        const RunOutcome r = partdet(dir.path(), c.args);
        EXPECT_EQ(r.status, 2);
        // rfind from position 0 can match at offset 0 alone, which makes this a test of how stderr
        // starts.
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(dir.path() / "comp3_det_test_house.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "comp3_det_test_house.txt.partial"));
    }
}

}  // namespace
