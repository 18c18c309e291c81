#pragma once
// Training-set generation (positive crops with mirrored twins, box files,
// "PosSet.txt", "NegSet.txt") and reading the samples back.

#include <string>

#include "data/Dataset.h"
#include "model/PartModel.h"

namespace partdet {

// Reads the training list and writes "PosSet/%06d.jpg|.txt", "PosSet.txt"
// and "NegSet.txt" in the working directory; the annotations and pictures
// are those of the data folder `dataPath`. Throws Error when a sample or
// list cannot be written, and, before anything is written, when the
// training list is refused (readRunList).
void generateTrainingSet(PartModel& model, const std::string& dataPath, const std::string& trainListPath);
// Fills annotation.crop and cropBox for box k; the picture is read from
// "<dataPath>/Images/<imageFile>". Returns false (crop empty) when the
// picture cannot be decoded, is smaller than the annotated size, or the
// clipped window is empty; *reason (when given) then says which.
bool cropObject(Annotation& annotation, const std::string& dataPath, int k, std::string* reason = nullptr);
// The crop window of a box: the box grown by half its width and height on
// every side, truncated toward zero and clipped to 0 ... width, 0 ... height
// (right and bottom exclusive).
Box cropWindow(const Box& box, int width, int height);
// Turns a sample into its left-right mirror image: columns of every plane
// reversed, cropBox.left/right mirrored about the crop's width.
void mirrorSample(Image& crop, Box& cropBox);
// Box file text: left, right, top, bottom, each right-aligned in six
// characters, no line end; a field of six or more characters after the
// first is set off by one blank (the fields stay whitespace-separated:
// "    -5 1234567     0     3"). Values of up to five characters give the
// plain six-character fields.
std::string boxFileText(const Box& cropBox);

// Largest magnitude of a box file value (2^26). A crop box of annotated
// coordinates (within 2^24 of 0, Annotations.h) lies within 2^25 + 1 of 0,
// its mirror image within 3 x 2^24 + 1: every box the generation writes is
// read back.
constexpr int MaxBoxFileCoordinate = 1 << 26;

// Rebuilds the training set from "PosSet.txt", "NegSet.txt" and the files
// they name. Sizes come from the picture headers; no pixels are kept. A
// missing list, an unreadable picture (size 0 x 0) or box file (fields left
// 0) is named on stderr. The negatives' pictures are those of the data
// folder `dataPath`.
void readCroppedData(PartModel& model, const std::string& dataPath, TrainingSet& trainingSet);

}  // namespace partdet
