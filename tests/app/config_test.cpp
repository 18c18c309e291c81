// Reading "Config.txt" into RunParameters, and the per-mode value checks.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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

    EXPECT_STREQ(ConfigKeys[0], "strDataPathName");
    EXPECT_STREQ(ConfigKeys[17], "SMO_epsilon");
    EXPECT_STREQ(ConfigKeys[28], "Overlap_NMS");
    for (const char* key : ConfigKeys) EXPECT_TRUE(isConfigKey(key)) << key;
    EXPECT_FALSE(isConfigKey("svm_c"));
}

TEST(ConfigExample, HoldsEveryKeyOnceAndSuitsBothModes) {
    ConfigFile config(exampleConfigPath());
    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.entries().size(), 29u);
    for (const char* key : ConfigKeys) EXPECT_EQ(config.entries().count(key), 1u) << key;
    const RunParameters p = validParameters();
    EXPECT_TRUE(checkRunParameters(p, 0).empty());
    EXPECT_TRUE(checkRunParameters(p, 1).empty());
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
