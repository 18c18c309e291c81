#pragma once
// The latent step of every CCCP iteration: the best placement of every
// positive sample under the current model becomes its example's correct
// output.

#include "data/Dataset.h"
#include "model/PartModel.h"
#include "train/ExampleStore.h"

namespace partdet {

// Iteration 0 searches by overlap and creates the positive examples (the
// valid samples, in sample order, at the front of the store); later
// iterations search by score and replace each positive's correct placement,
// keeping its dual variable. A positive that cannot be placed or stored in a
// later iteration is left out of that iteration (its example's state is -1)
// and counted in store.skippedPositives. Returns 1.
int relabelPositives(ExampleStore& store, PartModel& model, TrainingSet& trainingSet, int iteration);

}  // namespace partdet
