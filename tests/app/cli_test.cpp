// The partdet program: mode argument, configuration checks and reports,
// and how model file faults end a run. Each case runs the program in a
// fresh working directory.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "model/ModelFile.h"
#include "model/PartModel.h"
#include "tests/support/Files.h"
#include "tests/support/ModelBuilders.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using partdet::testing::readFile;

std::string exampleConfig() {
    return readFile(fs::path(PARTDET_TEST_DATA_DIR) / ".." / ".." / "examples" / "Config.txt");
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class Workdir {
public:
    Workdir() {
        fs::create_directories(root_ / "run");
        fs::create_directories(root_ / "console");
    }
    fs::path run() const { return root_ / "run"; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(run() / name, std::ios::binary) << text;
    }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(run()))
            names.insert(fs::relative(e.path(), run()).string());
        return names;
    }
    Outcome partdet(const std::string& args) const {
        const fs::path out = root_ / "console" / "out", err = root_ / "console" / "err";
        const std::string command = "cd '" + run().string() + "' && '" + PARTDET_BINARY + "' " + args + " >'" +
                                    out.string() + "' 2>'" + err.string() + "'";
        const int raw = std::system(command.c_str());
        Outcome o;
        o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        o.out = readFile(out);
        o.err = readFile(err);
        return o;
    }

private:
    partdet::testing::TempDir root_{"cli"};
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(PartdetProgram, MissingModeArgumentPrintsUsage) {
    Workdir w;
    w.write("Config.txt", exampleConfig());
    const Outcome o = w.partdet("");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("usage: partdet MODE", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(w.files(), std::set<std::string>{"Config.txt"});
}

TEST(PartdetProgram, OtherModesReadTheConfigurationAndDoNothing) {
    for (const char* mode : {"2", "-1", "7 extra arguments"}) {
        SCOPED_TRACE(mode);
        Workdir w;
        w.write("Config.txt", exampleConfig());
        const Outcome o = w.partdet(mode);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(w.files(), std::set<std::string>{"Config.txt"});
    }
}

TEST(PartdetProgram, ConfigurationReports) {
    struct Case {
        const char* name;
        const char* mode;
        bool writeConfig;
        std::string config;
        int status;
        std::string err;
    };
    const std::string example = exampleConfig();
    const std::string broken = replaced(replaced(replaced(example, "BinSize_HoG          8", "BinSize_HoG          0"),
                                                 "Interval_Test        5", "Interval_Test        -2"),
                                        "strModelFileName     Model_Final.txt", "");
    const Case cases[] = {
        {"detection with broken values", "1", true, broken, 2,
         "partdet: Config.txt: strModelFileName = \"\" (needs the model file name)\n"
         "partdet: Config.txt: Interval_Test = -2 (needs a value > 0)\n"
         "partdet: Config.txt: BinSize_HoG = 0 (needs a value > 0)\n"},
        // A mode word reads as 0 and so asks for training.
        {"training asked by a word", "train", true, broken, 2,
         "partdet: Config.txt: strModelFileName = \"\" (needs a file name for the trained model)\n"
         "partdet: Config.txt: BinSize_HoG = 0 (needs a value > 0)\n"},
        {"other mode ignores broken values", "2", true, broken, 0, ""},
        {"unknown keys are warned about", "2", true, example + "svm_c 1\nMaxV_ 2\n", 0,
         "partdet: warning: Config.txt: unknown key \"MaxV_\" (ignored)\n"
         "partdet: warning: Config.txt: unknown key \"svm_c\" (ignored)\n"},
        {"missing file, other mode", "2", false, "", 0,
         "partdet: cannot read \"Config.txt\" in the working directory; every key reads as empty or 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workdir w;
        if (c.writeConfig) w.write("Config.txt", c.config);
        const std::set<std::string> before = w.files();
        const Outcome o = w.partdet(c.mode);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(w.files(), before);
    }
}

TEST(PartdetProgram, MissingConfigurationStopsARun) {
    Workdir w;
    const Outcome o = w.partdet("1");
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("cannot read \"Config.txt\""), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("BinSize_HoG = 0"), std::string::npos) << o.err;
    EXPECT_TRUE(w.files().empty());
}

TEST(PartdetProgram, ModelFileFaultsEndDetection) {
    // Five 1 x 1 roots; node 4 is given the size under test.
    auto model = [](int width, int height) {
        partdet::PartModel m;
        m.levelCount = 1;
        m.levelOctave = {0};
        m.componentCount = 5;
        m.componentView = {0, 0, 1, 1, 2};
        for (int i = 0; i < 5; ++i)
            m.nodes.push_back(partdet::testing::makeNode(i, 0, i, i == 4 ? width : 1, i == 4 ? height : 1));
        m.groups.resize(1);
        m.groups[0].scanGroup = 0;
        m.groups[0].nodeIds = {0, 1, 2, 3, 4};
        return m;
    };
    struct Case {
        const char* name;
        int width, height;  // 0: no model file at all
        std::string out, errPart;
    };
    const Case cases[] = {
        {"oversized node", 17, 12, "Node    4 : (  17,   12) \n", ""},
        {"missing model file", 0, 0, "", "partdet: model file \"Model_Final.txt\": cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workdir w;
        w.write("Config.txt", exampleConfig());
        if (c.width > 0) partdet::writeModelFile(model(c.width, c.height), (w.run() / "Model_Final.txt").string());
        const std::set<std::string> before = w.files();
        const Outcome o = w.partdet("1");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.out);
        if (c.errPart.empty())
            EXPECT_EQ(o.err, "");
        else
            EXPECT_EQ(o.err.rfind(c.errPart, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), c.errPart.empty() ? 0 : 1);
        EXPECT_EQ(w.files(), before);  // no results file for a refused model
    }
}

TEST(PartdetProgram, BrokenModelFileIsNamedOnStderr) {
    Workdir w;
    const std::string fixture = std::string(PARTDET_TEST_DATA_DIR) + "/model/mirror_other_size.txt";
    w.write("Config.txt", replaced(exampleConfig(), "Model_Final.txt", fixture));
    const Outcome o = w.partdet("1");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "partdet: model file \"" + fixture + "\": node 1: mirror 2 has another size\n");
    EXPECT_EQ(w.files(), std::set<std::string>{"Config.txt"});
}
