// The training and test lists as `partdet` meets them: a list that cannot be
// read, or that no sound list could be, stops the run before it writes
// anything, with one message naming the file (and line) and the reason, and
// a non-zero exit; a list a sound file could mean runs, warned about where
// it is odd. Each case runs the program in a fresh working directory that
// holds the results of an earlier run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/Program.h"

namespace fs = std::filesystem;

namespace {

using partdet::testing::Outcome;
using partdet::testing::readFile;
using partdet::testing::Workdir;

const fs::path pictures() { return fs::path(PARTDET_TEST_DATA_DIR) / "detect-pin"; }

// Detection over the pictures a, b and c with a committed model; the test
// list is "test.txt" in the working directory.
std::string detectionConfig() {
    return "strDataPathName " + pictures().string() + "\nstrClassName house\nstrModelFileName " +
           (pictures() / "model.txt").string() +
           "\nstrTestSetFileName test.txt\nInterval_Test 5\nCellNumber_LowBound 3\nBinSize_HoG 8\nDim_HoG 32\n"
           "Dim_Shape 4\nBias_Node 10\nBias_Neg 10\nMinDetectSize 700\nMaxDetectSize 1100\nOverlap_NMS 0.5\n";
}

// The results lines of one picture in the committed results of a, b, c.
std::string committedLinesOf(const std::string& id) {
    std::istringstream in(readFile(pictures() / "expected" / "comp3_det_test_house.txt"));
    std::string lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(id + " ", 0) == 0) lines += line + "\n";
    return lines;
}

// How the case makes the list at the path.
using Maker = std::function<void(const fs::path&)>;
Maker text(const std::string& content) {
    return [content](const fs::path& p) { partdet::testing::writeFile(p, content); };
}
const Maker nothing = [](const fs::path&) {};
const Maker folder = [](const fs::path& p) { fs::create_directory(p); };
const Maker fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };

const std::string cannotRead = "cannot read the test list \"test.txt\": ";
const std::string listFile = "list file \"test.txt\"";

TEST(TestList, RefusedBeforeTheResultsAreTouchedOrRunAsMeant) {
    const std::string earlier = "a 0.100000 1 1 10 10\n";
    const std::string all = readFile(pictures() / "expected" / "comp3_det_test_house.txt");
    ASSERT_FALSE(committedLinesOf("a").empty());
    struct Case {
        const char* name;
        Maker make;
        std::string err;      // stderr without the "partdet: " of each line
        std::string results;  // "" : refused, the earlier results stay
    };
    const Case cases[] = {
        {"a mistyped name", nothing, cannotRead + "No such file or directory"},
        {"a folder", folder, cannotRead + "is a directory"},
        {"a FIFO", fifo, cannotRead + "is not a regular file"},
        {"an empty file", text(""), listFile + ": the count of entries is missing (the file is empty or blank)"},
        {"a count line missing", text("a\nb\nc\n"),
         listFile + ", line 1: the count \"a\" is not a whole number (a list starts with its number of entries)"},
        {"a count written as a word", text("two\na\nb\n"),
         listFile + ", line 1: the count \"two\" is not a whole number (a list starts with its number of entries)"},
        {"a blank line among the entries", text("3\na\n\nb\n"),
         listFile + ", line 3: the identifier is empty (a blank line among the 3 entries the count promises)"},
        {"a byte order mark before the count", text("\xEF\xBB\xBF" "3\r\na\r\nb\r\nc\r\n"), "", all},
        {"a blank line after the entries", text("3\na\nb\nc\n\n"), "", all},
        {"a repeated identifier", text("2\na\na\n"),
         "warning: the test list, line 3: the identifier \"a\" is listed again (before on line 2); the picture is "
         "taken again",
         committedLinesOf("a") + committedLinesOf("a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workdir w;
        w.write("Config.txt", detectionConfig());
        w.write("comp3_det_test_house.txt", earlier);
        c.make(w.run() / "test.txt");
        const std::set<std::string> before = w.files();
        const Outcome o = w.partdet("1");
        EXPECT_EQ(o.err, c.err.empty() ? "" : "partdet: " + c.err + "\n");
        if (c.results.empty()) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(readFile(w.run() / "comp3_det_test_house.txt"), earlier);
            EXPECT_EQ(w.files(), before);  // no partial results file either
        } else {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(readFile(w.run() / "comp3_det_test_house.txt"), c.results);
        }
    }
}

TEST(TrainingList, RefusedBeforeAnythingIsWritten) {
    std::string config = readFile(fs::path(PARTDET_TEST_DATA_DIR) / ".." / ".." / "examples" / "Config.txt");
    const std::string key = "strTrainSetFileName  dataset/train.txt";
    ASSERT_NE(config.find(key), std::string::npos);
    config.replace(config.find(key), key.size(), "strTrainSetFileName train.txt");
    struct Case {
        const char* name;
        Maker make;
        std::string err;
    };
    const std::string cannot = "cannot read the training list \"train.txt\": ";
    const Case cases[] = {
        {"a mistyped name", nothing, cannot + "No such file or directory"},
        {"a FIFO", fifo, cannot + "is not a regular file"},
        {"a count written as a word", text("two\na\nb\n"),
         "list file \"train.txt\", line 1: the count \"two\" is not a whole number (a list starts with its number of "
         "entries)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workdir w;
        w.write("Config.txt", config);
        c.make(w.run() / "train.txt");
        const std::set<std::string> before = w.files();
        const Outcome o = w.partdet("0");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "partdet: " + c.err + "\n");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(w.files(), before);  // no PosSet/, DetModel/ or list of samples
    }
}

}  // namespace
