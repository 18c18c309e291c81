// partdet-refine detect: the part placements of every detection of
// `partdet 1`, and optionally its results file.

#include "tools/refine/RefineCommands.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/RunParameters.h"
#include "detect/Detect.h"
#include "detect/Scan.h"

#include "tools/refine/RefineCommon.h"
#include "tools/refine/Selection.h"

namespace partdet::tools::refine {

// Scans the listed pictures in parallel and writes a filtered placements file and, if asked, an
// unfiltered results file, both in list order. scanOne runs on a worker and turns a picture's
// detections into text in its own slot of outputs; emitOne takes the slots in turn, writes them
// and empties them. Both files stay under their temporary names until every picture is written, so
// a run that throws before then leaves neither in place.
int runDetect(const ArgScanner& scan) {
    const auto& pos = scan.positional();
    // The first positional is the sub-command's name, so one file argument makes two.
    if (pos.size() != 2) throw ToolError(std::string("detect needs PLACEMENTS_FILE\n") + kUsage, 2);
    loadConfig(scan.value("config", "Config.txt"), 1);
    const partdet::RunParameters& rp = partdet::runParams;
    const std::string list = scan.value("list", rp.strTestSetFileName);
    const bool all = scan.has("all");
    const bool withObjects = scan.has("with-objects");
    const bool haveMinScore = scan.has("min-score");
    // The default cannot stand for "no limit", as scores may be negative; haveMinScore tells
    // whether to filter at all.
    const double minScore = scan.number("min-score", 0.0);
    const bool nearObjects = scan.has("near-objects");
    const double nearIou = scan.number("near-objects", 0.0);
    // Written as a negated range so that nan, which fails every comparison, is refused too.
    if (nearObjects && !(nearIou > 0.0 && nearIou <= 1.0)) throw ToolError("--near-objects must lie in (0, 1]", 2);
    const bool candidates = scan.has("candidates");
    const double candidateLimit = scan.number("candidates", 0.0);
    if (candidates && !(candidateLimit >= 0.0 && candidateLimit <= 1.0))
        throw ToolError("--candidates must lie in 0 ... 1", 2);

    const PictureScanner scanner(rp, candidates, candidateLimit);
    partdet::ImageList ids;
    readList(list, ids);

    PendingFile placements(pos[1]);
    writePlacementsHeader(placements.stream());
    std::unique_ptr<PendingFile> results;
    // Opened before the scan, so a path that cannot be created fails at once and not after the
    // pictures are done.
    if (scan.has("results")) results = std::make_unique<PendingFile>(scan.value("results"));

    // The annotations are read first, on this thread (their warnings come
    // before any picture); the pictures are then scanned in parallel and
    // their lines written in list order as soon as a picture's turn comes,
    // as text (a third of the memory of the parsed lines).
    struct PictureOutput {
        bool listed = false;  // false: skipped (--with-objects, no object)
        PictureScanner::Load load;
        PlacementText lines;
        std::string results;
        long kept = 0, dropped = 0;
    };
    // Sized once, up front: workers fill different elements at the same time, which needs no lock
    // as long as the vector does not grow.
    std::vector<PictureOutput> outputs(ids.size());
    std::vector<std::vector<TruthBox>> objectsById(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (withObjects || nearObjects) objectsById[i] = objectsOf(rp.strDataPathName, ids[i], rp.strClassName);
        // Only --with-objects skips a picture. With --near-objects alone, one without objects is
        // still scanned and gets its results lines, but no placements.
        outputs[i].listed = !(withObjects && objectsById[i].empty());
    }
    long scanned = 0, kept = 0, dropped = 0;
    const auto scanOne = [&](std::size_t i, partdet::PictureWorker& worker) {
        PictureOutput& out = outputs[i];
        if (!out.listed) return;
        const std::string& id = ids[i];
        const std::vector<TruthBox>& objects = objectsById[i];
        const PictureScanner::Picture picture = scanner.scan(rp.strDataPathName, id, i, worker);
        out.load = picture.load;

        // In scan order, the order the suppression breaks equal scores by.
        for (const partdet::Detection& d : worker.workspace.detections) {
            const bool isKept = picture.ownKept.count(keyOf(d)) != 0;
            // Kept detections pass. Suppressed ones need --all or a place among the IoU survivors,
            // a set that is empty without --candidates.
            if (!isKept && !all && picture.iouKept.count(keyOf(d)) == 0) continue;
            if (haveMinScore && !(d.score >= minScore)) continue;
            const PlacementLine line = placementOf(d, id, isKept, picture.width, picture.height);
            // One close object is enough: with a limit of 0.5, overlaps of 0.3 and 0.6 keep the
            // line. Without objects none_of is true and the line is dropped.
            if (nearObjects && std::none_of(objects.begin(), objects.end(), [&](const TruthBox& o) {
                    return boxOverlap(resultBoxOf(line), o) >= nearIou;
                }))
                continue;
            out.lines.add(line);
            ++(isKept ? out.kept : out.dropped);
        }
        // Closes the last piece, which writeTo would otherwise leave out.
        out.lines.cut();
        // Made here, while the workspace still holds this picture's kept detections, and untouched
        // by the filters above.
        if (results) {
            std::ostringstream resultText;
            partdet::writeDetections(worker.workspace, id, resultText);
            out.results = resultText.str();
        }
    };
    const auto emitOne = [&](std::size_t i) {
        PictureOutput& out = outputs[i];
        if (!out.listed) return;
        out.load.report();
        ++scanned;
        out.lines.writeTo(placements.stream());
        kept += out.kept;
        dropped += out.dropped;
        if (results) results->stream() << out.results;
        if (!placements.stream() || (results && !results->stream())) throw ToolError("error writing the output files");
        // Frees the picture's text at once, so memory is bounded by the pictures scanned ahead and
        // not by the length of the list.
        out = PictureOutput();
    };
    partdet::scanPictures(scanner.model, ids.size(), scanner.options.threads, scanOne, emitOne, RefinePicturesAhead);
    placements.commit();
    if (results) results->commit();
    std::cout << "scanned " << scanned << " pictures: listed " << kept << " kept detections";
    if (all || candidates) std::cout << " and " << dropped << " suppressed ones";
    std::cout << "; placements in " << pos[1] << "\n";
    return 0;
}

}  // namespace partdet::tools::refine
