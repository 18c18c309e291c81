#pragma once
// Stopwatches: interval timers on the monotonic clock, in seconds.
//
// Laws
// - start remembers the clock; stop sets last = elapsed seconds (computed in
//   double, stored as float), adds it to total in float arithmetic and
//   counts the stop.
// - Each thread has its own set of the five watches (WorkWatches): a
//   thread that runs a whole piece of work (one picture, one positive)
//   times it on its own watches, and the thread that started the work reads
//   or adds them when the piece is done. Work split inside one picture is
//   timed by the calling thread only.

#include <chrono>

namespace partdet {

struct StopWatch {
    float total = 0.0f;
    float last = 0.0f;
    double startTicks = 0.0;
    double stopTicks = 0.0;
    double ticksPerSecond = 1e9;  // steady_clock nanoseconds
    int stops = 0;

    static double nowTicks() {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    }
    void start() { startAt(nowTicks()); }
    void stop() { stopAt(nowTicks()); }
    // The same steps with a given counter value.
    void startAt(double ticks) { startTicks = ticks; }
    void stopAt(double ticks) {
        stopTicks = ticks;
        last = static_cast<float>((stopTicks - startTicks) / ticksPerSecond);
        total = total + last;
        ++stops;
    }
    void reset() {
        total = 0.0f;
        last = 0.0f;
        stops = 0;
    }
};

// The totals of the five watches of a piece of work, in seconds.
struct WatchTotals {
    float total = 0, solverAndTransforms = 0, filtersAndKernels = 0, inference = 0, bookkeeping = 0;
};

// The five stopwatches of a thread, by role. The time lines print them in
// this order, under the labels All, SMO, Ker, Infer, Other:
//   total                All    a whole picture (detection), a whole CCCP
//                               iteration (training)
//   solverAndTransforms  SMO    detection: the pyramid builds and the
//                               distance transforms; training: the solver
//                               runs and the distance transforms
//   filtersAndKernels    Ker    detection: the filter responses; training:
//                               the relabelling and the kernel rows of
//                               mined batches
//   inference            Infer  detection: the message passing; training:
//                               the scans of the negative pictures
//   bookkeeping          Other  detection: the readout of the detections;
//                               training: weight rebuilds and pruning
struct WorkWatches {
    StopWatch total;
    StopWatch solverAndTransforms;
    StopWatch filtersAndKernels;
    StopWatch inference;
    StopWatch bookkeeping;

    void reset() {
        total.reset();
        solverAndTransforms.reset();
        filtersAndKernels.reset();
        inference.reset();
        bookkeeping.reset();
    }
    WatchTotals totals() const {
        WatchTotals t;
        t.total = total.total;
        t.solverAndTransforms = solverAndTransforms.total;
        t.filtersAndKernels = filtersAndKernels.total;
        t.inference = inference.total;
        t.bookkeeping = bookkeeping.total;
        return t;
    }
};

// This thread's watches.
inline thread_local WorkWatches watches;

}  // namespace partdet
