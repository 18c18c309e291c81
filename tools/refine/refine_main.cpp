// partdet-refine: part placements of detections, and boxes predicted from
// them by a map learnt on the training pictures.

#include <iostream>
#include <string>
#include <vector>

#include "tools/refine/RefineCommands.h"
#include "tools/refine/RefineCommon.h"
#include "tools/support/ToolSupport.h"

using namespace partdet::tools;
using namespace partdet::tools::refine;

namespace {

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The sub-command is itself a positional word found by this scan, so the option names of the
    // sub-commands are accepted together here, before it is known which one will run.
    ArgScanner scan(args, {"results", "list", "config", "min-iou", "ridge", "min-examples", "nms", "overlap", "min-score",
                                  "near-objects", "pool-mirrors", "candidates", "min-ious", "ridges", "pooling",
                                  "inputs", "suppressions"},
                    {"all", "with-objects"});
    // Answered before the positional check, so asking for help works without naming a sub-command.
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    const auto& pos = scan.positional();
    if (pos.empty()) throw ToolError(std::string("missing sub-command\n") + kUsage, 2);
    if (pos[0] == "detect") return runDetect(scan);
    if (pos[0] == "train") return runTrain(scan);
    if (pos[0] == "apply") return runApply(scan);
    // Select also receives the name the program was started by; the plain tool name stands in when
    // the platform passes no argv[0].
    if (pos[0] == "select") return runSelect(scan, argc > 0 && argv[0] != nullptr ? argv[0] : "partdet-refine");
    throw ToolError("unknown sub-command '" + pos[0] + "'\n" + kUsage, 2);
}

}  // namespace

int main(int argc, char** argv) {
    return runTool("partdet-refine", [&] { return run(argc, argv); });
}
