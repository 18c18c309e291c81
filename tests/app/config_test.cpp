// Reading "Config.txt" into RunParameters, and the per-mode value checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Config.h"
#include "model/ModelFile.h"
#include "tests/support/Text.h"
#include "tests/support/TempDir.h"

using namespace partdet;

namespace {

// A file holding `text`, alone in a scratch folder removed afterwards.
class TempFile {
public:
    // The unnamed stream is closed at the end of the statement, so the text is complete on disk
    // before a test reads it. Binary mode keeps CR LF pairs and byte order marks as given.
    explicit TempFile(const std::string& text) : path_(dir_.file("config.txt")) {
        std::ofstream(path_, std::ios::binary) << text;
    }
    const std::string& path() const { return path_; }

private:
    // Must stay declared before path_: members are initialised in order of declaration, and path_
    // is built from dir_. As a member, the folder lasts as long as the object.
    partdet::testing::TempDir dir_{"config"};
    std::string path_;
};

struct Loaded {
    RunParameters params;
    std::vector<std::string> unknown;
    bool found = false;
};

// The scratch file is gone once this returns, so the result holds its own copies. It keeps the
// unknown words and the found flag beside the parameters, since a missing file and an empty one
// give the same values.
Loaded load(const std::string& text) {
    TempFile file(text);
    Loaded l;
    loadRunParameters(file.path(), l.params, &l.found, &l.unknown);
    return l;
}

// The example folder is found relative to the test data, two levels up, so moving either folder
// breaks the tests that start from the example.
std::string exampleConfigPath() {
    return std::string(PARTDET_TEST_DATA_DIR) + "/../../examples/Config.txt";
}

// examples/Config.txt, then the Config.txt of every folder of examples/ in
// name order: each worked example is held to the same checks as the others.
std::vector<std::string> exampleConfigPaths() {
    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(exampleConfigPath()).parent_path()))
        if (entry.is_directory() && fs::exists(entry.path() / "Config.txt"))
            folders.push_back((entry.path() / "Config.txt").string());
    // A directory iterator gives no defined order, hence the sort. The top-level file is put in
    // front afterwards, so that sorting cannot move it.
    std::sort(folders.begin(), folders.end());
    folders.insert(folders.begin(), exampleConfigPath());
    return folders;
}

// Values every mode accepts.
RunParameters validParameters() {
    // Starts from the example file, so a test that changes one field gets messages about that
    // field alone. This holds as long as the example passes the checks of both modes, which a test
    // below verifies.
    Loaded l;
    loadRunParameters(exampleConfigPath(), l.params, &l.found, &l.unknown);
    // ASSERT_TRUE would not compile here, since it returns without a value and this function
    // returns one.
    EXPECT_TRUE(l.found);
    return l.params;
}

std::string readmePath() { return std::string(PARTDET_TEST_DATA_DIR) + "/../../README.md"; }

// The cells of each row of the first Markdown table whose header line is
// `header`, searched from the first line that starts with `after` on.
std::vector<std::vector<std::string>> markdownTable(const std::string& path, const std::string& after,
                                                    const std::string& header) {
    std::ifstream in(path);
    std::string line;
    // Both searches advance the same stream, so a header line above the starting text is not
    // taken. If either text is missing, the stream runs to its end and the result is empty;
    // callers have to check for that.
    while (std::getline(in, line) && line.compare(0, after.size(), after) != 0) {
    }
    while (std::getline(in, line) && line != header) {
    }
    std::vector<std::vector<std::string>> rows;
    if (!std::getline(in, line)) return rows;  // the |---| line
    while (std::getline(in, line) && !line.empty() && line[0] == '|') {
        std::vector<std::string> cells;
        // Dropping the leading bar avoids an empty first cell. For "| a | b |" the row becomes " a
        // | b |", which gives two cells, as nothing follows the last bar.
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) {
            // Cells lose their surrounding blanks: in " key " the first letter is at 1 and the
            // last at 3, so 3 characters are kept. A cell of blanks alone has no such position and
            // becomes an empty text.
            const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        rows.push_back(cells);
    }
    return rows;
}

// The words in backticks, in order.
std::vector<std::string> quotedWords(const std::string& text) {
    std::vector<std::string> words;
    // Each round resumes behind the closing backtick, so the text between two quoted words is not
    // taken for a word. A backtick without a partner ends the search.
    for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
        const size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        words.push_back(text.substr(open + 1, close - open - 1));
        open = close + 1;
    }
    return words;
}

// Splits at every occurrence of `separator`.
std::vector<std::string> splitAt(const std::string& text, const std::string& separator) {
    // The result has one part more than there are separators, so a text without any comes back
    // whole. The separator must not be empty, because the search would then stay at the same
    // position forever.
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

using partdet::testing::replaced;

}  // namespace

