// Reading "Config.txt" into RunParameters, and the per-mode value checks.

#include <gtest/gtest.h>

#include <cmath>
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
#include "tests/support/TempDir.h"

using namespace partdet;

namespace {

// A file holding `text`, alone in a scratch folder removed afterwards.
class TempFile {
public:
    explicit TempFile(const std::string& text) : path_(dir_.file("config.txt")) {
        std::ofstream(path_, std::ios::binary) << text;
    }
    const std::string& path() const { return path_; }

private:
    partdet::testing::TempDir dir_{"config"};
    std::string path_;
};

struct Loaded {
    RunParameters params;
    std::vector<std::string> unknown;
    bool found = false;
};

Loaded load(const std::string& text) {
    TempFile file(text);
    Loaded l;
    loadRunParameters(file.path(), l.params, &l.found, &l.unknown);
    return l;
}

std::string exampleConfigPath() {
    return std::string(PARTDET_TEST_DATA_DIR) + "/../../examples/Config.txt";
}

// Values every mode accepts.
RunParameters validParameters() {
    Loaded l;
    loadRunParameters(exampleConfigPath(), l.params, &l.found, &l.unknown);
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
    while (std::getline(in, line) && line.compare(0, after.size(), after) != 0) {
    }
    while (std::getline(in, line) && line != header) {
    }
    std::vector<std::vector<std::string>> rows;
    if (!std::getline(in, line)) return rows;  // the |---| line
    while (std::getline(in, line) && !line.empty() && line[0] == '|') {
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) {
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
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

}  // namespace

TEST(ConfigFile, PairsAndConversions) {
    struct Case {
        const char* name;
        const char* text;
        std::function<void(const RunParameters&)> check;
        std::vector<std::string> unknown;
    };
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
    EXPECT_EQ(p.SMO_epsilon, 0.01);
    bool found = true;
    std::vector<std::string> unknown{"stale"};
    EXPECT_EQ(loadRunParameters("/nonexistent/partdet/Config.txt", p, &found, &unknown), 1);
    EXPECT_FALSE(found);
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(p.SMO_epsilon, 0.0);
    EXPECT_EQ(p.MaxV, 0);
}

TEST(ConfigCheck, NanAndOverflowingRealsReadFromTheFileAreRefused) {
    // atof reads "nan", "inf" and 1e999; a float cannot hold 1e39.
    RunParameters p = validParameters();
    TempFile file("Overlap_NMS nan SVM_C 1e39 Bias_Neg 1e999 SMO_epsilon inf");
    RunParameters read;
    loadRunParameters(file.path(), read);
    p.Overlap_NMS = read.Overlap_NMS;
    p.SVM_C = read.SVM_C;
    p.Bias_Neg = read.Bias_Neg;
    p.SMO_epsilon = read.SMO_epsilon;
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
    std::string v = "x";
    config.get("a", v);
    EXPECT_EQ(v, "3");
    config.get("missing", v);
    EXPECT_EQ(v, "");
    EXPECT_EQ(config.entries().size(), 2u);

    EXPECT_STREQ(ConfigKeys[0].name, "strDataPathName");
    EXPECT_STREQ(ConfigKeys[17].name, "SMO_epsilon");
    EXPECT_STREQ(std::end(ConfigKeys)[-1].name, "Overlap_NMS");
    for (const ConfigKey& key : ConfigKeys) EXPECT_TRUE(isConfigKey(key.name)) << key.name;
    EXPECT_FALSE(isConfigKey("svm_c"));
}

TEST(ConfigExample, HoldsEveryKeyOnceAndSuitsBothModes) {
    for (const std::string& path :
         {exampleConfigPath(), std::string(PARTDET_TEST_DATA_DIR) + "/../../examples/voc2007-car/Config.txt"}) {
        SCOPED_TRACE(path);
        ConfigFile config(path);
        ASSERT_TRUE(config.load());
        EXPECT_EQ(config.entries().size(), std::size(ConfigKeys));
        for (const ConfigKey& key : ConfigKeys) EXPECT_EQ(config.entries().count(key.name), 1u) << key.name;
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
             p.MaxV = 2;
             p.MaxL = 5;
         },
         {"MaxV = 2 with MaxL = 5 gives 3064 filter nodes (needs at most 2048; each holds about 400 kB of scan maps)"},
         {}},
        {"real values that are not finite",
         [](RunParameters& p) {
             p.SVM_C = std::numeric_limits<float>::infinity();
             p.SMO_epsilon = -std::numeric_limits<double>::infinity();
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
        const RunParameters before = p;
        EXPECT_EQ(checkRunParameters(p, 0), c.training);
        EXPECT_EQ(checkRunParameters(p, 1), c.detection);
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
        EXPECT_TRUE(checkRunParameters(p, 0).empty());
        EXPECT_EQ(runParameterWarnings(p, 0), c.training);
        EXPECT_TRUE(runParameterWarnings(p, 1).empty());
        EXPECT_TRUE(runParameterWarnings(p, 2).empty());
    }
}

TEST(ConfigCheck, EmptyConfigurationListsEveryNeed) {
    const RunParameters empty;
    const std::vector<std::string> training = checkRunParameters(empty, 0);
    const std::vector<std::string> detection = checkRunParameters(empty, 1);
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
    const char* const typeWords[] = {"text", "integer", "real", "real (double)"};
    std::vector<std::string> expected, documented;
    for (const ConfigKey& key : ConfigKeys)
        expected.push_back(std::string("`") + key.name + "` " + typeWords[static_cast<int>(key.type())]);
    for (const auto& row : markdownTable(readmePath(), "## Config.txt", "| key | type | meaning | sensible value |"))
        documented.push_back(row.size() > 1 ? row[0] + " " + row[1] : row.at(0));
    EXPECT_EQ(documented, expected);

    std::map<std::string, std::set<int>> checked, documentedChecks;
    for (const ConfigKey& key : ConfigKeys)
        for (int mode : {0, 1})
            if (key.need(mode).kind != KeyNeed::Unchecked) checked[key.name].insert(mode);
    const std::map<std::string, std::set<int>> modesOf = {
        {"training", {0}}, {"detection", {1}}, {"both modes", {0, 1}}};
    const auto checks = markdownTable(readmePath(), "Before a run", "| key | needed by | allowed |");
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
