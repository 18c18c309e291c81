#pragma once
// The detection mode's run over a test list: every picture scanned and its
// overlaps suppressed (detect/Detect.h), the "comp3" results file written
// and renamed into place, one console line per picture.
//
// Conventions
// - A results line is "id score x1+1 y1+1 x2 y2" (see detect/Detect.h).
// - The console line of picture n (counted from 1) carries its five
//   stopwatch totals in seconds.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/StopWatch.h"
#include "detect/Cascade.h"
#include "detect/Detect.h"
#include "model/PartModel.h"

namespace partdet {

// How a test list is run.
struct TestSetOptions {
    std::string dataPath;            // data folder of the pictures (strDataPathName)
    DetectOptions detect;            // the scan of each picture (its threads are set per picture worker)
    SuppressionOptions suppression;  // which detections are written
    int threads = 1;                 // threads the pictures side by side share (scanPictures)
    // When set, every picture is scanned by the staged scan of this cascade
    // (cascadeDetectInImage, detect/Cascade.h) instead of the exact scan.
    std::shared_ptr<const Cascade> cascade;
};

// "comp3_det_test_<className>.txt".
std::string resultsFileName(const std::string& className);
// "<resultsPath>.partial": where the lines go until the last picture is done.
std::string partialResultsName(const std::string& resultsPath);

// The whole detection mode after the model is loaded and its tables derived:
// the results lines go to resultsPath, one console line per image to
// `console`. The test list is read and checked first (readRunList): a list
// that cannot be read or is refused throws Error before the results file or
// its partial file is touched. The lines are written to
// partialResultsName(resultsPath), flushed per picture, and renamed to
// resultsPath after the last picture; on any failure the partial file is
// removed and an existing results file is left as it was.
// Throws Error when the results file cannot be created (before any image is
// scanned) or a write to it fails.
void runTestSet(PartModel& model, const std::string& testListPath, const std::string& resultsPath,
                std::ostream& console, const TestSetOptions& options);

// One class of a run over a test list with several models: its model, its
// scan and suppression, and the results file its lines go to.
struct TestSetClass {
    const PartModel* model = nullptr;  // loaded, its tables derived
    std::string resultsPath;           // its results file ("comp3_det_test_<class>.txt" in partdet)
    DetectOptions detect;              // its scan (threads are those of the run)
    SuppressionOptions suppression;    // which of its detections are written
    // The cascade its pictures are scanned with instead of the exact scan
    // (runTestSet's one class only; detectMany refuses it beside others).
    std::shared_ptr<const Cascade> cascade;
};

// runTestSet for several classes at once over one test list: every picture
// is read once and scanned by every model, the models that need the same
// pyramid (pyramidGroups in detect/Detect.h: interval, cell size,
// CellNumber_LowBound, maxOctave) scanning one build of it, and each class's
// lines go to its own results file, byte for byte the file runTestSet
// writes for that model and its options alone. Pictures are taken side by
// side by up to `threads` threads (scanPictures); each worker scans its
// picture with the models in turn in one workspace, so what a picture in
// flight holds is its image, one pyramid and one model's scan maps.
// One console line per picture (the timing line, totals over all models)
// and the load failure of a picture that cannot be read come as in
// runTestSet. The checks come first: no class, a class without a model, or
// two classes naming the same results file (compared as normalised paths),
// or a cascade beside another class
// throw Error (status 2) before anything is read; then the list is read
// and checked (readRunList), then every class's partial file is created
// (a failure throws Error, status 1, and removes those made). The files are
// renamed into place after the last picture, in class order; a failure
// before removes every partial file and leaves every existing results file
// as it was.
void detectMany(const std::vector<TestSetClass>& classes, const std::string& testListPath, std::ostream& console,
                const std::string& dataPath, int threads);

// The per-image console line: "Image " + number in 6 characters, then
// " - " + each stopwatch total (labels All, SMO, Ker, Infer, Other; see
// core/StopWatch.h) fixed-point, precision 1, in 6 characters. Leaves the
// stream's precision at 1 and fixed. This form takes this thread's watches.
void writeTimingLine(std::ostream& console, int imageNumber);
// Same line from the given totals.
void writeTimingLine(std::ostream& console, int imageNumber, const WatchTotals& totals);

}  // namespace partdet
