#pragma once
// Training-set generation (positive crops with mirrored twins, box files,
// "PosSet.txt", "NegSet.txt") and reading the samples back.

#include <string>

#include "data/Dataset.h"
#include "model/PartModel.h"

namespace partdet {

// Reads the training list and writes "PosSet/%06d.jpg|.txt", "PosSet.txt"
// and "NegSet.txt" in the working directory. Throws Error when a sample or
// list cannot be written. Returns 1.
int generateTrainingSet(PartModel& model, const std::string& trainListPath);
// Fills annotation.crop and cropBox for box k; the picture is read from
// "<strDataPathName>/Images/<imageFile>". Returns false (crop empty) when
// the picture cannot be decoded or is smaller than the annotated size.
bool cropObject(Annotation& annotation, int k);
// Rebuilds the training set from "PosSet.txt", "NegSet.txt" and the files
// they name. Returns 1.
int readCroppedData(PartModel& model, TrainingSet& trainingSet);

}  // namespace partdet
