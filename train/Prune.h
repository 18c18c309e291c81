#pragma once
// Pruning of the example store: negatives the solver has settled leave it,
// and so do the placements whose dual variable has fallen to zero.
//
// Laws
// - A negative example is settled when its background alpha lies within
//   PruneTolerance of 1; a placement of a negative is dead when its alpha is
//   below PruneTolerance.
// - Each remaining negative's dual variables (background and placements)
//   are divided by their sum, so that they again sum to 1.

#include "model/PartModel.h"
#include "train/ExampleStore.h"
#include "train/Smo.h"

namespace partdet {

// Closeness to 1 of a settled negative's background alpha, and the alpha
// below which a negative's placement is dead.
constexpr float PruneTolerance = 1e-5f;

// Drops settled negative examples (background alpha within PruneTolerance of
// 1), compacts the examples by moving the last ones into the gaps, drops
// placements of negatives whose alpha is below PruneTolerance, renormalises
// the remaining dual variables, then rebuilds the weights (with the solver's
// options) and the slot
// usage.
void shrinkStore(ExampleStore& store, PartModel& model, const SolverOptions& options);

}  // namespace partdet
