#pragma once
// The two run modes. Both read runParams; failures leave as exceptions
// (partdet::Error and its kinds) for the driver to report.

#include "model/PartModel.h"

namespace partdet {

// Mode 1: load strModelFileName, derive its tables, detect over the images
// of strTestSetFileName and write the results file.
void runDetection(PartModel& model);

// Mode 0: build the training set from strTrainSetFileName, initialise a
// model, load "PASCAL_Part_Init.txt", derive its tables, read the cropped
// samples again, train and write the trained model to strModelFileName.
void runTraining(PartModel& model);

}  // namespace partdet