TEST(ConfigFile, PairsAndConversions) {
    struct Case {
        const char* name;
        const char* text;
        std::function<void(const RunParameters&)> check;
        std::vector<std::string> unknown;
    };
    // The file is read as blank-separated words taken two by two, whatever the line breaks. In the
    // stray word case "#" takes Interval_Train as its value and the first 10 takes Interval_Test,
    // so both intervals stay 0 and the unknown keys are "#" and "10". The last 10 has no partner
    // and is dropped without a mention in that list.
    const std::vector<Case> cases = {
        {"last occurrence wins", "SVM_C 0.5\nSVM_C 2\n", [](const RunParameters& p) { EXPECT_EQ(p.SVM_C, 2.0f); }, {}},
        {"trailing key without value is dropped",
         "MaxV 3 MaxL 2 Max_CCCP_Iter",
         [](const RunParameters& p) {
             EXPECT_EQ(p.MaxV, 3);
             EXPECT_EQ(p.MaxL, 2);
             EXPECT_EQ(p.Max_CCCP_Iter, 0);
         },
         {}},
        {"a stray word shifts the pairing",
         "# Interval_Train 10 Interval_Test 10",
         [](const RunParameters& p) {
             EXPECT_EQ(p.Interval_Train, 0);
             EXPECT_EQ(p.Interval_Test, 0);
         },
         {"#", "10"}},
        {"keys are case-sensitive", "svm_c 1.5", [](const RunParameters& p) { EXPECT_EQ(p.SVM_C, 0.0f); }, {"svm_c"}},
        {"a path cannot hold a space",
         "strDataPathName C:\\My Data set",
         [](const RunParameters& p) { EXPECT_EQ(p.strDataPathName, "C:\\My"); },
         {"Data"}},
        {"key and value on separate lines, tabs and CR LF",
         "MaxV\r\n\t5\r\nstrClassName\tCar\r\n",
         [](const RunParameters& p) {
             EXPECT_EQ(p.MaxV, 5);
             EXPECT_EQ(p.strClassName, "Car");  // texts are taken unchanged
         },
         {}},
        {"integers convert like atoi",
         "Interval_Train 12abc Interval_Test abc MaxV -3 MaxL +4 BinSize_HoG 8.9 MaxR 0x10",
         [](const RunParameters& p) {
             // Conversion stops at the first character that does not fit: 12abc gives 12, 8.9
             // gives 8, and 0x10 gives 0 because it ends at the x. A word without leading digits
             // gives 0 as well.
             EXPECT_EQ(p.Interval_Train, 12);
             EXPECT_EQ(p.Interval_Test, 0);
             EXPECT_EQ(p.MaxV, -3);
             EXPECT_EQ(p.MaxL, 4);
             EXPECT_EQ(p.BinSize_HoG, 8);
             EXPECT_EQ(p.MaxR, 0);
         },
         {}},
        {"reals convert like atof",
         "SVM_C 1e-2 Bias_Node 2.5xyz Bias_Neg abc NegPicCnt_Ratio .5 Overlap_Root -0.25",
         [](const RunParameters& p) {
             EXPECT_EQ(p.SVM_C, 0.01f);
             EXPECT_EQ(p.Bias_Node, 2.5f);
             EXPECT_EQ(p.Bias_Neg, 0.0f);
             EXPECT_EQ(p.NegPicCnt_Ratio, 0.5f);
             EXPECT_EQ(p.Overlap_Root, -0.25f);
         },
         {}},
        {"reals are floats except SMO_epsilon",
         "Overlap_NMS 0.5 Overlap_Root 0.7 SMO_epsilon 0.001",
         [](const RunParameters& p) {
             EXPECT_EQ(p.Overlap_NMS, 0.5f);
             // 0.7 has no exact binary form, so its float and double values differ. The two checks
             // together show that Overlap_Root was narrowed to float, while the SMO_epsilon check
             // below holds only if the value stayed a double.
             EXPECT_EQ(static_cast<double>(p.Overlap_Root), static_cast<double>(0.7f));
             EXPECT_NE(static_cast<double>(p.Overlap_Root), 0.7);
             EXPECT_EQ(p.SMO_epsilon, 0.001);
         },
         {}},
        {"an empty file gives empty texts and zero numbers",
         "",
         [](const RunParameters& p) {
             EXPECT_EQ(p.strDataPathName, "");
             EXPECT_EQ(p.strModelFileName, "");
             EXPECT_EQ(p.BinSize_HoG, 0);
             EXPECT_EQ(p.Overlap_NMS, 0.0f);
             EXPECT_EQ(p.SMO_epsilon, 0.0);  // the preset 0.01 is overwritten
         },
         {}},
    };
    // The cases hold files that the review tests below would complain about; loading itself
    // accepts them all, and the file counts as found even when it is empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l = load(c.text);
        EXPECT_TRUE(l.found);
        c.check(l.params);
        EXPECT_EQ(l.unknown, c.unknown);
    }
}

TEST(ConfigFile, MissingFileReadsAsEmpty) {
    RunParameters p;
    // Checked before loading, so that the 0.0 expected below can come from the load alone and not
    // from the initial value.
    EXPECT_EQ(p.SMO_epsilon, 0.01);
    // The flag and the list start with wrong contents on purpose: the load has to overwrite both
    // and not merely leave them alone when there is no file.
    bool found = true;
    std::vector<std::string> unknown{"stale"};
    loadRunParameters("/nonexistent/partdet/Config.txt", p, &found, &unknown);
    EXPECT_FALSE(found);
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(p.SMO_epsilon, 0.0);
    EXPECT_EQ(p.MaxV, 0);
}

TEST(ConfigCheck, NanAndOverflowingRealsReadFromTheFileAreRefused) {
    // atof reads "nan", "inf" and 1e999; a float cannot hold 1e39.
    RunParameters p = validParameters();
    // Only these four values are copied into valid parameters. Checking the loaded ones directly
    // would add a message for each key that this short file lacks.
    TempFile file("Overlap_NMS nan SVM_C 1e39 Bias_Neg 1e999 SMO_epsilon inf");
    RunParameters read;
    loadRunParameters(file.path(), read);
    p.Overlap_NMS = read.Overlap_NMS;
    p.SVM_C = read.SVM_C;
    p.Bias_Neg = read.Bias_Neg;
    p.SMO_epsilon = read.SMO_epsilon;
    // Messages follow the key table, not the file, where Overlap_NMS comes first. Training leaves
    // out Overlap_NMS, and detection leaves out SVM_C and SMO_epsilon, because each mode checks
    // the values it uses.
    EXPECT_EQ(checkRunParameters(p, 0),
              (std::vector<std::string>{"SVM_C = inf (needs a finite number)", "SMO_epsilon = inf (needs a finite number)",
                                        "Bias_Neg = inf (needs a finite number)"}));
    EXPECT_EQ(checkRunParameters(p, 1), (std::vector<std::string>{"Bias_Neg = inf (needs a finite number)",
                                                                   "Overlap_NMS = nan (needs a finite number)"}));
}

