// partdet-multi: every class's results file equals the one `partdet 1`
// writes for that model and its settings alone, byte for byte, for a table
// of models, pyramid settings and thread counts; the console is that of
// `partdet 1`; and every refusal names its cause, ends with the documented
// status and leaves the working folder as it was.
//
// The cases with the shipped models scan pictures of the shared UIUC set
// and are skipped when it is absent; the others use the detection pin's
// pictures and model (tests/data/detect-pin) and a model without parts.

#include <sstream>

#include "ToolTestSupport.h"
#include "tests/support/Console.h"
#include "tests/support/ThreadVariable.h"

using namespace toolstest;
using partdet::testing::withoutTimings;

namespace {

fs::path pinDir() { return fs::path(PARTDET_TEST_DATA_DIR) / "detect-pin"; }
fs::path modelsDir() { return fs::path(PARTDET_TEST_DATA_DIR).parent_path().parent_path() / "models"; }
fs::path uiucDir() { return sharedDataDir() / "uiuc-cars"; }

// The pin's detection settings (those of tests/app/detect_pin_test.cpp)
// but the interval.
std::string pinSettings(const std::string& className, int interval) {
    return "strClassName " + className + "\nInterval_Test " + std::to_string(interval) +
           "\nCellNumber_LowBound 3\nBinSize_HoG 8\nBias_Node 10\nBias_Neg 10\nMinDetectSize 700\nOverlap_NMS 0.5\n";
}

// One class of a case: how partdet-multi is told of it, and the settings and
// model `partdet 1` runs it with.
struct ClassRun {
    std::string word;      // the MODEL argument ("" when the class is --config's own)
    std::string className;
    std::string settings;  // Config.txt lines of partdet 1 (detection keys)
    fs::path model;
};

struct PartdetRun {
    std::string results, console;
};

// `partdet 1` for one class in a folder of its own.
PartdetRun partdetAlone(const fs::path& dir, const ClassRun& c, const fs::path& data, const fs::path& list) {
    fs::create_directories(dir);
    writeFile(dir / "Config.txt", c.settings + "strDataPathName " + data.string() + "\nstrModelFileName " +
                                      c.model.string() + "\nstrTestSetFileName " + list.string() + "\n");
    const std::string command =
        "cd " + quote(dir.string()) + " && " + quote(PARTDET_BINARY) + " 1 >console.out 2>console.err";
    const int raw = std::system(command.c_str());
    EXPECT_TRUE(raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "console.err");
    return {readFile(dir / ("comp3_det_test_" + c.className + ".txt")), readFile(dir / "console.out")};
}

struct MultiCase {
    std::string name;
    bool uiuc;  // shipped models on UIUC pictures; else the pin's pictures
    std::string threads;
    int pyramids;  // pyramid builds per picture
};
void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.name; }

// The classes of a case, written into `tmp` where they need files; `config`
// gets the settings of --config when the case uses one.
std::vector<ClassRun> classesOf(const MultiCase& c, const fs::path& tmp, std::string& config) {
    const fs::path pinModel = pinDir() / "model.txt";
    if (c.name == "PinConfigAlone") {
        config = pinSettings("house", 5) + "strModelFileName " + pinModel.string() + "\n";
        return {{"", "house", pinSettings("house", 5), pinModel}};
    }
    if (c.name == "PinThreeIntervalsAndNoParts") {
        // The pin model under --config (interval 5), under two cards of
        // intervals 3 and 9, again at interval 5 as another class, and a
        // model without parts at interval 5: four pyramids a picture.
        config = pinSettings("house", 5) + "strModelFileName unused\n";
        for (int interval : {3, 9})
            writeFile(tmp / ("pin" + std::to_string(interval) + ".card"),
                      pinSettings("house" + std::to_string(interval), interval) + "strModelFileName " +
                          pinModel.string() + "\n");
        writeSmallModel(tmp / "roots.txt", 0.0, -0.4, false);
        return {{pinModel.string(), "house", pinSettings("house", 5), pinModel},
                {(tmp / "pin3.card").string(), "house3", pinSettings("house3", 3), pinModel},
                {(tmp / "roots.txt").string() + "=flat", "flat", pinSettings("flat", 5), tmp / "roots.txt"},
                {(tmp / "pin9.card").string() + "=tall", "tall", pinSettings("tall", 9), pinModel},
                {pinModel.string() + "=again", "again", pinSettings("again", 5), pinModel}};
    }
    // The shipped models by name, by card and by class, one of them renamed.
    std::vector<ClassRun> runs;
    const auto shipped = [&](const std::string& word, const std::string& card, const std::string& className) {
        std::istringstream in(readFile(modelsDir() / (card + ".card")));
        std::string settings = "strClassName " + className + "\n";
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Draw_MinScore", 0) != 0 && line.rfind("Class_Default", 0) != 0 &&
                line.rfind("strModelFileName", 0) != 0 && line.rfind("strClassName", 0) != 0)
                settings += line + "\n";
        runs.push_back({word, className, settings, modelsDir() / (card + ".txt")});
    };
    shipped("uiuc-car", "uiuc-car", "car");
    shipped("person", "pedestrian", "person");
    shipped((modelsDir() / "voc-car.card").string() + "=voccar", "voc-car", "voccar");
    shipped((modelsDir() / "voc-person.txt").string() + "=vocperson", "voc-person", "vocperson");
    return runs;
}

