#pragma once
// Latent SVM training: the CCCP loop over relabelling, hard-negative mining
// and the SMO dual solver.

#include "data/Dataset.h"
#include "model/PartModel.h"

namespace partdet {

// Runs the whole training on the loaded initial part model (tables derived)
// and its training set; writes "Log_Train.txt", "Time_Train.txt" and
// "DetModel/CCCP-%04d.txt". Throws Error when the example store cannot be
// allocated. Returns 1.
int trainCccp(PartModel& model, TrainingSet& trainingSet);

}  // namespace partdet

namespace partdet {

// The negative count of the next iteration: trunc(double(float(count) *
// ratio) + 0.5), at most `available`.
int nextNegativeCount(int count, float ratio, int available);

}  // namespace partdet
