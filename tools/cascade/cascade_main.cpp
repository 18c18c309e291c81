// partdet-cascade: makes the cascade file of a trained model from its
// training pictures, for `partdet 1 --cascade FILE`.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "app/Config.h"
#include "app/RunOptions.h"
#include "app/RunParameters.h"
#include "core/HogLayout.h"
#include "core/WorkerPool.h"
#include "data/Annotations.h"
#include "detect/Cascade.h"
#include "detect/Detect.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "model/ModelSetup.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/support/ToolSupport.h"

namespace {

using partdet::tools::ToolError;
using partdet::tools::UsageStatus;

// Printed for --help and appended to the error about a wrong number of file names. The defaults
// quoted here are set separately in run, so a change has to be made in both places.
constexpr const char* Usage =
    "usage: partdet-cascade [options] CASCADE_FILE\n"
    "Makes the cascade file of a trained model for `partdet 1 --cascade CASCADE_FILE`.\n"
    "Reads the configuration (strModelFileName, strDataPathName,\n"
    "strTrainSetFileName, strClassName, Interval_Test, ...), scans every training\n"
    "picture that holds an object of the class with the exact scan, takes for each\n"
    "object (not difficult) its best placement: the highest-scoring root placement\n"
    "whose box overlaps it enough, and sets the threshold after the root and after\n"
    "each part from those placements' partial scores, the components of a view\n"
    "sharing their stages. The parts are ordered greedily: each stage takes the\n"
    "part that lets the fewest sampled background placements (placements of the\n"
    "same pictures that hit no object) pass.\n"
    "Paths of the configuration are taken as they stand, from the working folder.\n"
    "options:\n"
    "  --config FILE   the configuration (default Config.txt)\n"
    "  --list FILE     the pictures to learn from (default strTrainSetFileName)\n"
    "  --keep SHARE    share of the positives (those the model detects) the\n"
    "                  cascade must keep, in 0 ... 1 (default 1: every one)\n"
    "  --overlap IOU   IoU a placement needs with its object, in (0, 1]\n"
    "                  (default 0.5, the detection's hit criterion)\n"
    "  --rule R        how a stage's threshold follows from the positives' partial\n"
    "                  scores: partial (default): the lowest partial score itself;\n"
    "                  remainder: the model's threshold less the largest share of a\n"
    "                  positive's score the later stages added (for training\n"
    "                  positives that score far above the objects of new pictures)\n"
    "  --project D     the stages score the cells projected onto their D leading\n"
    "                  principal directions (learned from the pictures' cells; 0,\n"
    "                  the default: full cells); survivors are scored exactly\n"
    "  --background N  sample every N-th background placement for the part order\n"
    "                  (default 50; 0: no sampling, parts in children order)\n"
    "  -h, --help      prints this text\n"
    "Threads: PARTDET_THREADS, as for partdet.\n"
    "Exit status: 0 on success, 1 when the run fails, 2 for a usage fault or a\n"
    "configuration it cannot run with.\n";

// Goes from cheap checks to costly work: options, configuration, model, picture list, then the
// scans, and last the choice of stages. The output file is written only after all of that
// succeeded, so an earlier error leaves it as it was. Faults leave as ToolError, with UsageStatus
// where the command line, the environment or the configuration is to blame.
int run(const std::vector<std::string>& args) {
    const partdet::tools::ArgScanner scan(args, {"config", "list", "keep", "overlap", "background", "rule", "project"}, {});
    if (scan.help()) {
        std::cout << Usage;
        return 0;
    }
    if (scan.positional().size() != 1) throw ToolError(std::string("one CASCADE_FILE expected\n") + Usage, UsageStatus);
    const std::string output = scan.positional()[0];
    const double keep = scan.number("keep", 1.0);
    const double overlap = scan.number("overlap", 0.5);
    const std::string ruleName = scan.value("rule", "partial");
    if (ruleName != "remainder" && ruleName != "partial")
        throw ToolError("--rule must be remainder or partial, not \"" + ruleName + "\"", UsageStatus);
    const partdet::ThresholdRule rule =
        ruleName == "partial" ? partdet::ThresholdRule::Partial : partdet::ThresholdRule::Remainder;
    const int dims = scan.integer("project", 0);
    // The basis directions live in the space of the HOG planes, so there cannot be more of them
    // than planes.
    if (dims < 0 || dims > partdet::HogPlaneCount)
        throw ToolError("--project must lie in 0 ... " + std::to_string(partdet::HogPlaneCount), UsageStatus);
    const int stride = scan.integer("background", 50);
    if (stride < 0) throw ToolError("--background must be 0 or more", UsageStatus);
    // Negated range tests, here and for the overlap, because a NaN fails every comparison and is
    // refused this way.
    if (!(keep >= 0.0 && keep <= 1.0)) throw ToolError("--keep must lie in 0 ... 1", UsageStatus);
    if (!(overlap > 0.0 && overlap <= 1.0)) throw ToolError("--overlap must lie in (0, 1]", UsageStatus);
    // Tested before threadCountFromEnvironment is used below, so a bad value ends as a usage
    // error.
    const std::string threadFault = partdet::threadVariableFault(std::getenv("PARTDET_THREADS"));
    if (!threadFault.empty()) throw ToolError(threadFault, UsageStatus);

    const std::string config = scan.value("config", "Config.txt");
    if (!partdet::tools::isRegularFile(config)) throw ToolError("configuration file '" + config + "' not found", UsageStatus);
    // A missing file was ruled out above; this flag covers one that exists but could not be read,
    // and gives it its own message.
    bool configFound = false;
    partdet::loadRunParameters(config, partdet::runParams, &configFound);
    if (!configFound) throw ToolError("cannot read configuration file '" + config + "'", UsageStatus);
    const std::vector<std::string> faults = partdet::checkRunParameters(partdet::runParams, 1);
    // Joins the faults into one message, so the user can correct the configuration in a single
    // pass.
    if (!faults.empty()) {
        std::string all;
        for (const std::string& f : faults) all += (all.empty() ? "" : "; ") + f;
        throw ToolError(config + ": " + all, UsageStatus);
    }
    // Refers to the global parameters and is not a copy, so they must not be changed while the
    // rest of run, including the scan callbacks, still reads them.
    const partdet::RunParameters& rp = partdet::runParams;
    const partdet::RunOptions options = partdet::runOptionsFrom(rp, partdet::threadCountFromEnvironment());
    const std::string list = scan.value("list", rp.strTrainSetFileName);

    partdet::PartModel model;
    partdet::readModelFile(model, rp.strModelFileName, rp.Bias_Neg);
    partdet::computeWeightLayout(model);
    partdet::computeMirrorTables(model);
    // The hash of the model file goes into the cascade here, and the basis, overlap and rule are
    // filled in further down, before the stages are chosen.
    partdet::Cascade cascade = partdet::openCascade(model, partdet::fileHash(rp.strModelFileName));
    // The first componentCount nodes are the roots, so this looks at the children of each root's
    // children. Checking now spares the user a full scan before the refusal.
    for (int r = 0; r < model.componentCount; ++r)
        for (int c : model.nodes[static_cast<size_t>(r)].children)
            if (!model.nodes[static_cast<size_t>(c)].children.empty())
                throw ToolError("model '" + rp.strModelFileName + "': part " + std::to_string(c) +
                                " has parts of its own; the cascade takes one level of parts");

    partdet::ImageList ids;
    if (!partdet::tools::isRegularFile(list)) throw ToolError("list file '" + list + "' not found");
    if (!partdet::readImageList(list, ids)) throw ToolError("cannot read list file '" + list + "'");
    const partdet::tools::GroundTruth truth = partdet::tools::loadGroundTruth(rp.strDataPathName, ids, rp.strClassName);
    partdet::tools::printWarnings("partdet-cascade", truth.warnings);

    // The pictures holding objects, with their boxes (1-based inclusive).
    std::vector<std::string> pictures;
    // Runs parallel to pictures: boxes[i] holds the objects of pictures[i], so both are appended
    // together and a picture without usable objects enters neither.
    std::vector<std::vector<partdet::BoxI>> boxes;
    for (const std::string& id : ids) {
        const auto it = truth.images.find(id);
        if (it == truth.images.end()) continue;
        std::vector<partdet::BoxI> objects;
        // Difficult objects are left out, and a picture that has no others is not scanned at all.
        // The corners are rounded to the nearest pixel, so 12.6 becomes 13.
        for (const partdet::tools::TruthBox& b : it->second)
            if (!b.difficult)
                objects.push_back({static_cast<int>(std::lround(b.x1)), static_cast<int>(std::lround(b.y1)),
                                   static_cast<int>(std::lround(b.x2)), static_cast<int>(std::lround(b.y2))});
        if (objects.empty()) continue;
        pictures.push_back(id);
        boxes.push_back(std::move(objects));
    }
    if (pictures.empty())
        throw ToolError("no picture of '" + list + "' holds an object of class '" + rp.strClassName + "'");

    // With a projection, first the cells' second moments of the pictures
    // and their leading eigenvectors.
    partdet::PartModel projected;
    if (dims > 0) {
        // One slot per picture: a callback writes only to slot i, so the workers need no lock.
        std::vector<std::vector<double>> moments(pictures.size());
        const auto momentsOf = [&](std::size_t i, partdet::PictureWorker& worker) {
            partdet::FeaturePyramid pyramid;
            pyramid.imagePath = partdet::imagePathFor(rp.strDataPathName, pictures[i]);
            // Leaves the slot empty, so the picture adds nothing to the sum. No message is needed
            // here, because the second scan decodes the same picture again and reports it.
            if (!partdet::decodeImageFile(pyramid.imagePath, pyramid.image)) return;
            pyramid.width = pyramid.image.width();
            pyramid.height = pyramid.image.height();
            partdet::addPictureMoments(pyramid, options.testSet.detect.scan.pyramid, model.maxOctave,
                                       worker.workspace.pyramidBuffers, moments[i]);
        };
        partdet::scanPictures(model, pictures.size(), options.testSet.threads, momentsOf, [](std::size_t) {});
        // Summed after the scan and in picture order, so the rounding of the sum does not depend
        // on which worker finished first.
        std::vector<double> all(static_cast<size_t>(partdet::HogPlaneCount) * partdet::HogPlaneCount, 0.0);
        for (const std::vector<double>& m : moments)
            for (std::size_t i = 0; i < m.size() && i < all.size(); ++i) all[i] += m[i];
        // The basis stays in the cascade, and the projected model is derived from it. The scan
        // below needs this same pair, since projected weights fit only cells projected with the
        // same directions.
        cascade.basis = partdet::leadingBasis(all, partdet::HogPlaneCount, dims);
        cascade.projectionPlanes = partdet::HogPlaneCount;
        projected = partdet::projectModel(model, cascade.basis);
    }

    std::vector<partdet::PictureScores> found(pictures.size());
    // An empty text means the picture was read. A failure without a reason therefore has to store
    // a word of its own, or emitOne would take it for a success.
    std::vector<std::string> unreadable(pictures.size());
    const partdet::DetectOptions detect = options.testSet.detect;
    // Runs on the workers and touches only the entries of picture i in found and unreadable. A
    // decoding failure does not stop the run; its reason is kept for emitOne.
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        partdet::FeaturePyramid pyramid;
        pyramid.imagePath = partdet::imagePathFor(rp.strDataPathName, pictures[i]);
        pyramid.imageIndex = static_cast<int>(i);
        std::string reason;
        if (!partdet::decodeImageFile(pyramid.imagePath, pyramid.image, &reason)) unreadable[i] = reason.empty() ? "unreadable" : reason;
        pyramid.width = pyramid.image.width();
        pyramid.height = pyramid.image.height();
        // The options are shared by all workers, so each call changes its own copy to set the
        // thread count it was given.
        partdet::DetectOptions d = detect;
        d.scan.threads = worker.threads;
        // Without a projection both pointers are null, and the scan uses the model alone.
        found[i] = partdet::scorePicture(worker.workspace, model, pyramid, boxes[i], overlap, stride, d,
                                         dims > 0 ? &projected : nullptr, dims > 0 ? &cascade.basis : nullptr);
    };
    std::size_t done = 0;
    // The counter has no lock, so this must be called by one thread at a time. Progress appears at
    // every 50th picture and at the last: for 120 pictures at 50, 100 and 120. The carriage return
    // lets each message overwrite the one before, and the newline after the scan ends that line.
    const auto emitOne = [&](std::size_t i) {
        if (!unreadable[i].empty()) partdet::reportImageLoadFailure(partdet::imagePathFor(rp.strDataPathName, pictures[i]), unreadable[i]);
        if (++done % 50 == 0 || done == pictures.size())
            std::cerr << "partdet-cascade: " << done << " of " << pictures.size() << " pictures scanned\r" << std::flush;
    };
    partdet::scanPictures(model, pictures.size(), options.testSet.threads, scanOne, emitOne);
    std::cerr << "\n";

