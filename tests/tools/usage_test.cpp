// Usage faults of every companion tool: exit status 2 and the message on
// stderr, nothing on stdout; --help prints the usage on stdout, status 0.

#include "ToolTestSupport.h"

using namespace toolstest;

namespace {

// Each tool with one of its options that takes a value.
struct Tool {
    const char* name;
    const char* valueOption;
};
// Both the fault cases and the help test loop over this table, so a tool added here gets all three
// checks. Its name must start with "partdet-", whose eight characters are cut off for the test
// names.
const Tool kTools[] = {{"partdet-cluster", "--shards"}, {"partdet-eval", "--iou"},        {"partdet-import", "--class"},
                       {"partdet-makedemo", "--seed"},  {"partdet-refine", "--config"}, {"partdet-show", "--min-score"},
                       {"partdet-detect", "--threshold"}, {"partdet-cascade", "--keep"}, {"partdet-multi", "--list"}};

struct UsageFault {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    // The text right after "<tool>: error: ", so it must match from the first word of the message.
    std::string message;
};

inline void PrintTo(const UsageFault& c, std::ostream* os) { *os << c.name; }

class UsageFaults : public ::testing::TestWithParam<UsageFault> {};

TEST_P(UsageFaults, ExitTwoWithTheMessageOnStderr) {
    TempDir tmp("usage");
    const UsageFault& c = GetParam();
    // Runs in the temp folder, where names such as "d" and "l" have no files. A bad option value
    // must therefore be reported before any input is opened.
    RunResult r = runTool(c.tool, c.args, tmp.path());
    ASSERT_TRUE(r.exited) << "ended by a signal";
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.tool + ": error: " + c.message), std::string::npos) << r.err;
}

std::vector<UsageFault> usageFaults() {
    std::vector<UsageFault> cases = {
        {"ClusterNoCommand", "partdet-cluster", {}, "missing command\nusage: partdet-cluster"},
        {"EvalOptionNotANumber", "partdet-eval", {"d", "l", "car", "r", "--iou", "half"}, "option --iou: 'half' is not a number"},
        {"MakedemoSeedNotAWholeNumber", "partdet-makedemo", {"out", "--seed", "1.5"},
         "option --seed: '1.5' is not a whole number"},
        {"RefineOverlapNotANumber", "partdet-refine", {"apply", "m", "p", "r", "--overlap", "x"},
         "option --overlap: 'x' is not a number"},
        {"ShowMinScoreNotANumber", "partdet-show", {"detections", "d", "l", "r", "o", "--min-score", "x"},
         "option --min-score: 'x' is not a number"},
    };
    // Every tool: an unknown option and an option without its value.
    for (const Tool& tool : kTools) {
        // "partdet-eval" becomes "eval", as GoogleTest names may not hold a hyphen.
        const std::string shortName = std::string(tool.name).substr(8);
        // The same first word goes to each tool, so the option fault must be reported ahead of any
        // complaint about that word.
        cases.push_back({shortName + "UnknownOption", tool.name, {"detect", "--frobnicate"}, "unknown option '--frobnicate'"});
        // The option stands last, so nothing after it could be taken as its value.
        cases.push_back({shortName + "OptionWithoutValue", tool.name, {"detect", tool.valueOption},
                         "option " + std::string(tool.valueOption) + " needs a value"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageFaults, ::testing::ValuesIn(usageFaults()),
                         [](const ::testing::TestParamInfo<UsageFault>& info) { return info.param.name; });

TEST(UsageHelp, PrintsTheUsageOnStdoutWithStatusZero) {
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        RunResult r = runTool(tool.name, {"--help"});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 tries only the start of the text, so the usage must be the first
        // thing printed.
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + tool.name, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Exit status: 0 on success"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
