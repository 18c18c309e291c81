#pragma once
// The two run modes, with the options built from the run parameters;
// failures leave as exceptions (partdet::Error and its kinds) for the driver
// to report.

#include "app/RunOptions.h"
#include "data/Dataset.h"
#include "model/PartModel.h"

namespace partdet {

// Mode 1: load the model file, derive its tables, detect over the images of
// the test list and write "comp3_det_test_<className>.txt" in the working
// directory, one console line per image on stdout.
void runDetection(PartModel& model, const RunOptions& options);

// Mode 0: build the training set from the training list, remove what
// ended runs left (removeStaleTemporaryFiles, removeEarlierIterationModels,
// each removal noted on stderr), initialise a model, load
// "PASCAL_Part_Init.txt", derive its tables, read the cropped samples
// again, train and write the trained model to the model file.
void runTraining(PartModel& model, const RunOptions& options);

// The step of mode 0 after initialisation: "PASCAL_Part_Init.txt" read into
// the model with its tables derived, and the cropped samples read afresh
// into `trainingSet`: what the CCCP loop starts from.
void readInitialModel(PartModel& model, TrainingSet& trainingSet, const RunOptions& options);

}  // namespace partdet
