#pragma once
// Stopwatches: interval timers on the monotonic clock, in seconds.
//
// Laws
// - start remembers the clock; stop sets last = elapsed seconds (computed in
//   double, stored as float), adds it to total in float arithmetic and
//   counts the stop.
// - Each thread has its own set of the five watches: a thread that runs a
//   whole piece of work (one picture, one positive) times it on its own
//   watches, and the thread that started the work reads or adds them when
//   the piece is done. Work split inside one picture is timed by the calling
//   thread only.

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

// The five stopwatches, in creation order All, SMO, Ker, Infer, Other.
inline thread_local StopWatch watchAll;
inline thread_local StopWatch watchSMO;
inline thread_local StopWatch watchKer;
inline thread_local StopWatch watchInfer;
inline thread_local StopWatch watchOther;

inline void resetAllWatches() {
    watchAll.reset();
    watchSMO.reset();
    watchKer.reset();
    watchInfer.reset();
    watchOther.reset();
}

}  // namespace partdet