TEST(ConfigFile, GetAndKeyTable) {
    TempFile file("b 2 a 1 a 3");
    ConfigFile config(file.path());
    ASSERT_TRUE(config.load());
    // The initial "x" shows that asking for an absent key clears the text: a caller's default does
    // not survive the call.
    std::string v = "x";
    config.get("a", v);
    EXPECT_EQ(v, "3");
    config.get("missing", v);
    EXPECT_EQ(v, "");
    // Three pairs but two entries, since the repeated key a keeps one entry with its later value.
    EXPECT_EQ(config.entries().size(), 2u);

    // These positions pin the order of the key table, which other tests rely on for the order of
    // messages. Inserting a key before SMO_epsilon moves index 17 and needs a change here.
    EXPECT_STREQ(ConfigKeys[0].name, "strDataPathName");
    EXPECT_STREQ(ConfigKeys[17].name, "SMO_epsilon");
    EXPECT_STREQ(std::end(ConfigKeys)[-1].name, "Overlap_NMS");
    for (const ConfigKey& key : ConfigKeys) EXPECT_TRUE(isConfigKey(key.name)) << key.name;
    EXPECT_FALSE(isConfigKey("svm_c"));
}

TEST(ConfigExample, HoldsEveryKeyOnceAndSuitsBothModes) {
    const std::vector<std::string> paths = exampleConfigPaths();
    EXPECT_GE(paths.size(), 3u) << "examples/Config.txt, voc2007-car and voc2007-person";
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ConfigFile config(path);
        ASSERT_TRUE(config.load());
        // Every key once; an optional key (absent: the behaviour without it)
        // at most once.
        std::size_t optionalAbsent = 0;
        for (const ConfigKey& key : ConfigKeys) {
            // A key counts as optional when neither mode needs it but training checks its value.
            // MaxR is needed by neither and is not checked, so it is not optional and has to
            // appear in each example.
            const bool optional = !key.training.needed && !key.detection.needed && key.training.kind != KeyNeed::Unchecked;
            const std::size_t count = config.entries().count(key.name);
            if (optional) {
                EXPECT_LE(count, 1u) << key.name;
                optionalAbsent += count == 0 ? 1 : 0;
            } else {
                EXPECT_EQ(count, 1u) << key.name;
            }
        }
        // With every required key present, this sum reaches the table size only if the file has no
        // word in key position that the table lacks.
        EXPECT_EQ(config.entries().size() + optionalAbsent, std::size(ConfigKeys));
        Loaded l;
        loadRunParameters(path, l.params, &l.found, &l.unknown);
        EXPECT_TRUE(checkRunParameters(l.params, 0).empty());
        EXPECT_TRUE(checkRunParameters(l.params, 1).empty());
    }
}

