// The detection mode over a test list: pictures scanned side by side, their
// lines written in list order to the partial results file, which takes its
// final name when the last picture is done.

#include "app/TestSet.h"

#include <fstream>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/Errors.h"
#include "core/StopWatch.h"
#include "core/TempFiles.h"
#include "core/WorkerPool.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"

namespace partdet {

std::string resultsFileName(const std::string& className) { return "comp3_det_test_" + className + ".txt"; }

std::string partialResultsName(const std::string& resultsPath) { return resultsPath + ".partial"; }

void writeTimingLine(std::ostream& console, int imageNumber) {
    writeTimingLine(console, imageNumber, watches.totals());
}

void writeTimingLine(std::ostream& console, int imageNumber, const WatchTotals& totals) {
    console.precision(1);
    console << std::fixed;
    console << "Image " << std::setw(6) << imageNumber;
    for (float total : {totals.total, totals.solverAndTransforms, totals.filtersAndKernels, totals.inference,
                        totals.bookkeeping})
        console << " - " << std::setw(6) << total;
    console << std::endl;
}

void runTestSet(PartModel& model, const std::string& testListPath, const std::string& resultsPath,
                std::ostream& console, const TestSetOptions& options) {
    ImageList ids;
    readRunList(testListPath, ids, "the test list", true);

    // The lines go to "<results>.partial", flushed per picture so that the
    // progress can be followed, and the file takes its final name only when
    // the last picture is done: a results file under the final name is
    // always complete. A failed run removes the partial file.
    const std::string partialPath = partialResultsName(resultsPath);
    TemporaryFile partial(partialPath);
    std::ofstream results(partialPath, std::ios::out | std::ios::trunc);
    if (!results.is_open()) throw Error("cannot create results file '" + partialPath + "'", 1);

    // What a worker leaves of one picture for the calling thread to write:
    // its results lines, why it could not be loaded, its own stopwatches.
    // Made by its scan and freed once written, so that only the pictures in
    // flight hold one (a slot of the list is one pointer).
    struct PictureOutput {
        std::string path;
        std::string lines;
        bool unreadable = false;
        std::string reason;
        WatchTotals times;
    };
    std::vector<std::unique_ptr<PictureOutput>> outputs(ids.size());

    const auto scan = [&](std::size_t i, PictureWorker& worker) {
        PictureOutput& out = *(outputs[i] = std::make_unique<PictureOutput>());
        watches.reset();
        watches.total.start();

        FeaturePyramid pyramid;
        pyramid.imagePath = imagePathFor(options.dataPath, ids[i]);
        pyramid.imageIndex = static_cast<int>(i);
        pyramid.label = 0;
        out.path = pyramid.imagePath;
        out.unreadable = !decodeImageFile(pyramid.imagePath, pyramid.image, &out.reason);
        pyramid.width = pyramid.image.width();
        pyramid.height = pyramid.image.height();
        pyramid.boxLeft = pyramid.boxTop = pyramid.boxRight = pyramid.boxBottom = 0;

        DetectOptions detect = options.detect;
        detect.scan.threads = worker.threads;
        if (options.cascade)
            cascadeDetectInImage(worker.workspace, model, pyramid, *options.cascade, detect);
        else
            detectInImage(worker.workspace, model, pyramid, detect);
        suppressOverlaps(worker.workspace, options.suppression);
        std::ostringstream lines;
        writeDetections(worker.workspace, ids[i], lines);
        out.lines = lines.str();

        pyramid.image.clear();
        watches.total.stop();
        out.times = watches.totals();
    };
    const auto emit = [&](std::size_t i) {
        PictureOutput& out = *outputs[i];
        if (out.unreadable) reportImageLoadFailure(out.path, out.reason);
        results << out.lines;
        results.flush();
        if (!results) throw Error("cannot write results file '" + partialPath + "'", 1);
        writeTimingLine(console, static_cast<int>(i) + 1, out.times);
        outputs[i].reset();
    };
    scanPictures(model, ids.size(), options.threads, scan, emit);

    results.close();
    if (results.fail()) throw Error("cannot write results file '" + partialPath + "'", 1);
    partial.commit(resultsPath);
}

}  // namespace partdet