    std::vector<partdet::StagedScores> positives, background;
    int objects = 0, placed = 0;
    double largestError = 0.0;
    // Moves the scores of all pictures into two flat lists, in picture order.
    for (partdet::PictureScores& f : found) {
        largestError = std::max(largestError, f.largestError);
        for (partdet::StagedScores& p : f.positives) {
            ++objects;
            // A negative component marks an object for which no placement was found. It still
            // counts as an object and is still passed to chooseStages.
            if (p.component >= 0) ++placed;
            positives.push_back(std::move(p));
        }
        for (partdet::StagedScores& b : f.background) background.push_back(std::move(b));
        // Replaces the emptied entry, so its remaining memory is released while the lists grow
        // instead of after the loop.
        f = partdet::PictureScores();
    }
    cascade.overlap = overlap;
    cascade.rule = ruleName;
    // Needs the complete lists, since one threshold has to hold for positives from different
    // pictures. The text written next is made from the stages chosen here.
    partdet::chooseStages(cascade, model, positives, background, keep, rule);
    partdet::tools::writeTextFileReplacing(output, partdet::cascadeText(cascade));
    // The share to keep is printed before the first setprecision, which stays in force on the
    // stream; moved below it, the value would be shortened to 4 digits.
    std::cout << "objects " << objects << ", placed " << placed << ", scoring above the threshold "
              << cascade.positives << "; background placements " << background.size() << "; keep " << keep << "\n";
    for (int c = 0; c < model.componentCount; ++c) {
        const partdet::CascadeComponent& cc = cascade.components[static_cast<size_t>(c)];
        std::cout << "component " << c << ":";
        // Prints the stages in their order as node@threshold, such as 3@-0.5217, so the line also
        // shows the order chosen for the parts.
        for (std::size_t st = 0; st < cc.nodes.size(); ++st)
            std::cout << " " << cc.nodes[st] << "@" << std::setprecision(4) << cc.thresholds[st];
        std::cout << "\n";
    }
    // Shows how far projected scores strayed from exact ones at worst, which helps in choosing the
    // number of directions.
    if (dims > 0)
        std::cout << "projection to " << dims << " of " << partdet::HogPlaneCount
                  << " planes: largest |projected - exact| score of a positive " << std::setprecision(4)
                  << largestError << "\n";
    std::cout << "wrote " << output << "\n";
    return 0;
}

}  // namespace

// The program name is dropped, so run sees only the arguments. run catches nothing itself and is
// therefore passed to runTool; the lambda borrows args, which outlives the call.
int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return partdet::tools::runTool("partdet-cascade", [&] { return run(args); });
}