TEST(ConfigCheck, OneMessagePerViolationForTheModeThatRuns) {
    struct Case {
        const char* name;
        std::function<void(RunParameters&)> change;
        std::vector<std::string> training, detection;
    };
    // Each change is applied to otherwise valid parameters and the complete lists are compared, so
    // a case also proves that no other message appears. An empty list means that the mode accepts
    // the change, as training does with Interval_Test = 0.
    const std::vector<Case> cases = {
        {"cell size",
         [](RunParameters& p) { p.BinSize_HoG = 0; },
         {"BinSize_HoG = 0 (needs a value > 0)"},
         {"BinSize_HoG = 0 (needs a value > 0)"}},
        {"training interval",
         [](RunParameters& p) { p.Interval_Train = -1; },
         {"Interval_Train = -1 (needs a value > 0)"},
         {}},
        {"test interval", [](RunParameters& p) { p.Interval_Test = 0; }, {}, {"Interval_Test = 0 (needs a value > 0)"}},
        {"low bound",
         [](RunParameters& p) { p.CellNumber_LowBound = 0; },
         {"CellNumber_LowBound = 0 (needs a value > 0)"},
         {"CellNumber_LowBound = 0 (needs a value > 0)"}},
        {"feature planes", [](RunParameters& p) { p.Dim_HoG = 31; }, {"Dim_HoG = 31 (needs exactly 32)"}, {}},
        {"deformation terms", [](RunParameters& p) { p.Dim_Shape = 5; }, {"Dim_Shape = 5 (needs exactly 4)"}, {}},
        {"views and levels",
         [](RunParameters& p) {
             p.MaxV = 0;
             p.MaxL = 0;
         },
         {"MaxV = 0 (needs a value > 0)", "MaxL = 0 (needs a value > 0)"},
         {}},
        {"store sizes",
         [](RunParameters& p) {
             p.MaxPerInstCnt = 0;
             p.MaxViewInstCnt = -5;
             p.Max_KKT_Iter = 0;
         },
         {"MaxPerInstCnt = 0 (needs a value > 0)", "MaxViewInstCnt = -5 (needs a value > 0)",
          "Max_KKT_Iter = 0 (needs a value > 0)"},
         {}},
        {"model file",
         [](RunParameters& p) { p.strModelFileName.clear(); },
         {"strModelFileName = \"\" (needs a file name for the trained model)"},
         {"strModelFileName = \"\" (needs the model file name)"}},
        {"list files",
         [](RunParameters& p) {
             p.strTrainSetFileName.clear();
             p.strTestSetFileName.clear();
         },
         {"strTrainSetFileName = \"\" (needs the training list file name)"},
         {"strTestSetFileName = \"\" (needs the test list file name)"}},
        {"upper limits where the cost explodes",
         [](RunParameters& p) {
             p.Interval_Train = 21;
             p.Interval_Test = 1000;
             p.CellNumber_LowBound = 2147483647;
             p.BinSize_HoG = 2147483647;
             // Both values exceed their own limits, and the expected list has no message about the
             // node total: that joint check is reported when each value is acceptable by itself,
             // as in the case with MaxV = 2 and MaxL = 5.
             p.MaxV = 17;
             p.MaxL = 12;
             p.MaxPerInstCnt = 10001;
             p.MaxViewInstCnt = 20001;
             p.Max_CCCP_Iter = 10000;
             p.Max_SMO_Iter = 2147483647;
         },
         {"Interval_Train = 21 (needs a value <= 20)", "CellNumber_LowBound = 2147483647 (needs a value <= 1000)",
          "BinSize_HoG = 2147483647 (needs a value <= 64)", "MaxV = 17 (needs a value <= 16)",
          "MaxL = 12 (needs a value <= 5)", "MaxPerInstCnt = 10001 (needs a value <= 10000)",
          "MaxViewInstCnt = 20001 (needs a value <= 20000)", "Max_CCCP_Iter = 10000 (needs a value <= 9999)",
          "Max_SMO_Iter = 2147483647 (needs a value <= 10000)"},
         {"Interval_Test = 1000 (needs a value <= 20)", "CellNumber_LowBound = 2147483647 (needs a value <= 1000)",
          "BinSize_HoG = 2147483647 (needs a value <= 64)"}},
        {"largest accepted values",
         [](RunParameters& p) {
             p.Interval_Train = p.Interval_Test = 20;
             p.CellNumber_LowBound = 1000;
             p.BinSize_HoG = 64;
             p.MaxV = 16;
             p.MaxL = 3;  // 32 components of 1 + 9 + 36 nodes: 1472
             p.MaxPerInstCnt = 10000;
             p.MaxViewInstCnt = 20000;
             p.Max_CCCP_Iter = 9999;
             p.Max_SMO_Iter = 10000;
         },
         {},
         {}},
        {"deepest tree with one view", [](RunParameters& p) {
             p.MaxV = 1;
             p.MaxL = 5;  // 2 x (1 + 9 + 36 + 144 + 576) = 1532 nodes
         }, {}, {}},
        {"views and depth that together give too many nodes",
         [](RunParameters& p) {
             // Two views make four components, and five levels give each 1 + 9 + 36 + 144 + 576 =
             // 766 nodes. That is 3064 in total, above the 2048 allowed, although each value
             // passes its own limit.
             p.MaxV = 2;
             p.MaxL = 5;
         },
         {"MaxV = 2 with MaxL = 5 gives 3064 filter nodes (needs at most 2048; each holds about 400 kB of scan maps)"},
         {}},
        {"real values that are not finite",
         [](RunParameters& p) {
             p.SVM_C = std::numeric_limits<float>::infinity();
             p.SMO_epsilon = -std::numeric_limits<double>::infinity();
             // NaN compares false with everything, so a plain range test could let it through; it
             // needs the check for finite numbers.
             p.Bias_Node = std::nanf("");
             p.Bias_Neg = std::nanf("");
             p.NegPicCnt_Ratio = std::numeric_limits<float>::infinity();
             p.Overlap_Root = std::nanf("");
             p.Overlap_NMS = std::nanf("");
         },
         {"SVM_C = inf (needs a finite number)", "SMO_epsilon = -inf (needs a finite number)",
          "Bias_Node = nan (needs a finite number)", "Bias_Neg = nan (needs a finite number)",
          "NegPicCnt_Ratio = inf (needs a finite number)", "Overlap_Root = nan (needs a finite number)"},
         {"Bias_Neg = nan (needs a finite number)", "Overlap_NMS = nan (needs a finite number)"}},
        {"values no mode checks",
         [](RunParameters& p) {
             // A negative weight, no iterations and a negative MaxR pass in both modes. The check
             // refuses what it has a rule for and does not judge whether a value is sensible.
             p.SVM_C = -1.0f;
             p.Max_CCCP_Iter = 0;
             p.MaxR = -7;
         },
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunParameters p = validParameters();
        c.change(p);
        // Kept for the last check of the loop: a correction made while checking, for instance of
        // the cell size 0 in the first case, would show up there.
        const RunParameters before = p;
        EXPECT_EQ(checkRunParameters(p, 0), c.training);
        EXPECT_EQ(checkRunParameters(p, 1), c.detection);
        // A mode other than 0 and 1 uses no values, so even the worst case here gives no message.
        EXPECT_TRUE(checkRunParameters(p, 2).empty());
        EXPECT_EQ(p.BinSize_HoG, before.BinSize_HoG);
    }
}

// Crossed size limits are no fault: training sizes every root for
// MinDetectSize and says so in one warning that names both keys.
TEST(ConfigCheck, CrossedDetectSizesWarnOnlyWhenTraining) {
    struct Case {
        const char* name;
        int minSize, maxSize;
        std::vector<std::string> training;
    };
    // The equal case fixes the boundary: the warning needs a minimum strictly above the maximum.
    const Case cases[] = {
        {"crossed", 5000, 3000,
         {"MinDetectSize = 5000 is above MaxDetectSize = 3000; every root filter is sized for an area of 5000 "
          "(MinDetectSize wins)"}},
        {"equal", 3000, 3000, {}},
        {"ordered", 1000, 3900, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunParameters p = validParameters();
        p.MinDetectSize = c.minSize;
        p.MaxDetectSize = c.maxSize;
        // Crossed sizes must stay out of this list, because an entry in it stands for a violation;
        // the separate list of warnings carries the message instead.
        EXPECT_TRUE(checkRunParameters(p, 0).empty());
        EXPECT_EQ(runParameterWarnings(p, 0), c.training);
        EXPECT_TRUE(runParameterWarnings(p, 1).empty());
        EXPECT_TRUE(runParameterWarnings(p, 2).empty());
    }
}

// Training makes only models that the model reader takes back: every MaxV
// and MaxL the check lets through gives at most MaxModelNodes nodes, and
// every pair beyond it is refused.
TEST(ConfigCheck, NodeLimitIsTheModelReadersBound) {
    // The configuration check and the model reader each have a constant for this limit. If they
    // drifted apart, training could write a model that detection then refuses to read.
    EXPECT_EQ(ConfigLimits::MaxTreeNodes, MaxModelNodes);
    long long largestAccepted = 0;
    int refused = 0;
    for (int views = 1; views <= ConfigLimits::MaxViews; ++views)
        for (int levels = 1; levels <= ConfigLimits::MaxTreeLevels; ++levels) {
            SCOPED_TRACE(std::to_string(views) + " views, " + std::to_string(levels) + " levels");
            RunParameters p = validParameters();
            p.MaxV = views;
            p.MaxL = levels;
            // For 16 views and 3 levels this is 32 x 46 = 1472, which is accepted; for 2 views and
            // 5 levels it is 3064, which is refused.
            const long long nodes = modelNodeCount(views, levels);
            if (checkRunParameters(p, 0).empty()) {
                EXPECT_LE(nodes, MaxModelNodes);
                largestAccepted = std::max(largestAccepted, nodes);
            } else {
                EXPECT_GT(nodes, MaxModelNodes);
                ++refused;
            }
        }
    // Without these two checks the loop would also pass if every pair were refused or every pair
    // accepted. The largest accepted total has to use more than half of the limit, so the check
    // cannot be much stricter than needed.
    EXPECT_GT(largestAccepted, MaxModelNodes / 2);
    EXPECT_GT(refused, 0);
}

TEST(ConfigCheck, EmptyConfigurationListsEveryNeed) {
    // Default values stand for a run without any settings. Keys for which zero is acceptable, such
    // as SVM_C or Max_CCCP_Iter, therefore do not appear in the lists below.
    const RunParameters empty;
    const std::vector<std::string> training = checkRunParameters(empty, 0);
    const std::vector<std::string> detection = checkRunParameters(empty, 1);
    // A message starts with its key followed by a blank, so cutting at the first blank leaves the
    // key: "MaxV = 0 (needs a value > 0)" becomes "MaxV".
    auto keysOf = [](const std::vector<std::string>& messages) {
        std::vector<std::string> keys;
        for (const std::string& m : messages) keys.push_back(m.substr(0, m.find(' ')));
        return keys;
    };
    EXPECT_EQ(keysOf(training),
              (std::vector<std::string>{"strDataPathName", "strClassName", "strModelFileName", "strTrainSetFileName",
                                        "Interval_Train", "CellNumber_LowBound", "BinSize_HoG", "Dim_HoG", "Dim_Shape",
                                        "MaxV", "MaxL", "MaxPerInstCnt", "MaxViewInstCnt", "Max_KKT_Iter"}));
    EXPECT_EQ(keysOf(detection),
              (std::vector<std::string>{"strDataPathName", "strClassName", "strModelFileName", "strTestSetFileName",
                                        "Interval_Test", "CellNumber_LowBound", "BinSize_HoG"}));
    EXPECT_TRUE(checkRunParameters(empty, -1).empty());
}

// The README documents the key table: its Config.txt table has one row per
// key, in reading order and with its type, and its table of checks names
// exactly the keys some mode checks, each with the modes that check it.
TEST(ConfigDocs, ReadmeTablesFollowTheKeyTable) {
    // Indexed by the numeric value of the key type, so the words have to stand in the order of
    // that enumeration; a new or moved type needs the same change here.
    const char* const typeWords[] = {"text", "integer", "real", "real (double)"};
    std::vector<std::string> expected, documented;
    for (const ConfigKey& key : ConfigKeys)
        expected.push_back(std::string("`") + key.name + "` " + typeWords[static_cast<int>(key.type())]);
    for (const auto& row : markdownTable(readmePath(), "## Config.txt", "| key | type | meaning | sensible value |"))
        documented.push_back(row.size() > 1 ? row[0] + " " + row[1] : row.at(0));
    EXPECT_EQ(documented, expected);

    // Two maps from key to modes are built independently, one from the key table and one from the
    // README, and compared at the end. A key or mode missing on either side therefore fails the
    // test.
    std::map<std::string, std::set<int>> checked, documentedChecks;
    for (const ConfigKey& key : ConfigKeys)
        for (int mode : {0, 1})
            if (key.need(mode).kind != KeyNeed::Unchecked) checked[key.name].insert(mode);
    const std::map<std::string, std::set<int>> modesOf = {
        {"training", {0}}, {"detection", {1}}, {"both modes", {0, 1}}};
    const auto checks = markdownTable(readmePath(), "Before a run", "| key | needed by | allowed |");
    // An absent table would come back as no rows and leave the loop with nothing to check, so the
    // test stops with a clear reason.
    ASSERT_FALSE(checks.empty()) << "README table of checks not found";
    for (const auto& row : checks) {
        SCOPED_TRACE(row.at(0));
        ASSERT_GE(row.size(), 2u);
        for (const std::string& word : quotedWords(row[0])) EXPECT_TRUE(isConfigKey(word)) << word;
        if (row[0].find(" with ") != std::string::npos) continue;  // a joint check of keys listed on their own
        // "`a` / `b` | training / detection" pairs the keys and the modes.
        const std::vector<std::string> keys = splitAt(row[0], " / "), needs = splitAt(row[1], " / ");
        ASSERT_EQ(keys.size(), needs.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(modesOf.count(needs[i]), 1u) << needs[i];
            for (const std::string& word : quotedWords(keys[i]))
                documentedChecks[word].insert(modesOf.at(needs[i]).begin(), modesOf.at(needs[i]).end());
        }
    }
    EXPECT_EQ(documentedChecks, checked);
}

namespace {

// One finding as "LINE error|warning: text".
std::vector<std::string> findings(const std::string& text, int mode) {
    TempFile file(text);
    ConfigFile config(file.path());
    EXPECT_TRUE(config.load());
    std::vector<std::string> out;
    for (const ConfigIssue& issue : reviewConfigFile(config, mode))
        out.push_back(std::to_string(issue.line) + (issue.error ? " error: " : " warning: ") + issue.text);
    return out;
}

std::string exampleText() {
    std::ifstream in(exampleConfigPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ConfigFile, WordsKeepTheirLinesAndAByteOrderMarkAtTheStartIsSkipped) {
    TempFile file("\n\nMaxV\n\n3\r\nMaxL 2 Dim_HoG\n");
    ConfigFile config(file.path());
    ASSERT_TRUE(config.load());
    ASSERT_EQ(config.pairs().size(), 2u);
    EXPECT_EQ(config.pairs()[0].keyLine, 3);
    EXPECT_EQ(config.pairs()[0].valueLine, 5);
    EXPECT_EQ(config.pairs()[1].keyLine, 6);
    EXPECT_EQ(config.valueLine("MaxL"), 6);
    // Lines count from 1, so 0 is free to mean that the key has no value in the file.
    EXPECT_EQ(config.valueLine("MaxR"), 0);
    EXPECT_EQ(config.loneWord(), "Dim_HoG");
    EXPECT_EQ(config.loneWordLine(), 6);

    ConfigFile plain(exampleConfigPath()), marked(std::string(PARTDET_TEST_DATA_DIR) + "/config/bom.txt");
    ASSERT_TRUE(plain.load());
    ASSERT_TRUE(marked.load());
    // The marked fixture has to hold the same pairs as the example configuration, so a change to
    // the example needs the same change in bom.txt.
    EXPECT_EQ(marked.entries(), plain.entries());
    EXPECT_EQ(marked.pairs()[0].keyLine, 1);

    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> entries;
    };
    // A hexadecimal escape runs on as long as hexadecimal digits follow. The words here start with
    // M, which ends it; a word starting with a digit or a letter from A to F would be swallowed
    // and needs a split literal.
    const Case cases[] = {
        {"a mark alone", "\xEF\xBB\xBF", {}},
        {"a mark not at the start is part of a word", "MaxV 1\n\xEF\xBB\xBFMaxL 2",
         {{"MaxV", "1"}, {"\xEF\xBB\xBFMaxL", "2"}}},
        {"half a mark is part of the word", "\xEF\xBBMaxV 1", {{"\xEF\xBBMaxV", "1"}}},
        {"two marks: the second is part of the word", "\xEF\xBB\xBF\xEF\xBB\xBFMaxV 1",
         {{"\xEF\xBB\xBFMaxV", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile f(c.text);
        ConfigFile cf(f.path());
        ASSERT_TRUE(cf.load());
        EXPECT_EQ(cf.entries(), c.entries);
        // The same words given in memory read the same.
        ConfigFile inMemory("config");
        // No file named "config" is needed, since the words come from the given text. The mark has
        // to be skipped here too, so both ways of loading must give the same entries.
        inMemory.loadText(c.text);
        EXPECT_EQ(inMemory.entries(), c.entries);
    }
    ConfigFile inMemory("config");
    inMemory.loadText("\n\nMaxV\n\n3\r\nMaxL 2 Dim_HoG\n");
    ASSERT_EQ(inMemory.pairs().size(), 2u);
    EXPECT_EQ(inMemory.pairs()[0].valueLine, 5);
    EXPECT_EQ(inMemory.loneWord(), "Dim_HoG");
    EXPECT_EQ(inMemory.loneWordLine(), 6);
}

TEST(ConfigFile, UnreadableFileTellsWhy) {
    ConfigFile missing("/nonexistent/partdet/Config.txt");
    EXPECT_FALSE(missing.load());
    EXPECT_EQ(missing.fault(), "No such file or directory");
    // A folder can exist and still not be readable as a configuration, so the reason has to differ
    // from that of a missing file, and no entries may be left behind.
    partdet::testing::TempDir dir("config-folder");
    ConfigFile folder(dir.str());
    EXPECT_FALSE(folder.load());
    EXPECT_EQ(folder.fault(), "is a directory");
    EXPECT_TRUE(folder.entries().empty());
}

TEST(ConfigReview, NearestKeyOfAnUnknownWord) {
    struct Case {
        const char* word;
        const char* nearest;  // nullptr: none
    };
    // Swapping two neighbours counts as one edit, and a difference in letter case alone beats a
    // real edit. Longer keys accept two edits: Overlap_NMSXY is still matched, Overlap_NMSXYZ is
    // not. Keys of up to five letters accept one, so "Mx", two letters short of MaxV, finds
    // nothing.
    const Case cases[] = {
        {"Overlap_NSM", "Overlap_NMS"},     // two neighbours swapped
        {"overlap_nms", "Overlap_NMS"},     // letter case only
        {"OVERLAP_NMS", "Overlap_NMS"},
        {"Overlap_NM", "Overlap_NMS"},      // one letter missing
        {"Overlap_NMSXY", "Overlap_NMS"},   // two edits
        {"Overlap_NMSXYZ", nullptr},        // three
        {"Interval_Tset", "Interval_Test"},
        {"Interval_Trian", "Interval_Train"},
        {"Interval", nullptr},
        {"Bias_Ne", "Bias_Neg"},  // one edit beats Bias_Node's two
        {"svm_c", "SVM_C"},
        {"SVMC", "SVM_C"},
        {"SVM", nullptr},         // keys of up to five letters allow one edit
        {"MaxV_", "MaxV"},
        {"maxl", "MaxL"},         // case only beats MaxV's one edit
        {"MaxX", "MaxV"},         // a tie goes to the key first in the table
        {"Max", "MaxV"},
        {"Mx", nullptr},
        {"SMO_epsilon", nullptr},  // a key is no unknown word
        {"#", nullptr},
        {"10", nullptr},
        {"Comment", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const char* nearest = nearestConfigKey(c.word);
        // The result is a null pointer when no key is near enough. The message in the second
        // branch prints the pointer only after a failure, and then it is not null.
        if (c.nearest)
            EXPECT_STREQ(nearest, c.nearest);
        else
            EXPECT_EQ(nearest, nullptr) << nearest;
    }
}

// A number is one whole token; an accepted one converts exactly as atoi or
// atof (narrowed to float but for SMO_epsilon) would.
TEST(ConfigReview, NumbersAreWholeTokens) {
    struct Case {
        const char* key;
        const char* text;
        const char* fault;  // nullptr: accepted
    };
    const char* whole = "not a whole number";
    const char* range = "out of range: integers lie in -2147483648 ... 2147483647";
    const char* decimal = "not a decimal number; write it like 0.5 or 1e-3";
    // The table sets the review apart from the conversion: atoi would take 8 from "8px", but the
    // review wants the whole word to be a number. The range cases lie one beyond each end of a
    // 32-bit integer, and 4294967301 is 2^32 + 5. Words such as nan and 0x1p3, which atof
    // understands, are refused because only decimal notation is allowed.
    const Case cases[] = {
        {"BinSize_HoG", "8", nullptr},
        {"MaxV", "+4", nullptr},
        {"MaxV", "-3", nullptr},
        {"MaxV", "007", nullptr},
        {"MaxV", "-0", nullptr},
        {"MaxR", "2147483647", nullptr},
        {"MaxR", "-2147483648", nullptr},
        {"BinSize_HoG", "8px", whole},
        {"BinSize_HoG", "8.0", whole},
        {"MaxR", "0x10", whole},
        {"MaxR", "1e3", whole},
        {"MaxR", "+", whole},
        {"MaxR", "-", whole},
        {"MaxR", "2147483648", range},
        {"MaxR", "-2147483649", range},
        {"MaxV", "4294967301", range},  // atoi would give 5
        {"MaxR", "99999999999999999999999", range},
        {"Overlap_NMS", "0.5", nullptr},
        {"Overlap_NMS", ".5", nullptr},
        {"Overlap_NMS", "5.", nullptr},
        {"Overlap_Root", "-0.25", nullptr},
        {"Overlap_Root", "0.7", nullptr},
        {"SVM_C", "+1", nullptr},
        {"SVM_C", "1E+2", nullptr},
        {"SMO_epsilon", "1e-3", nullptr},
        {"SMO_epsilon", "0.001", nullptr},
        {"Bias_Neg", "1e999", nullptr},  // well-formed; the finite check refuses it
        {"Overlap_NMS", "0,9", decimal},
        {"SVM_C", "1e", decimal},
        {"SVM_C", "1e+", decimal},
        {"SVM_C", "e5", decimal},
        {"SVM_C", ".", decimal},
        {"SVM_C", "1..2", decimal},
        {"SVM_C", "1e5x", decimal},
        {"Overlap_NMS", "nan", decimal},
        {"Bias_Neg", "-inf", decimal},
        {"SMO_epsilon", "0x1p3", decimal},
        {"strClassName", "8px", nullptr},  // texts take any word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        const std::string text = std::string(c.key) + " " + c.text + "\n";
        const std::vector<std::string> expected =
            c.fault ? std::vector<std::string>{std::string("1 warning: ") + c.key + " = \"" + c.text + "\" (" +
                                               c.fault + ")"}
                    : std::vector<std::string>{};
        // Mode 2 needs no keys, so a file with a single pair gives no messages about missing ones,
        // and a malformed number is reported as a warning.
        EXPECT_EQ(findings(text, 2), expected);
        // A refused word has no agreed value, so the comparison with the C conversions below
        // covers accepted words.
        if (c.fault) continue;
        const Loaded l = load(text);
        for (const ConfigKey& key : ConfigKeys) {
            // The table is searched for the row of this key because that row holds the pointer to
            // the matching member of the parameters.
            if (std::string(key.name) != c.key) continue;
            // std::get throws if the member pointer has another type than the case asks for, so
            // the switch also checks that the stated type of a key agrees with its member.
            switch (key.type()) {
            case KeyType::Integer:
                EXPECT_EQ(l.params.*std::get<int RunParameters::*>(key.member), std::atoi(c.text));
                break;
            case KeyType::Real:
                EXPECT_EQ(l.params.*std::get<float RunParameters::*>(key.member),
                          static_cast<float>(std::atof(c.text)));
                break;
            case KeyType::Double:
                EXPECT_EQ(l.params.*std::get<double RunParameters::*>(key.member), std::atof(c.text));
                break;
            case KeyType::Text:
                EXPECT_EQ(l.params.*std::get<std::string RunParameters::*>(key.member), c.text);
                break;
            }
        }
    }
}

TEST(ConfigReview, FindingsOfThePairsInLineOrder) {
    struct Case {
        const char* name;
        std::string text;
        int mode;
        std::vector<std::string> findings;
    };
    const std::string example = exampleText();
    const Case cases[] = {
        {"a valid complete file", example, 0, {}},
        {"a misspelt key is an error for a run", replaced(example, "Overlap_NMS", "Overlap_NSM"), 1,
         {"29 error: unknown key \"Overlap_NSM\" (did you mean \"Overlap_NMS\"?)"}},
        {"and a warning for another mode", replaced(example, "Overlap_NMS", "Overlap_NSM"), 7,
         {"29 warning: unknown key \"Overlap_NSM\" (did you mean \"Overlap_NMS\"?)"}},
        {"an unknown key far from every key", example + "Comment x\n", 0,
         {"30 warning: unknown key \"Comment\" (ignored)"}},
        {"a missing value: one message for the shifted pairs",
         "strClassName\nstrModelFileName Model.txt\nMaxV 2\nMaxL 3\n", 2,
         {"2 warning: \"strModelFileName\" is a key but stands as the value of \"strClassName\": a missing or extra "
          "word before it shifts the pairs (the next 2 pairs, up to line 4, are shifted too)",
          "4 warning: lone word \"3\" at the end (ignored)"}},
        {"one shifted pair after it", "strClassName strModelFileName\nModel.txt MaxV\n", 2,
         {"1 warning: \"strModelFileName\" is a key but stands as the value of \"strClassName\": a missing or extra "
          "word before it shifts the pairs (the next pair, on line 2, is shifted too)"}},
        {"a second missing value ends the shift",
         "MaxV MaxL 2 MaxR 3\nDim_HoG 32\nSVM_C Bias_Node 1 Bias_Neg 2\n", 2,
         {"1 warning: \"MaxL\" is a key but stands as the value of \"MaxV\": a missing or extra word before it "
          "shifts the pairs (the next 3 pairs, up to line 3, are shifted too)"}},
        {"an extra word", "MaxV 1 2 MaxL 3\n", 2,
         {"1 warning: \"MaxL\" is a key but stands as the value of \"2\": a missing or extra word before it shifts "
          "the pairs",
          "1 warning: lone word \"3\" at the end (ignored)"}},
        {"a key given three times", "SVM_C 1\nSVM_C 2\n\nSVM_C 3\n", 2,
         {"2 warning: SVM_C is set again (before on line 1); the later value wins",
          "4 warning: SVM_C is set again (before on line 2); the later value wins"}},
        {"an unknown key given twice", "Comment a Comment b", 2,
         {"1 warning: unknown key \"Comment\" (ignored)", "1 warning: unknown key \"Comment\" (ignored)"}},
        {"a key without a value at the end", example + "\nMax_CCCP_Iter\n", 0,
         {"31 error: key \"Max_CCCP_Iter\" has no value (ignored)"}},
        {"a word left over at the end", example + "0.5\n", 1, {"30 warning: lone word \"0.5\" at the end (ignored)"}},
        {"malformed and misspelt together", "BinSize_HoG 8px\nbinsize_hog 8\n", 2,
         {"1 warning: BinSize_HoG = \"8px\" (not a whole number)",
          "2 warning: unknown key \"binsize_hog\" (did you mean \"BinSize_HoG\"?)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lists are compared in order, and the text of a finding has no file name or program
        // name, which the program adds when it prints.
        EXPECT_EQ(findings(c.text, c.mode), c.findings);
    }
}

// A mode needs the keys it uses; an absent one is an error naming the mode
// and, for a text, what it names. A key named anywhere in the file (as a
// misspelt key, a shifted value, a lone word) is reported there instead.
TEST(ConfigReview, MissingKeysAreTheOnesTheModeNeeds) {
    auto missing = [](const std::string& text, int mode) {
        std::vector<std::string> keys;
        TempFile file(text);
        ConfigFile config(file.path());
        EXPECT_TRUE(config.load());
        for (const ConfigIssue& issue : reviewConfigFile(config, mode))
            if (issue.line == 0) {
                EXPECT_TRUE(issue.error);
                EXPECT_EQ(issue.keys.size(), 1u);
                keys.push_back(issue.keys.at(0));
            }
        return keys;
    };
    EXPECT_EQ(missing("", 1),
              (std::vector<std::string>{"strDataPathName", "strClassName", "strModelFileName", "strTestSetFileName",
                                        "Interval_Test", "CellNumber_LowBound", "BinSize_HoG", "MinDetectSize",
                                        "Bias_Node", "Bias_Neg", "Overlap_NMS"}));
    std::vector<std::string> training;
    // Built from the key table by leaving out the five keys that training can do without. A key
    // added to the table is therefore expected to be needed for training unless it is added to
    // this set.
    for (const ConfigKey& key : ConfigKeys)
        if (!std::set<std::string>{"strTestSetFileName", "Interval_Test", "MaxR", "Overlap_NMS", "Upsample_Octaves"}
                 .count(key.name))
            training.push_back(key.name);
    EXPECT_EQ(missing("", 0), training);
    EXPECT_TRUE(missing("", 2).empty());
    EXPECT_TRUE(missing("", -1).empty());

    const std::string example = exampleText();
    EXPECT_EQ(findings(replaced(example, "Overlap_NMS          0.5", ""), 1),
              std::vector<std::string>{"0 error: key \"Overlap_NMS\" is missing (detection needs it)"});
    EXPECT_EQ(findings(replaced(example, "strTestSetFileName   dataset/test.txt", ""), 1),
              std::vector<std::string>{
                  "0 error: key \"strTestSetFileName\" is missing (detection needs the test list file name)"});
    // The same gap is accepted in the other direction: training does not use Overlap_NMS, and
    // neither mode needs MaxR.
    EXPECT_TRUE(findings(replaced(example, "Overlap_NMS          0.5", ""), 0).empty());
    EXPECT_TRUE(findings(replaced(example, "MaxR                 1", ""), 0).empty());
    // The misspelt word already has its own finding with the suggested key, so a second message
    // that the key is missing would report one mistake twice.
    EXPECT_TRUE(missing(replaced(example, "Overlap_NMS", "overlap_nms"), 1).empty());
    EXPECT_TRUE(missing(example + "Overlap_NMS\n", 1).empty());

    // The complete configurations that come with partdet need nothing more.
    std::vector<std::string> complete = exampleConfigPaths();
    complete.push_back(std::string(PARTDET_TEST_DATA_DIR) + "/golden/Config.txt");
    for (const std::string& path : complete)
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(path + ", mode " + std::to_string(mode));
            ConfigFile config(path);
            ASSERT_TRUE(config.load());
            // Warnings count too, so these files may hold no unknown word, repeated key or
            // leftover word in whichever mode they are read.
            EXPECT_TRUE(reviewConfigFile(config, mode).empty());
        }
}

// The README's table of the keys each mode needs follows the key table.
TEST(ConfigDocs, ReadmeListsTheKeysEachModeNeeds) {
    const auto rows = markdownTable(readmePath(), "### Keys each mode needs", "| mode | needs these keys |");
    // The mode number is used as the row index below, so training has to be the first row and
    // detection the second.
    ASSERT_EQ(rows.size(), 2u);
    const char* const modes[] = {"training", "detection"};
    for (int mode : {0, 1}) {
        SCOPED_TRACE(modes[mode]);
        ASSERT_GE(rows[mode].size(), 2u);
        EXPECT_EQ(rows[mode][0], modes[mode]);
        const std::vector<std::string> words = quotedWords(rows[mode][1]);
        // A row either lists the needed keys or starts with "every key except " and lists the
        // others; this flag tells the two forms apart.
        const bool except = rows[mode][1].rfind("every key except ", 0) == 0;
        std::vector<std::string> documented, needed;
        for (const ConfigKey& key : ConfigKeys) {
            const bool listed = std::find(words.begin(), words.end(), key.name) != words.end();
            // The comparison covers both forms of the row: a listed key counts as needed in a
            // plain list, and an unlisted one counts when the row names exceptions. Both lists are
            // filled in table order, so the README may name its keys in another order.
            if (listed != except) documented.push_back(key.name);
            if (key.need(mode).needed) needed.push_back(key.name);
        }
        // The loop above looks up table keys alone and would pass over a quoted word that is no
        // key, such as a misspelt one; this check catches it.
        for (const std::string& word : words) EXPECT_TRUE(isConfigKey(word)) << word;
        EXPECT_EQ(documented, needed);
    }
}
