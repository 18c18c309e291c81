#pragma once
// Latent SVM training: the CCCP loop over relabelling, hard-negative mining
// and the SMO dual solver.

#include <string>
#include <vector>

#include "data/Dataset.h"
#include "model/PartModel.h"

namespace partdet {

// Runs the whole training on the loaded initial part model (tables derived)
// and its training set; writes "Log_Train.txt", "Time_Train.txt" and
// "DetModel/CCCP-%04d.txt". Throws Error when the example store cannot be
// allocated. A log file that cannot be created or written does not stop
// the training: it is warned about once (naming the file) and its name is
// added to *failedLogs when given.
void trainCccp(PartModel& model, TrainingSet& trainingSet, std::vector<std::string>* failedLogs = nullptr);

}  // namespace partdet

namespace partdet {

// The negative count of the next iteration: trunc(double(float(count) *
// ratio) + 0.5), at most `available`.
int nextNegativeCount(int count, float ratio, int available);

}  // namespace partdet
