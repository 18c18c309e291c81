// partdet-refine apply: the boxes a box map predicts from placements,
// suppressed and written as a results file.

#include "tools/refine/RefineCommands.h"

#include <iomanip>
#include <iostream>

#include "app/RunParameters.h"
#include "detect/Detect.h"
#include "tools/refine/BoxMap.h"

#include "tools/refine/RefineCommon.h"
#include "tools/refine/Selection.h"

namespace partdet::tools::refine {

// Errors in the command line carry the code 2, while errors about the input and output files leave
// it at the default.
int runApply(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    if (pos.size() != 4) throw ToolError(std::string("apply needs MAP_FILE PLACEMENTS_FILE RESULTS_FILE\n") + kUsage, 2);
    const std::string rule = scan.value("nms", "own");
    if (rule != "own" && rule != "iou") throw ToolError("--nms must be 'own' or 'iou', found '" + rule + "'", 2);
    const std::string config = scan.value("config", "Config.txt");
    // A file named by --config goes to loadConfig whether or not it exists; only the default name
    // may be absent.
    if (scan.has("config") || isRegularFile(config)) {
        loadConfig(config, -1);
    } else {
        // Without a configuration the overlap limit has no other source, so the option becomes
        // mandatory.
        if (!scan.has("overlap"))
            throw ToolError("no configuration file '" + config + "': give --config or --overlap", 2);
        partdet::runParams.MinDetectSize = 0;
    }
    // The option takes precedence; the run parameter serves only as its default.
    const double limit = scan.number("overlap", partdet::runParams.Overlap_NMS);
    // The negated form rejects NaN too.
    if (!(limit >= 0.0 && limit <= 1.0)) throw ToolError("--overlap must lie in 0 ... 1", 2);

    if (!isRegularFile(pos[1])) throw ToolError("box map '" + pos[1] + "' not found");
    // The map is parsed completely before the output is opened, so a malformed map stops the run
    // before any picture is handled.
    const BoxMap map = readBoxMap(pos[1]);
    if (!isRegularFile(pos[2])) throw ToolError("placements file '" + pos[2] + "' not found");

    // One picture at a time: its lines are read, predicted, suppressed and
    // written, then dropped, so a file of any size is applied in the memory
    // of one picture's lines.
    partdet::SuppressionOptions suppression;
    suppression.overlapLimit = static_cast<float>(limit);
    suppression.minDetectSize = partdet::runParams.MinDetectSize;
    suppression.rule = rule == "iou" ? partdet::OverlapRule::Union : partdet::OverlapRule::OwnArea;
    PendingFile out(pos[3]);
    PictureBlockReader reader(pos[2]);
    partdet::DetectorWorkspace workspace;
    long predicted = 0, written = 0;
    // The workspace is reused from picture to picture: detections are replaced, suppressed, and
    // only then written and counted.
    for (std::vector<PlacementLine> block; reader.next(block);) {
        workspace.detections = predictedDetections(map, block, pos[2]);
        partdet::suppressOverlaps(workspace, suppression);
        partdet::writeDetections(workspace, block.front().id, out.stream());
        // Checked after each picture, so a write error ends the run there instead of after the
        // whole input.
        if (!out.stream()) throw ToolError("error writing '" + pos[3] + ".part'");
        predicted += static_cast<long>(block.size());
        written += static_cast<long>(workspace.kept.size());
    }
    // Reached only when every picture was written without an error, as each failure above leaves
    // by exception.
    out.commit();
    std::cout << "predicted " << predicted << " boxes, " << written << " kept after " << rule
              << " suppression at " << std::setprecision(3) << limit << "; wrote " << pos[3] << "\n";
    return 0;
}

}  // namespace partdet::tools::refine