class MultiEqualsPartdet : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiEqualsPartdet, EveryClassFileByteForByteAndTheConsoleOfPartdet) {
    const MultiCase& c = GetParam();
    if (c.uiuc && !fs::is_regular_file(uiucDir() / "test.txt")) GTEST_SKIP() << "no UIUC car set at " << uiucDir();
    TempDir tmp("multi-same");
    const fs::path data = c.uiuc ? uiucDir() : pinDir();
    std::vector<std::string> ids;
    if (c.uiuc)
        for (int i : {0, 7, 25, 61, 102, 169}) ids.push_back("test-" + std::to_string(i));
    else
        ids = {"a", "missing", "b", "c", "a"};
    std::string listText = std::to_string(ids.size()) + "\n";
    for (const std::string& id : ids) listText += id + "\n";
    writeFile(tmp / "test.txt", listText);

    std::string config;
    const std::vector<ClassRun> classes = classesOf(c, tmp.path(), config);
    const partdet::testing::ThreadVariable threads(c.threads);
    std::vector<PartdetRun> alone;
    for (const ClassRun& run : classes) {
        alone.push_back(partdetAlone(tmp / ("alone-" + run.className), run, data, tmp / "test.txt"));
        ASSERT_FALSE(alone.back().results.empty()) << run.className;
    }

    const fs::path work = tmp / "multi";
    fs::create_directories(work);
    std::vector<std::string> args;
    if (!config.empty()) {
        writeFile(tmp / "multi.config", config + "strDataPathName " + data.string() + "\nstrTestSetFileName " +
                                            (tmp / "test.txt").string() + "\n");
        args = {"--config", (tmp / "multi.config").string()};
    } else {
        args = {"--data", data.string(), "--list", (tmp / "test.txt").string()};
    }
    for (const ClassRun& run : classes)
        if (!run.word.empty()) args.push_back(run.word);
    const RunResult r = runTool("partdet-multi", args, work);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t k = 0; k < classes.size(); ++k)
        EXPECT_EQ(readFile(work / ("comp3_det_test_" + classes[k].className + ".txt")), alone[k].results)
            << classes[k].className;
    EXPECT_EQ(withoutTimings(r.out), withoutTimings(alone.front().console));
    EXPECT_NE(r.err.find(std::to_string(c.pyramids) + (c.pyramids == 1 ? " pyramid" : " pyramids") + " per picture"),
              std::string::npos)
        << r.err;
    for (const auto& entry : fs::directory_iterator(work))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Models, MultiEqualsPartdet,
                         ::testing::Values(MultiCase{"PinConfigAlone", false, "1", 1},
                                           MultiCase{"PinThreeIntervalsAndNoParts", false, "4", 4},
                                           MultiCase{"UiucShippedModels", true, "3", 1}),
                         [](const ::testing::TestParamInfo<MultiCase>& info) { return info.param.name; });

