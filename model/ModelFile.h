#pragma once
// Model files: whitespace-separated numbers; integers right-aligned in 8
// characters, reals fixed-point with 8 decimals right-aligned in 16.

#include <string>

#include "app/Errors.h"
#include "model/PartModel.h"

namespace partdet {

// A model file that is missing, unreadable, truncated or breaks the tree's
// invariants. what() names the file and the fault.
struct ModelFileError : Error {
    explicit ModelFileError(const std::string& what) : Error(what, 1) {}
};

// A node larger than 16 x 12 cells. what() is the exact "Node " line (without
// the line end) that the driver prints on stdout.
struct OversizedNodeError : Error {
    explicit OversizedNodeError(const std::string& what) : Error(what, 1) {}
};

// Replaces the model's tree and header values with the file's, rebuilds the
// parent links, sets maxOctave and nodeCount and caps the threshold at
// Bias_Neg * globalBias - 1.100000023841858. Throws ModelFileError or
// OversizedNodeError; the model is unchanged when it throws. Returns 1.
int readModelFile(PartModel& model, const std::string& fileName);

// Writes the model in the file layout, through a temporary file in the same
// folder renamed into place. Throws ModelFileError when the file cannot be
// written completely (the existing file is then left as it was). Returns 1.
int writeModelFile(const PartModel& model, const std::string& fileName);

}  // namespace partdet
