#pragma once
// Model files: whitespace-separated numbers in a fixed order.
//
// Layout written (every line ends with '\n'):
//   header:   rootGroup levelCount componentCount N G globalBias threshold
//   componentView (componentCount integers)
//   levelOctave (levelCount integers), then an empty line
//   N node blocks:
//     id component C level mirrorId bias
//     anchorX anchorY width height
//     A S                      (lengths of hogWeights and shapeWeights)
//     C child ids              (empty line when C is 0)
//     A appearance weights, width*height to a line (one line per plane)
//     S deformation weights    (empty line for a root)
//     empty line
//   G group lines: scanGroup K id ...
//   one empty line
//   only for a model trained with enlarged pyramids (upsampleOctaves 1):
//   the line "Upsample_Octaves 1" (UpsampleRecord)
// Integers are right-aligned in 8 characters, reals fixed-point with 8
// decimals right-aligned in 16. A value as wide as its field or wider is
// written after one blank, so numbers never run together.
//
// The reader ignores the layout: any whitespace between numbers; an integer
// is an optional sign and decimal digits, a real a decimal number with
// optional sign, fraction and exponent.
//
// The trailing record follows everything a reader of the numbers above
// reads, so a reader that stops after the last group reads such a file as
// the same tree; a file without it (every file written before the record
// existed, and every model trained without enlarged pyramids) reads with
// upsampleOctaves 0, and is written again byte for byte.

#include <string>

#include "core/Errors.h"
#include "core/HogLayout.h"
#include "model/PartModel.h"

namespace partdet {

// A model file that is missing, unreadable, truncated or breaks the tree's
// invariants, or a model file that cannot be written. what() names the file
// and the fault.
struct ModelFileError : Error {
    explicit ModelFileError(const std::string& what) : Error(what, 1) {}
};

// A node larger than 16 x 12 cells. what() is the exact "Node " line (without
// the line end) that the driver prints on stdout.
struct OversizedNodeError : Error {
    explicit OversizedNodeError(const std::string& what) : Error(what, 1) {}
};

// Largest filter size a model may hold, in cells.
constexpr int MaxNodeWidth = 16;
constexpr int MaxNodeHeight = 12;

// Most nodes a model file may hold. While a picture is scanned every node
// holds about 400 kB of scan maps (in each picture scanned at once), so
// 2048 nodes take about 800 MB; training never makes more (Config.txt's
// MaxV and MaxL are held to ConfigLimits::MaxTreeNodes, which is this
// bound).
constexpr int MaxModelNodes = 2048;

// Largest magnitude of a part's anchor, in cells of its level. Meaningful
// anchors lie within the parent's 32 x 24 cell area at the part's level;
// the bound keeps every displacement of the scan, squared, inside int.
constexpr int MaxPartAnchor = 1000;

// Largest magnitude of every real a model file holds (globalBias, threshold,
// biases, appearance and deformation weights). It keeps every score finite:
// a HOG feature lies in -1 ... 1, so a filter of at most 16 x 12 x 32 weights
// answers at most 6144e12 in magnitude; a deformation cost is at most 4e12
// times a displacement squared, which stays inside int (2^31); the bias term
// is Bias_Node (a finite float, below 3.5e38) times 1e12. A node thus adds
// less than 1e51 and even 2^31 nodes sum to less than 1e61, far below the
// largest double (1.8e308). Trained weights lie many orders below the bound.
constexpr double MaxModelValue = 1e12;

// The word that opens the trailing record, followed by the value.
constexpr const char* UpsampleRecord = "Upsample_Octaves";

// Replaces the model's tree and header values with the file's (at most
// MaxModelNodes nodes), rebuilds the parent links, sets maxOctave,
// upsampleOctaves (the trailing record's value, 0 without it) and
// nodeCount and caps the threshold at
// negativeBias * globalBias - 1.100000023841858 (negativeBias: the value of
// the global-bias feature, Bias_Neg, widened to double).
// Members the file does not hold (training set, class names, hogOffset and
// the other derived values of existing nodes) are left as they were.
// *storedThreshold, when given, receives the threshold as the file holds it
// (before the cap).
// Throws ModelFileError or OversizedNodeError; the model is unchanged when
// it throws.
void readModelFile(PartModel& model, const std::string& fileName, float negativeBias,
                   double* storedThreshold = nullptr);

// Writes the model in the file layout, through a temporary file in the same
// folder renamed into place. Throws ModelFileError when the file cannot be
// written completely (the existing file is then left as it was).
void writeModelFile(const PartModel& model, const std::string& fileName);

// The warning for a scan with `configured` enlarged octaves (Config.txt's
// Upsample_Octaves) of a model trained with model.upsampleOctaves, or ""
// when they agree. The scan goes on with the configured pyramids.
std::string upsampleMismatch(const PartModel& model, const std::string& fileName, int configured);

// The text writeModelFile puts into the file.
std::string formatModelFile(const PartModel& model);

}  // namespace partdet
