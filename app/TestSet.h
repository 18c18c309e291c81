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
#include <string>

#include "model/PartModel.h"

namespace partdet {

// "comp3_det_test_<className>.txt".
std::string resultsFileName(const std::string& className);
// "<resultsPath>.partial": where the lines go until the last picture is done.
std::string partialResultsName(const std::string& resultsPath);

// The whole detection mode after the model is loaded and its tables derived:
// results file "comp3_det_test_<strClassName>.txt" in the working directory,
// one console line per image on stdout.
// The test list is read and checked first (readRunList): a list that
// cannot be read or is refused throws Error before the results file or its
// partial file is touched. The lines
// are written to partialResultsName(resultsPath), flushed per picture, and
// renamed to resultsPath after the last picture; on any failure the partial
// file is removed and an existing results file is left as it was.
// Throws Error when the results file cannot be created (before any image is
// scanned).
void runTestSet(PartModel& model, const std::string& testListPath);
// Same, with the results file and the console stream given. Throws Error
// when the results file cannot be created or a write to it fails.
void runTestSet(PartModel& model, const std::string& testListPath, const std::string& resultsPath,
                std::ostream& console);

// The five stopwatch totals of one piece of work, All, SMO, Ker, Infer,
// Other.
struct WatchTotals {
    float all = 0, smo = 0, ker = 0, infer = 0, other = 0;
};
// This thread's watches.
WatchTotals currentWatchTotals();

// The per-image console line: "Image " + number in 6 characters, then
// " - " + each stopwatch total (All, SMO, Ker, Infer, Other) fixed-point,
// precision 1, in 6 characters. Leaves the stream's precision at 1 and fixed.
void writeTimingLine(std::ostream& console, int imageNumber);
// Same line from the given totals.
void writeTimingLine(std::ostream& console, int imageNumber, const WatchTotals& totals);

}  // namespace partdet
