#pragma once
// Process-wide state of one partdet run: the run parameters read from
// "Config.txt", the built-in constants beside them, the five stopwatches,
// the two training log streams and the CCCP iteration counter.
//
// Everything here is created before main() runs (inline variables) and is
// used by a single thread. Library code reads `runParams`; only the
// configuration reader and tests write it.

#include <chrono>
#include <fstream>
#include <string>

namespace partdet {

// One member per configuration key, named exactly like the key. Texts are
// narrow strings, integers 32-bit, reals single precision except SMO_epsilon.
struct RunParameters {
    std::string strDataPathName;
    std::string strClassName;
    std::string strModelFileName;
    std::string strTrainSetFileName;
    std::string strTestSetFileName;
    int Interval_Train = 0;
    int Interval_Test = 0;
    int CellNumber_LowBound = 0;
    int BinSize_HoG = 0;
    int Dim_HoG = 0;
    int Dim_Shape = 0;
    int MaxV = 0;
    int MaxL = 0;
    int MaxR = 0;
    int MaxDetectSize = 0;
    int MinDetectSize = 0;
    float SVM_C = 0.0f;
    double SMO_epsilon = 0.01;  // preset; reading the file always overwrites it
    float Bias_Node = 0.0f;
    float Bias_Neg = 0.0f;
    int MaxPerInstCnt = 0;
    int MaxViewInstCnt = 0;
    int Max_CCCP_Iter = 0;
    int Max_SMO_Iter = 0;
    int Max_KKT_Iter = 0;
    int NegPicCnt_Start = 0;
    float NegPicCnt_Ratio = 0.0f;
    float Overlap_Root = 0.0f;
    float Overlap_NMS = 0.0f;
};

// Built-in values, never read from the file.
constexpr int FeaturePadX = 8;
constexpr int FeaturePadY = 8;
constexpr int ExampleStoreSize = 50000;
constexpr float PairTolerance = 1e-5f;
constexpr float PruneTolerance = 1e-5f;

inline RunParameters runParams;

// One interval timer on the monotonic clock.
//   start: remember the clock; stop: last = elapsed seconds (double, stored
//   as float), total += last in float arithmetic, ++stops.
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
// Each thread has its own set: a thread that runs a whole piece of work (one
// picture, one positive) times it on its own watches, and the thread that
// started the work reads or adds them when the piece is done. Work split
// inside one picture is timed by the calling thread only.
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

// "Log_Train.txt" and "Time_Train.txt", opened and closed by the CCCP loop.
inline std::ofstream trainLog;
inline std::ofstream timeLog;

// Number of the current CCCP iteration: 0 when training starts, raised by
// one per iteration.
inline int cccpCounter = 0;

}  // namespace partdet