// Refusals: the status, a piece of the message, and the working folder as
// it was (an earlier results file unchanged, no new or partial file).
struct Refusal {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string threads = "2";
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class MultiRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(MultiRefuses, NamingTheCauseAndWritingNothing) {
    const Refusal& c = GetParam();
    TempDir tmp("multi-refuse");
    const std::string pin = (pinDir() / "model.txt").string();
    writeFile(tmp / "test.txt", "2\na\nb\n");
    writeFile(tmp / "pin.config", pinSettings("house", 5) + "strModelFileName " + pin + "\nstrDataPathName " +
                                      pinDir().string() + "\nstrTestSetFileName " + (tmp / "test.txt").string() +
                                      "\n");
    writeFile(tmp / "garbage.txt", "0 2 2 20 1 0.2\nnot a model\n");
    writeFile(tmp / "bad.card", pinSettings("bad", 0) + "strModelFileName " + pin + "\n");
    writeFile(tmp / "house3.card", pinSettings("house", 3) + "strModelFileName " + pin + "\n");
    const fs::path work = tmp / "work";
    fs::create_directories(work / "comp3_det_test_folder.txt");
    writeFile(work / "comp3_det_test_house.txt", "earlier complete run\n");

    // "@" stands for the scratch folder, "PIN" for the pin's model.
    const auto expand = [&](std::string a) {
        for (std::size_t at; (at = a.find('@')) != std::string::npos;) a.replace(at, 1, tmp.path().string());
        for (std::size_t at; (at = a.find("PIN")) != std::string::npos;) a.replace(at, 3, pin);
        return a;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const partdet::testing::ThreadVariable threads(c.threads);
    const RunResult r = runTool("partdet-multi", args, work);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("partdet-multi: error: " + expand(c.message)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(work / "comp3_det_test_house.txt"), "earlier complete run\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"comp3_det_test_folder.txt", "comp3_det_test_house.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultiRefuses,
    ::testing::Values(
        Refusal{"NoModelNoConfig", {"--data", "@", "--list", "@/test.txt"}, 2, "no models given"},
        Refusal{"NoDataFolder", {"--list", "@/test.txt", "PIN"}, 2, "no data folder: give --data DIR"},
        Refusal{"NoTestList", {"--data", "@", "PIN"}, 2, "no test list: give --list LIST"},
        Refusal{"ConfigMissing", {"--config", "@/none.config", "PIN"}, 2, "configuration file '@/none.config'"},
        Refusal{"ModelMissing", {"--config", "@/pin.config", "PIN=a", "@/none.txt=b"}, 1,
                "model file '@/none.txt' not found"},
        Refusal{"ModelFileMissingByName", {"--config", "@/pin.config", "none.txt"}, 1,
                "model file 'none.txt' not found"},
        Refusal{"ShippedModelUnknown", {"--config", "@/pin.config", "nosuchmodel"}, 2,
                "no model named \"nosuchmodel\""},
        Refusal{"ModelMalformed", {"--config", "@/pin.config", "PIN=a", "@/garbage.txt=b"}, 1,
                "model file \"@/garbage.txt\": ends early"},
        Refusal{"CardWithAFault", {"--config", "@/pin.config", "@/bad.card"}, 1, "@/bad.card:2: Interval_Test = 0"},
        Refusal{"TwoModelsOneClass", {"--config", "@/pin.config", "PIN", "@/house3.card"}, 2,
                "models 'PIN' and '@/house3.card' are both of class \"house\""},
        Refusal{"SameModelTwiceOneClass", {"--config", "@/pin.config", "PIN=x", "PIN=x"}, 2,
                "models 'PIN=x' and 'PIN=x' are both of class \"x\" and would write one results file, "
                "comp3_det_test_x.txt"},
        Refusal{"ResultsFileIsAFolder", {"--config", "@/pin.config", "PIN=a", "PIN=folder"}, 2,
                "\"comp3_det_test_folder.txt\" in the working folder is a folder"},
        Refusal{"ClassIsNoFileName", {"--config", "@/pin.config", "PIN=a/b"}, 2, "model 'PIN=a/b': the class \"a/b\" is no file name"},
        Refusal{"ClassEmpty", {"--config", "@/pin.config", "PIN="}, 2, "model 'PIN=': the class name is empty"},
        Refusal{"ListMissing", {"--config", "@/pin.config", "--list", "@/none.txt", "PIN=a", "PIN=house"}, 1,
                "cannot read the test list \"@/none.txt\""},
        Refusal{"ThreadsNotANumber", {"--config", "@/pin.config"}, 2, "PARTDET_THREADS", "abc"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
