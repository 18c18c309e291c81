// The partdet program: mode argument, configuration checks and reports,
// and how model file faults end a run. Each case runs the program in a
// fresh working directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "model/ModelFile.h"
#include "model/PartModel.h"
#include "tests/support/Text.h"
#include "tests/support/ThreadVariable.h"
#include "tests/support/Files.h"
#include "tests/support/ModelBuilders.h"
#include "tests/support/Program.h"

namespace fs = std::filesystem;

namespace {

using partdet::testing::Outcome;
using partdet::testing::readFile;
using partdet::testing::Workdir;

std::string exampleConfig() {
    return readFile(fs::path(PARTDET_TEST_DATA_DIR) / ".." / ".." / "examples" / "Config.txt");
}

using partdet::testing::replaced;

}  // namespace

std::string configFixture(const std::string& name) {
    return readFile(fs::path(PARTDET_TEST_DATA_DIR) / "config" / name);
}

// The argument is understood before anything is read: a usage error or
// --help neither reads Config.txt (a broken one would be reported) nor
// writes anything, and no word starts a run.
TEST(PartdetProgram, ModeArgument) {
    // Only the first two lines of the usage text are spelled out. The end of the test compares the
    // rest with what --help prints, so the wording can change without an edit here.
    const std::string usageStart = "usage: partdet MODE\n       partdet --help\n";
    struct Case {
        const char* args;  // as the shell gets them
        int status;
        bool usageOnStdout;
        std::string errStart;  // "" : stderr empty
    };
    // The first case passes no argument at all, whereas '' reaches the program as an empty word,
    // because the shell removes the quotes. Words such as 1a, 1.0 and 0x1 begin with a digit that
    // a lenient conversion would accept as a mode; here the whole word has to be a number. With
    // "--help 1" the help request wins over the mode after it.
    const Case cases[] = {
        {"", 2, false, usageStart},
        {"--help", 0, true, ""},
        {"-h", 0, true, ""},
        {"--help 1", 0, true, ""},
        {"detect", 2, false, "partdet: unknown mode \"detect\" (0 trains, 1 detects)\n" + usageStart},
        {"train", 2, false, "partdet: unknown mode \"train\" (0 trains, 1 detects)\n" + usageStart},
        {"--mode=0", 2, false, "partdet: unknown mode \"--mode=0\""},
        {"1.0", 2, false, "partdet: unknown mode \"1.0\""},
        {"0x1", 2, false, "partdet: unknown mode \"0x1\""},
        {"1a", 2, false, "partdet: unknown mode \"1a\""},
        {"''", 2, false, "partdet: unknown mode \"\""},
        {"' 1'", 2, false, "partdet: unknown mode \" 1\""},
        {"-", 2, false, "partdet: unknown mode \"-\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Workdir w;
        w.write("Config.txt", configFixture("bad-numbers.txt"));
        const Outcome o = w.partdet(c.args);
        EXPECT_EQ(o.status, c.status);
        if (c.usageOnStdout)
            EXPECT_EQ(o.out.rfind(usageStart, 0), 0u) << o.out;
        else
            EXPECT_EQ(o.out, "");
        // An empty errStart needs its own branch: every text starts with the empty string, so the
        // prefix test below would accept whatever stderr holds.
        if (c.errStart.empty())
            EXPECT_EQ(o.err, "");
        else
            EXPECT_EQ(o.err.rfind(c.errStart, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find("Config.txt:"), std::string::npos) << o.err;
        EXPECT_EQ(w.files(), std::set<std::string>{"Config.txt"});
    }
    // The usage error ends with the text --help prints.
    Workdir w;
    const std::string help = w.partdet("--help").out;
    const std::string err = w.partdet("train").err;
    // If err were the shorter text, the unsigned subtraction in the next check would wrap to a
    // huge position and substr would throw instead of reporting a failed expectation.
    ASSERT_GE(err.size(), help.size());
    EXPECT_EQ(err.substr(err.size() - help.size()), help);
}

// A thread count that is not a whole number >= 1 stops both runs before
// Config.txt is read: exit 2, the variable and its value named, nothing
// written. (It used to fall back to every core without a word.)
TEST(PartdetProgram, ThreadVariableMustBeAWholeNumberOfThreads) {
    // The values cover no digits, zero, a negative number, a fraction, a blank on either side and
    // a zero written with several digits.
    for (const char* value : {"abc", "0", "-3", "2.5", " 4", "4 ", "000"}) {
        for (const char* mode : {"0", "1"}) {
            SCOPED_TRACE(std::string(value) + " mode " + mode);
            // The object needs a name: it then lives to the end of the loop body and covers the
            // run below, while an unnamed temporary would be destroyed at the semicolon.
            const partdet::testing::ThreadVariable threads(value);
            Workdir w;
            w.write("Config.txt", configFixture("bad-numbers.txt"));
            const Outcome o = w.partdet(mode);
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.rfind(std::string("partdet: PARTDET_THREADS = \"") + value + "\" (needs a whole number", 0), 0u)
                << o.err;
            // This configuration has malformed numbers that would be reported under its file name,
            // so the absence of that name shows that the thread count is checked first.
            EXPECT_EQ(o.err.find("Config.txt"), std::string::npos) << o.err;
            EXPECT_EQ(w.files(), std::set<std::string>{"Config.txt"});
        }
    }
}

// Any whole number except 0 and 1 gives exit 0 and silence on a valid configuration. Keeping just
// the low 32 bits of 4294967296 would give 0 and start training; the long row of leading zeros
// checks that the value counts and not the number of digits. Words after the mode are ignored.
TEST(PartdetProgram, OtherModesReadTheConfigurationAndDoNothing) {
    // 4294967296 is no 0: a number beyond the int range is another mode.
    for (const char* mode : {"2", "-1", "7 extra arguments", "4294967296", "-0000000000000000000002"}) {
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

// Standard error is compared whole, so the order and the number of messages count as well. Status
// 2 means that the configuration stopped the run. Status 1 marks cases that merely warn: the run
// goes on and then ends at the absent model file, which proves that the configuration was let
// through.
TEST(PartdetProgram, ConfigurationReports) {
    struct Case {
        const char* name;
        const char* mode;
        std::string config;
        int status;
        std::string err;
    };
    const std::string example = exampleConfig();
    const std::string broken = replaced(replaced(replaced(example, "BinSize_HoG          8", "BinSize_HoG          0"),
                                                 "Interval_Test        5", "Interval_Test        -2"),
                                        "strModelFileName     Model_Final.txt", "");
    const std::string shifted =
        "partdet: Config.txt:3: \"strModelFileName\" is a key but stands as the value of \"strClassName\": a "
        "missing or extra word before it shifts the pairs (the next 26 pairs, up to line 29, are shifted too)\n";
    // These lines are kept without a prefix because the same findings appear as errors in a run
    // and as warnings in another mode; the helper below adds the matching prefix.
    const std::string misspelt =
        "Config.txt:17: unknown key \"svm_c\" (did you mean \"SVM_C\"?)\n"
        "Config.txt:29: unknown key \"Overlap_NSM\" (did you mean \"Overlap_NMS\"?)\n";
    const std::string badNumbers =
        "Config.txt:9: BinSize_HoG = \"8px\" (not a whole number)\n"
        "Config.txt:12: MaxV = \"4294967301\" (out of range: integers lie in -2147483648 ... 2147483647)\n"
        "Config.txt:17: SVM_C = \"1e\" (not a decimal number; write it like 0.5 or 1e-3)\n"
        "Config.txt:29: Overlap_NMS = \"0,9\" (not a decimal number; write it like 0.5 or 1e-3)\n";
    // Repeats the prefix before every line of the text and keeps the newlines. Text after the last
    // newline would be dropped, so the input has to end with one.
    auto each = [](const std::string& prefix, const std::string& lines) {
        std::string out;
        for (size_t from = 0, at; (at = lines.find('\n', from)) != std::string::npos; from = at + 1)
            out += prefix + lines.substr(from, at + 1 - from);
        return out;
    };
    const Case cases[] = {
        {"detection with broken values", "1", broken, 2,
         "partdet: Config.txt: key \"strModelFileName\" is missing (detection needs the model file name)\n"
         "partdet: Config.txt:7: Interval_Test = -2 (needs a value > 0)\n"
         "partdet: Config.txt:9: BinSize_HoG = 0 (needs a value > 0)\n"},
        {"training with broken values", "0", broken, 2,
         "partdet: Config.txt: key \"strModelFileName\" is missing (training needs a file name for the trained "
         "model)\n"
         "partdet: Config.txt:9: BinSize_HoG = 0 (needs a value > 0)\n"},
        {"other mode ignores broken values", "2", broken, 0, ""},
        {"misspelt keys stop a run", "1", configFixture("misspelt-keys.txt"), 2, each("partdet: ", misspelt)},
        {"misspelt keys, other mode", "2", configFixture("misspelt-keys.txt"), 0,
         each("partdet: warning: ", misspelt)},
        {"other unknown keys are warned about", "1", example + "Comment nothing\n#note x\n", 1,
         "partdet: warning: Config.txt:30: unknown key \"Comment\" (ignored)\n"
         "partdet: warning: Config.txt:31: unknown key \"#note\" (ignored)\n"
         "partdet: model file \"Model_Final.txt\": cannot be opened: No such file or directory\n"},
        {"malformed numbers", "1", configFixture("bad-numbers.txt"), 2, each("partdet: ", badNumbers)},
        {"malformed numbers, other mode", "2", configFixture("bad-numbers.txt"), 0,
         each("partdet: warning: ", badNumbers)},
        {"a deleted value shifts the pairs", "0", configFixture("value-missing.txt"), 2,
         shifted + "partdet: warning: Config.txt:29: lone word \"0.5\" at the end (ignored)\n"},
        {"a stray word shifts the pairs", "1", "#\n" + example, 2,
         "partdet: Config.txt:2: \"strDataPathName\" is a key but stands as the value of \"#\": a missing or extra "
         "word before it shifts the pairs (the next 28 pairs, up to line 30, are shifted too)\n"
         "partdet: warning: Config.txt:30: lone word \"0.5\" at the end (ignored)\n"},
        {"a key without a value at the end", "1", example + "Overlap_NMS\n", 2,
         "partdet: Config.txt:30: key \"Overlap_NMS\" has no value (ignored)\n"},
        {"a repeated key warns naming both lines", "1", example + "Overlap_NMS 0.6\n", 1,
         "partdet: warning: Config.txt:30: Overlap_NMS is set again (before on line 29); the later value wins\n"
         "partdet: model file \"Model_Final.txt\": cannot be opened: No such file or directory\n"},
        {"a byte order mark is skipped", "2", configFixture("bom.txt"), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workdir w;
        w.write("Config.txt", c.config);
        // Taken after Config.txt is written and before the run, so a file created by the program
        // makes the comparison at the end of the loop differ.
        const std::set<std::string> before = w.files();
        const Outcome o = w.partdet(c.mode);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(w.files(), before);
    }
}

// A Config.txt that cannot be read is one message with the reason; a run
// stops at once, another mode warns and ends normally.
TEST(PartdetProgram, UnreadableConfiguration) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // makes run/Config.txt
        const char* reason;
    };
    // Opening a FIFO for reading normally blocks until a writer appears, so the program has to
    // look at the kind of file and not simply open it, or this case would hang.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "No such file or directory"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"a loop of symbolic links",
         [](const fs::path& p) {
             // Both link targets are relative and resolve in the run folder: Config.txt leads to
             // other, and other leads back to Config.txt.
             fs::create_symlink("other", p);
             fs::create_symlink("Config.txt", p.parent_path() / "other");
         },
         "Too many levels of symbolic links"},
        {"a dangling symbolic link", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
         "No such file or directory"},
    };
    for (const Case& c : cases)
        for (const char* mode : {"0", "1", "2"}) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + mode);
            Workdir w;
            c.make(w.run() / "Config.txt");
            std::set<std::string> before;
            // Entries are listed by name without being opened, so a dangling link, a loop or a
            // FIFO is counted like an ordinary file.
            for (const auto& e : fs::directory_iterator(w.run())) before.insert(e.path().filename().string());
            const Outcome o = w.partdet(mode);
            const std::string message =
                std::string("cannot read \"Config.txt\" in the working directory: ") + c.reason + "\n";
            const bool runs = std::string(mode) != "2";
            EXPECT_EQ(o.status, runs ? 2 : 0);
            EXPECT_EQ(o.err, (runs ? "partdet: " : "partdet: warning: ") + message);
            EXPECT_EQ(o.out, "");
            std::set<std::string> after;
            for (const auto& e : fs::directory_iterator(w.run())) after.insert(e.path().filename().string());
            EXPECT_EQ(after, before);
        }
}

