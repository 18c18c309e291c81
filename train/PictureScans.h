#pragma once
// Training pictures scanned side by side.
//
// The placement search of a positive sample depends only on the model, the
// sample and the workspace's scan state, which a scan overwrites before it
// reads it; so several samples can be searched at once, each with its own
// workspace, and their placements used afterwards in sample order exactly
// as if they had been searched one after the other. (The crops are small:
// one per thread keeps the threads busier than splitting each scan.)
// Negative pictures are mined one at a time, each scan split among the
// threads: the weights change after every batch, and scanning several
// large pictures at once was no faster on the machines measured.
//
// Laws
// - scanSideBySide(store, model, count, threads, scan) calls scan(i,
//   workspace) once for every 0 <= i < count and returns when every call has
//   ended. At most min(threads, count) calls run at once (fewer when their
//   workspaces would take more than SideBySideBytes), each on a single
//   thread (the loops a call starts run on that thread, whatever count it
//   hands them: the shared pool is busy with this job), each with a
//   workspace that no other running call uses: the store's own one on the
//   calling thread, otherwise one of store.pictureWorkspaces, prepared for
//   the model on first need and kept until setUpExampleStore.
// - scan must write only what belongs to picture i.
// - The distance-transform time that calls spend on other threads is added to
//   the calling thread's solverAndTransforms watch, which so keeps holding
//   the transform time of every scan.
// - A throwing call: the pool's rule (core/WorkerPool.h) applies; the lowest
//   failed call's exception is rethrown.

#include <functional>

#include "model/PartModel.h"
#include "train/ExampleStore.h"

namespace partdet {

// Memory the workspaces of the calls beside the calling thread's may take
// (a 60-node model allows 21 of them, one of 2048 nodes none).
constexpr double SideBySideBytes = 512.0 * 1024 * 1024;

void scanSideBySide(ExampleStore& store, const PartModel& model, int count, int threads,
                    const std::function<void(int, DetectorWorkspace&)>& scan);

}  // namespace partdet
