// partdet-refine train: a box map learnt from the placements of the
// detections that find the objects of a list.

#include "tools/refine/RefineCommands.h"

#include <iostream>
#include <map>

#include "model/ModelFile.h"
#include "tools/refine/BoxMap.h"

#include "tools/refine/RefineCommon.h"
#include "tools/refine/Selection.h"

namespace partdet::tools::refine {

// Runs in three stages: options and input files are checked and read, examples are gathered object
// by object, then the map is fitted and written. Failures leave by ToolError, and the map file is
// written last, so a run that stops during reading or fitting writes no map.
int runTrain(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    // pos[0] is not read here; the five operands sit at pos[1] to pos[5], hence a count of 6.
    if (pos.size() != 6)
        throw ToolError(std::string("train needs DATASET_DIR LIST_FILE CLASS PLACEMENTS_FILE MAP_FILE\n") + kUsage, 2);
    const std::string& datasetDir = pos[1];
    const std::string& listFile = pos[2];
    const std::string className = toLower(trim(pos[3]));
    const std::string& placementsFile = pos[4];
    const std::string& mapFile = pos[5];
    const double minIou = scan.number("min-iou", 0.7);
    const double ridge = scan.number("ridge", 1.0);
    const int minExamples = scan.integer("min-examples", 10);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(minIou > 0.0 && minIou <= 1.0)) throw ToolError("--min-iou must lie in (0, 1]", 2);
    if (!(ridge > 0.0)) throw ToolError("--ridge must be above 0", 2);
    if (minExamples < 1) throw ToolError("--min-examples must be at least 1", 2);

    std::vector<MirrorPair> pairs;
    if (scan.has("pool-mirrors")) {
        const std::string modelFile = scan.value("pool-mirrors");
        if (!isRegularFile(modelFile)) throw ToolError("model file '" + modelFile + "' not found");
        partdet::PartModel model;
        partdet::readModelFile(model, modelFile, 0.0f);  // only the mirror pairs are read
        pairs = mirrorPairsOf(model);
    }
    if (!isDirectory(datasetDir)) throw ToolError("dataset folder '" + datasetDir + "' not found");
    if (!isRegularFile(listFile)) throw ToolError("list file '" + listFile + "' not found");
    partdet::ImageList ids;
    if (!partdet::readImageList(listFile, ids)) throw ToolError("cannot read list file '" + listFile + "'");
    const GroundTruth truth = loadGroundTruth(datasetDir, ids, className);
    printWarnings("partdet-refine", truth.warnings);
    if (!isRegularFile(placementsFile)) throw ToolError("placements file '" + placementsFile + "' not found");
    const std::vector<PlacementLine> lines = readPlacementsFile(placementsFile);

    // Holds pointers into lines, so that vector must not change or go away while this index is in
    // use. Lines without nodes are left out because bestDetectionFor gets each box through
    // resultBoxOf, which reads nodes.front().
    std::map<std::string, std::vector<const PlacementLine*>> byId;
    for (const PlacementLine& l : lines)
        if (!l.nodes.empty()) byId[l.id].push_back(&l);

    std::vector<BoxExample> examples;
    for (const auto& entry : truth.images) {
        // Looked up once per picture; a picture with no usable detection gives end(), and its
        // objects then add no example.
        auto it = byId.find(entry.first);
        for (const TruthBox& object : entry.second) {
            if (object.difficult) continue;
            // Objects pick their detections independently, so one detection can be the best for
            // two overlapping objects and then enters the examples twice, once with each object's
            // box.
            const PlacementLine* best = it == byId.end() ? nullptr : bestDetectionFor(object, it->second, minIou);
            if (best == nullptr) continue;
            BoxExample e;
            e.detection = *best;
            e.truth = EdgeBox{object.x1, object.y1, object.x2, object.y2};
            examples.push_back(std::move(e));
        }
    }
    if (examples.empty())
        throw ToolError("no detection of '" + placementsFile + "' overlaps an object of class '" + className +
                        "' by IoU >= " + std::to_string(minIou) +
                        " (was the file made by `partdet-refine detect` over the same pictures?)");

    BoxMap map = fitBoxMap(examples, ridge, minExamples, pairs);
    addIdentityMaps(map, lines);
    writeBoxMap(mapFile, map);

    printFitSummary(map, examples, truth.objects, minIou, minExamples);
    std::cout << "wrote " << mapFile << "\n";
    return 0;
}

}  // namespace partdet::tools::refine