TEST(PartdetProgram, ModelFileFaultsEndDetection) {
    // Five 1 x 1 roots; node 4 is given the size under test.
    auto model = [](int width, int height) {
        // Node ids equal their positions in nodes, and the single group lists the same five ids.
        // The width and height apply to the last node alone, which is why the expected output
        // names node 4.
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
        // A width of 0 skips this step, so the file named in the example configuration does not
        // exist when the program looks for it.
        if (c.width > 0) partdet::writeModelFile(model(c.width, c.height), (w.run() / "Model_Final.txt").string());
        const std::set<std::string> before = w.files();
        const Outcome o = w.partdet("1");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.out);
        if (c.errPart.empty())
            EXPECT_EQ(o.err, "");
        else
            EXPECT_EQ(o.err.rfind(c.errPart, 0), 0u) << o.err;
        // The prefix test above leaves the end of the message open, since the system's reason
        // follows. Counting newlines makes sure that exactly one line was printed, or none for the
        // oversized node, which is reported on stdout.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), c.errPart.empty() ? 0 : 1);
        EXPECT_EQ(w.files(), before);  // no results file for a refused model
    }
}

TEST(PartdetProgram, BrokenModelFileIsNamedOnStderr) {
    Workdir w;
    const std::string fixture = std::string(PARTDET_TEST_DATA_DIR) + "/model/mirror_other_size.txt";
    // The absolute path becomes one word of Config.txt, so the test data folder must have no blank
    // in its name; the message is expected to repeat that path unchanged.
    w.write("Config.txt", replaced(exampleConfig(), "Model_Final.txt", fixture));
    const Outcome o = w.partdet("1");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "partdet: model file \"" + fixture + "\": node 1: mirror 2 has another size\n");
    EXPECT_EQ(w.files(), std::set<std::string>{"Config.txt"});
}
