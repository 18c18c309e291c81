// Threads: the worker pool's task and slot rules, the thread-count variable,
// and that scans, detections and pyramids are the same bit for bit with one
// thread and with several.

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/WorkerPool.h"
#include "detect/Detect.h"
#include "DetectFixtures.h"
#include "detect/Scan.h"
#include "features/Pyramid.h"
#include "tests/support/ThreadVariable.h"

namespace partdet {
namespace {

using testing::addPart;
using testing::finishModel;
using testing::makeNode;
using testing::fourWeights;
using testing::gridModel;
using testing::noisyPicture;
using testing::randomWeights;
using testing::scanOptions;
using testing::threeLevelModel;

// ---------------------------------------------------------------------------
// Worker pool.

struct PoolCase {
    int count, threads;
};

TEST(WorkerPool, EveryTaskOnceWithSlotsBelowThreadsAndNeverShared) {
    WorkerPool pool;
    // Covers no task at all, fewer tasks than threads, a single thread, and far more tasks than
    // threads. One pool takes all the cases in turn, so it has to cope with a changing number of
    // threads.
    const PoolCase cases[] = {{0, 4}, {1, 4}, {5, 1}, {3, 8}, {7, 3}, {1000, 4}, {64, 16}};
    for (const PoolCase& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", threads " + std::to_string(c.threads));
        // Sized once at construction, because atomics can be neither copied nor moved and the
        // vector could not grow.
        std::vector<std::atomic<int>> calls(static_cast<size_t>(c.count));
        std::vector<std::atomic<int>> inUse(static_cast<size_t>(MaxPoolThreads));
        std::atomic<int> badSlot{0}, sharedSlot{0};
        // The slots in use are limited by both numbers: 3 tasks on 8 threads may use slots 0 to 2.
        // With no task the limit is kept at 1.
        const int slots = std::max(1, std::min(c.count, c.threads));
        pool.run(c.count, c.threads, [&](int i, int slot) {
            // Returns before the slot is used as an index, so a bad slot is counted and does not
            // write outside inUse.
            if (slot < 0 || slot >= slots) {
                ++badSlot;
                return;
            }
            // A count other than zero before the add means another task holds the same slot at
            // this moment. The matching fetch_sub at the end of the task frees it again.
            if (inUse[static_cast<size_t>(slot)].fetch_add(1) != 0) ++sharedSlot;
            ++calls[static_cast<size_t>(i)];
            volatile double sink = 0;  // a little work so that tasks overlap
            for (int k = 0; k < 2000; ++k) sink = sink + k;
            inUse[static_cast<size_t>(slot)].fetch_sub(1);
        });
        EXPECT_EQ(badSlot.load(), 0);
        EXPECT_EQ(sharedSlot.load(), 0);
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << "task " << i;
    }
    // The largest request is 16 threads, and the caller is one of them, which leaves 15.
    EXPECT_LE(pool.workerCount(), 15);  // never more workers than the largest request minus the caller
}

TEST(WorkerPool, OneThreadAndNestedCallsRunInOrderOnTheCallingThread) {
    WorkerPool pool;
    // Filled without a lock, which is sound because with one thread all tasks run on the caller,
    // one after another.
    std::vector<int> order;
    const std::thread::id caller = std::this_thread::get_id();
    pool.run(6, 1, [&](int i, int slot) {
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pool.workerCount(), 0);  // one thread never starts a worker

    // A task that runs a job of its own gets it done on its own thread.
    std::mutex m;
    std::vector<std::vector<int>> inner(4);
    // The outer tasks may run on different threads. The inner job asks for 4 threads but must stay
    // on the thread of its outer task, in order and with slot 0.
    pool.run(4, 4, [&](int i, int) {
        const std::thread::id self = std::this_thread::get_id();
        // Local to the outer task and filled without a lock. This relies on the inner job not
        // leaving this thread.
        std::vector<int> seen;
        pool.run(5, 4, [&](int k, int slot) {
            EXPECT_EQ(slot, 0);
            EXPECT_EQ(std::this_thread::get_id(), self);
            seen.push_back(k);
        });
        std::lock_guard<std::mutex> lock(m);
        inner[static_cast<size_t>(i)] = seen;
    });
    for (const std::vector<int>& seen : inner) EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, FailedTaskIsRethrownAfterTheOthersEndAndThePoolStaysUsable) {
    WorkerPool pool;
    // The same pool goes through both rounds, first with the job on the caller alone and then with
    // 4 threads.
    for (int threads : {1, 4}) {
        std::atomic<int> running{0}, overlapAfterReturn{0};
        try {
            pool.run(200, threads, [&](int i, int) {
                ++running;
                if (i == 17) {
                    // The failing task takes itself off the count before it throws. Without this,
                    // running would stay at 1 and look like a task that outlived the run.
                    --running;
                    throw std::runtime_error("task 17");
                }
                volatile double sink = 0;
                for (int k = 0; k < 5000; ++k) sink = sink + k;
                --running;
            });
            // Reached when run returns normally, that is, when the exception got lost.
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task 17");
            // Read as soon as the exception arrives. If run had rethrown before the other tasks
            // ended, some of them would still be counted here.
            overlapAfterReturn = running.load();
        }
        EXPECT_EQ(overlapAfterReturn.load(), 0) << "tasks still running after run returned";
        std::atomic<int> sum{0};
        pool.run(10, threads, [&](int i, int) { sum += i; });
        // The numbers 0 to 9 add up to 45, so a task lost or repeated after the failure would
        // change the sum.
        EXPECT_EQ(sum.load(), 45);
    }
}

TEST(WorkerPool, BesideRunsTasksOnWorkersWhileTheCallerWatches) {
    WorkerPool pool;
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> calls(50);
    std::atomic<int> onCaller{0}, badSlot{0};
    // A plain bool is enough, as the watch has to run on the calling thread. On another thread the
    // comparison would store false and the check below would fail.
    bool watched = false;
    EXPECT_TRUE(pool.runBeside(
        50, 3,
        [&](int i, int slot) {
            if (std::this_thread::get_id() == caller) ++onCaller;
            // Slots start at 1 here, unlike in run: with 3 threads beside the caller they are 1, 2
            // and 3.
            if (slot < 1 || slot > 3) ++badSlot;
            ++calls[static_cast<size_t>(i)];
        },
        [&] { watched = std::this_thread::get_id() == caller; }));
    EXPECT_TRUE(watched);
    EXPECT_EQ(onCaller.load(), 0);
    EXPECT_EQ(badSlot.load(), 0);
    for (std::atomic<int>& c : calls) EXPECT_EQ(c.load(), 1);

    // From inside a task (the pool is busy) or with no thread: nothing runs.
    pool.run(2, 2, [&](int, int) { EXPECT_FALSE(pool.runBeside(4, 2, [](int, int) { FAIL(); }, [] { FAIL(); })); });
    // The result false tells the caller that neither the tasks nor the watch ran, so it has to do
    // the work some other way.
    EXPECT_FALSE(pool.runBeside(4, 0, [](int, int) { FAIL(); }, [] { FAIL(); }));

    // A throwing watch stops the tasks not yet started and is rethrown once
    // the running ones have ended.
    std::atomic<int> started{0}, running{0}, runningAtReturn{-1};
    try {
        pool.runBeside(
            1000, 2,
            [&](int, int) {
                ++started;
                ++running;
                // 1000 tasks of at least 200 microseconds on 2 threads take 100 milliseconds or
                // more, so the watch throws long before the list is through.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --running;
            },
            [&] {
                while (started.load() == 0) std::this_thread::yield();
                // Thrown after at least one task has started, so the wait for running tasks is
                // really put to the test.
                throw std::runtime_error("watch");
            });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "watch");
        // The start value -1 would fail the check below if this line were not reached.
        runningAtReturn = running.load();
    }
    EXPECT_EQ(runningAtReturn.load(), 0);
    // Fewer starts than tasks shows that the rest of the list was dropped and not worked off
    // before the rethrow.
    EXPECT_LT(started.load(), 1000);
}

TEST(ScanPictures, OutputsInListOrderAndFailureAfterTheEarlierPictures) {
    // Picture 5 of 12 fails: pictures 0 ... 4 are emitted in order, then its
    // error comes out, whatever the threads; every scan runs under the
    // thread share the worker was given.
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2));
    finishModel(m, 1, {0});
    for (int threads : {1, 3, 4, 16}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        for (std::size_t count : {std::size_t{2}, std::size_t{12}}) {
            SCOPED_TRACE(std::to_string(count) + " pictures");
            // No more workers than pictures. With 16 threads, 2 pictures give 2 workers of 8
            // threads each, and 12 pictures give 12 workers of 16 / 12 = 1 thread.
            const int width = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), count));
            const int share = width > 1 ? std::max(1, threads / width) : threads;
            std::vector<int> emitted;
            std::atomic<int> wrongShare{0};
            // Workers write different elements at the same time. That is allowed for int elements,
            // but would be a data race with vector<bool>, which packs its bits together.
            std::vector<int> scanned(count, 0);
            try {
                scanPictures(
                    m, count, threads,
                    [&](std::size_t i, PictureWorker& worker) {
                        if (worker.threads != share) ++wrongShare;
                        // The workspace must already be prepared for the model when the scan
                        // receives it.
                        if (worker.workspace.nodes.empty()) ++wrongShare;
                        // Pictures 0 to 4 wait 0, 400, 800, 200 and 600 microseconds, so with
                        // several workers they tend to finish out of order and the emitted order
                        // has to be restored.
                        std::this_thread::sleep_for(std::chrono::microseconds(200 * ((i * 7) % 5)));
                        if (i == 5) throw std::runtime_error("picture 5");
                        scanned[i] = 1;
                    },
                    [&](std::size_t i) {
                        // A picture may be emitted only after its scan has ended. The push below
                        // takes no lock, so the emit calls must not overlap.
                        EXPECT_EQ(scanned[i], 1);
                        emitted.push_back(static_cast<int>(i));
                    });
                // With 2 pictures index 5 does not occur and a normal return is right. With 12
                // this line must not be reached.
                EXPECT_EQ(count, 2u) << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "picture 5");
            }
            // Both pictures when there are 2, and pictures 0 to 4 when there are 12.
            std::vector<int> expected(std::min<std::size_t>(count, 5));
            std::iota(expected.begin(), expected.end(), 0);
            EXPECT_EQ(emitted, expected);
            EXPECT_EQ(wrongShare.load(), 0);
        }
    }
}

TEST(ScanPictures, ScansStayWithinTheWindowAheadOfTheEmittedPictures) {
    // Scans that cost nothing (pictures that cannot be loaded) and an emit
    // that takes time: without the window the workers would run through the
    // whole list while the first pictures are being written, and what the
    // caller keeps of every scanned picture would grow with the list.
    PartModel m;
    m.nodes.push_back(makeNode(0, 0, 0, 2, 2));
    finishModel(m, 1, {0});
    const int threads = 4;
    for (std::size_t perWorker : {PicturesAheadPerWorker, std::size_t{2}, std::size_t{1}}) {
        SCOPED_TRACE(perWorker);
        // With 2 pictures per worker and 4 threads the window is 8 and the list 32 pictures long,
        // so a scan running ahead has ample room to break the limit.
        const std::size_t window = perWorker * threads;
        const std::size_t count = 4 * window;
        std::atomic<std::size_t> emittedSoFar{0}, furthestAhead{0};
        std::vector<int> emitted;
        scanPictures(
            m, count, threads,
            [&](std::size_t i, PictureWorker&) {
                // Cannot wrap below zero: picture i is still being scanned, so at most the i
                // pictures before it have been emitted.
                const std::size_t lead = i - emittedSoFar.load();
                std::size_t seen = furthestAhead.load();
                // Keeps the maximum over all threads. A failed exchange loads the current value
                // into seen, and the loop ends once the value is stored or another thread has
                // stored one at least as large.
                while (lead > seen && !furthestAhead.compare_exchange_weak(seen, lead)) {
                }
            },
            [&](std::size_t i) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                emitted.push_back(static_cast<int>(i));
                // Stored before the emit returns, so a scan let in by that return already sees the
                // new count and its lead is not overstated.
                emittedSoFar.store(i + 1);
            },
            perWorker);
        std::vector<int> expected(count);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(emitted, expected);
        // Strictly below the window: with a window of 8 and nothing emitted, pictures 0 to 7 may
        // be scanned, and the largest lead is 7.
        EXPECT_LT(furthestAhead.load(), window);
    }
}

struct ThreadText {
    // Null stands for a variable that is not set.
    const char* text;
    unsigned hardware;
    int expected;
};

TEST(ThreadCount, VariableOrMachineCount) {
    // The whole text has to be digits and the value at least 1, otherwise the machine's count is
    // used. A valid number may exceed that count, as 12 on 2 CPUs does. A machine count of 0
    // becomes 1, and both sources are capped at MaxPoolThreads, even when the number is too long
    // for an integer type.
    const ThreadText cases[] = {
        {nullptr, 8, 8}, {"", 8, 8},     {"1", 8, 1},    {"4", 8, 4},        {"12", 2, 12},
        {"0", 8, 8},     {"-2", 8, 8},   {"3x", 8, 8},   {" 3", 8, 8},       {"2.5", 8, 8},
        {nullptr, 0, 1}, {"", 0, 1},     {"007", 8, 7},  {"99999999999999999999", 8, MaxPoolThreads},
        {nullptr, 1000, MaxPoolThreads},
    };
    for (const ThreadText& c : cases)
        EXPECT_EQ(parseThreadCount(c.text, c.hardware), c.expected)
            << (c.text ? c.text : "(unset)") << " on " << c.hardware;
}

using testing::ThreadVariable;

TEST(ThreadCount, EnvironmentCountFollowsTheVariable) {
    {
        ThreadVariable v("3");
        EXPECT_EQ(threadCountFromEnvironment(), 3);
    }
    {
        // The text is not a number, so the result must be the same as with no variable at all.
        ThreadVariable v("none");
        EXPECT_EQ(threadCountFromEnvironment(), parseThreadCount(nullptr, availableCpuCount()));
    }
}

// Unset, the count is the CPUs the process may run on: under an affinity
// mask of one CPU (as `taskset -c N` leaves it) one thread, not the
// machine's count. The variable's faults name it and its value.
TEST(ThreadCount, DefaultFollowsTheAffinityMaskAndFaultsAreNamed) {
    // Kept so that the mask can be put back. The tests that run later in this process need all
    // their CPUs.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    // The process may itself be confined to some CPUs, so CPU 0 need not be in its mask. The
    // search takes the first one that is.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // Both counts are read while the mask is narrow but checked after it is restored. A failed
    // check that left the test early in between would keep this thread on one CPU.
    const unsigned available = availableCpuCount();
    int count = 0;
    {
        // The empty text counts as unset, so a value from the surrounding environment cannot
        // decide the result.
        ThreadVariable unset("");
        count = threadCountFromEnvironment();
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(available, 1u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(availableCpuCount(), static_cast<unsigned>(CPU_COUNT(&saved)));

    // A number too large to represent is no fault, since it is capped. Leading zeros are accepted
    // as well.
    for (const char* good : {static_cast<const char*>(nullptr), "", "1", "12", "007", "99999999999999999999"})
        EXPECT_EQ(threadVariableFault(good), "") << (good ? good : "(unset)");
    for (const char* bad : {"abc", "0", "00", "-3", "+2", "2.5", " 3", "3x"}) {
        const std::string fault = threadVariableFault(bad);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The message may go on after the quoted part.
        EXPECT_EQ(fault.rfind(std::string("PARTDET_THREADS = \"") + bad + "\" (needs a whole number of threads >= 1", 0),
                  0u)
            << fault;
    }
}

// ---------------------------------------------------------------------------
// Same results with one thread and with several.

// Two components of which only the second is scanned.
PartModel partlyScannedModel() {
    PartModel m = gridModel(2, 2, 2);
    // The model still holds both roots, but the group now names node 1 alone, so node 0 and its
    // parts have no scan to serve.
    m.groups[0].nodeIds = {1};
    return m;
}

// A part listed as the child of both roots: not a set of separate trees.
PartModel sharedPartModel() {
    PartModel m = gridModel(2, 1, 2);
    // Node 2 now hangs below two parents. Two threads working on one root each would both come to
    // this node, which separate trees rule out.
    m.nodes[1].children.push_back(2);
    return m;
}

struct ScanCase {
    std::string name;
    // A function and not a finished model, so each test builds its own copy and can change weights
    // and threshold without touching the others.
    PartModel (*model)();
    int width, height, interval;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

PartModel bigGrid() { return gridModel(4, 3, 3); }
PartModel threeLevels() { return threeLevelModel(); }
PartModel partlyScanned() { return partlyScannedModel(); }
PartModel sharedPart() { return sharedPartModel(); }

// The shapes are compared first, and && keeps memcmp from reading past the smaller grid. Comparing
// all cells in one go needs the rows to lie one after another from row 0. As it compares bytes,
// 0.0 and -0.0 count as different.
template <typename T>
bool sameBits(const Grid<T>& a, const Grid<T>& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.row(0), b.row(0),
                       sizeof(T) * static_cast<size_t>(a.rows()) * static_cast<size_t>(a.cols())) == 0;
}

// A failed ASSERT leaves this helper but not the test that called it, so the caller has to ask for
// failures itself.
void expectSameMaps(const DetectorWorkspace& a, const DetectorWorkspace& b, int level, const char* what) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (size_t n = 0; n < a.nodes.size(); ++n) {
        EXPECT_TRUE(sameBits(a.nodes[n].score, b.nodes[n].score)) << what << ": score, node " << n << ", level " << level;
        EXPECT_TRUE(sameBits(a.nodes[n].argmaxX, b.nodes[n].argmaxX)) << what << ": argmaxX, node " << n;
        EXPECT_TRUE(sameBits(a.nodes[n].argmaxY, b.nodes[n].argmaxY)) << what << ": argmaxY, node " << n;
    }
}

class SameWithThreads : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SameWithThreads, MapsOfEveryRootLevel) {
    const ScanCase& sc = GetParam();
    const ScanOptions scan = testing::scanOptions(8, 1.0f, 3);
    PartModel model = sc.model();
    randomWeights(model, 11);
    FeaturePyramid pyr;
    pyr.image = noisyPicture(sc.width, sc.height, 4);
    pyr.width = sc.width;
    pyr.height = sc.height;
    buildPyramid(pyr, testing::scanOptions(8, 1.0f, 3, sc.interval).pyramid, model.maxOctave);

    // Three ways to the same maps: all on one thread, the level shared among threads, and the
    // threads put to work inside each node.
    DetectorWorkspace one, many, perNode;
    prepareWorkspace(one, model);
    prepareWorkspace(many, model);
    prepareWorkspace(perNode, model);
    const int levels = static_cast<int>(pyr.levels.size());
    // Without a root level the loop below would not run, and the test would pass without comparing
    // anything.
    ASSERT_GT(levels, sc.interval * model.maxOctave);
    // The parts lie up to maxOctave octaves finer, that is, interval * maxOctave levels earlier.
    // With interval 2 and maxOctave 1 the first root level is 2, whose parts are found at level 0.
    for (int l = sc.interval * model.maxOctave; l < levels; ++l) {
        for (DetectorWorkspace* ws : {&one, &many, &perNode}) computeScanRanges(*ws, model, pyr, l);
        for (NodeWorkspace& nw : one.nodes) computeFilterResponses(nw, model, pyr, scan, 1);
        computeLevelResponses(many, model, pyr, scan, 5);
        for (NodeWorkspace& nw : perNode.nodes) computeFilterResponses(nw, model, pyr, scan, 3);
        // Compared once before the messages and once after them, so a difference points to the
        // step it came from.
        expectSameMaps(one, many, l, "level responses");
        expectSameMaps(one, perNode, l, "node responses");
        passMessages(model, pyr, one, 1);
        passMessages(model, pyr, many, 5);
        passMessages(model, pyr, perNode, 16);
        expectSameMaps(one, many, l, "messages");
        expectSameMaps(one, perNode, l, "messages, more threads than nodes");
        // Stops at the first level that differs, since further levels would bury the message under
        // many more.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(SameWithThreads, DetectionsOfAPicture) {
    const ScanCase& sc = GetParam();
    PartModel model = sc.model();
    randomWeights(model, 12);
    model.threshold = -1e300;  // every scanned position
    std::vector<std::vector<Detection>> results;
    // Workspace, pyramid and picture are made anew for each thread count, so no run can profit
    // from results of the one before.
    for (int threads : {1, 2, 6}) {
        DetectorWorkspace ws;
        prepareWorkspace(ws, model);
        FeaturePyramid pyr;
        pyr.image = noisyPicture(sc.width, sc.height, 8);
        pyr.width = sc.width;
        pyr.height = sc.height;
        DetectOptions detect;
        detect.scan = testing::scanOptions(8, 1.0f, 3, sc.interval);
        detect.scan.threads = threads;
        detectInImage(ws, model, pyr, detect);
        results.push_back(ws.detections);
    }
    // Empty lists would agree with each other and prove nothing.
    ASSERT_FALSE(results[0].empty());
    for (size_t t = 1; t < results.size(); ++t) {
        ASSERT_EQ(results[t].size(), results[0].size());
        // Compared index by index, so the order of the detections has to be the same too, not just
        // the set.
        for (size_t i = 0; i < results[0].size(); ++i) {
            const Detection &a = results[0][i], &b = results[t][i];
            // The bytes of the score are compared, so a difference in the last bit is found.
            EXPECT_EQ(std::memcmp(&a.score, &b.score, sizeof(double)), 0) << "detection " << i;
            EXPECT_TRUE(a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2 && a.level == b.level &&
                        a.x == b.x && a.y == b.y && a.component == b.component)
                << "detection " << i;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The names become part of the test names, for which googletest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    ModelsAndPictures, SameWithThreads,
    ::testing::Values(ScanCase{"grid_320x240", &bigGrid, 320, 240, 2},
                      ScanCase{"grid_odd_171x263", &bigGrid, 171, 263, 2},
                      ScanCase{"three_levels_300x200", &threeLevels, 300, 200, 3},
                      ScanCase{"partly_scanned_256x256", &partlyScanned, 256, 256, 2},
                      ScanCase{"shared_part_240x180", &sharedPart, 240, 180, 2},
                      ScanCase{"grid_small_picture_72x56", &bigGrid, 72, 56, 2}),
    [](const ::testing::TestParamInfo<ScanCase>& i) { return i.param.name; });

TEST(SameWithThreads, LargeWorkGoesToTheWorkers) {
    // Guards the comparisons above against passing only because every job
    // stayed on the calling thread.
    const ScanOptions scan = testing::scanOptions(8, 1.0f, 3);
    PartModel model = bigGrid();
    FeaturePyramid pyr;
    pyr.image = noisyPicture(320, 240, 4);
    pyr.width = 320;
    pyr.height = 240;
    // The count of parallel jobs is read from the shared pool, so work on that pool by another
    // thread during this test would spoil the comparisons.
    WorkerPool& pool = sharedWorkerPool();
    // The counter keeps growing, so it is read afresh before each step. Otherwise the jobs of the
    // pyramid would vouch for the steps after it.
    std::uint64_t jobs = pool.parallelJobs();
    buildPyramid(pyr, testing::scanOptions(8, 1.0f, 3, 2).pyramid, 1, 4);
    EXPECT_GT(pool.parallelJobs(), jobs) << "pyramid";
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    // Level 2 is the first root level here: interval 2 times the one extra octave the pyramid was
    // built with.
    computeScanRanges(ws, model, pyr, 2);
    jobs = pool.parallelJobs();
    computeLevelResponses(ws, model, pyr, scan, 4);
    EXPECT_GT(pool.parallelJobs(), jobs) << "level responses";
    jobs = pool.parallelJobs();
    // A single node has to be split as well, not just a level with many nodes to hand out.
    computeFilterResponses(ws.nodes[7], model, pyr, scan, 4);
    EXPECT_GT(pool.parallelJobs(), jobs) << "node responses";
    jobs = pool.parallelJobs();
    passMessages(model, pyr, ws, 4);
    EXPECT_GT(pool.parallelJobs(), jobs) << "messages";
    jobs = pool.parallelJobs();
    computeLevelResponses(ws, model, pyr, scan, 1);
    passMessages(model, pyr, ws, 1);
    // Equality and not "at most one more": a request for one thread must not reach the workers at
    // all.
    EXPECT_EQ(pool.parallelJobs(), jobs) << "one thread";
    // 4 threads are the caller and 3 workers. Earlier tests may have started more in the shared
    // pool, hence at least 3.
    EXPECT_GE(pool.workerCount(), 3);
}

// ---------------------------------------------------------------------------
// Pyramids.

struct PyramidCase {
    int width, height, interval, extraOctave;
};

TEST(PyramidWithThreads, LevelsAreTheSameBitForBit) {
    // Sizes that are mostly no multiple of the cell size 8, with and without the extra octave,
    // down to a picture of 40 x 30.
    const PyramidCase cases[] = {{333, 250, 8, 1}, {231, 170, 5, 0}, {97, 203, 3, 1}, {40, 30, 4, 1}};
    for (const PyramidCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " interval " +
                     std::to_string(c.interval) + " octave " + std::to_string(c.extraOctave));
        std::vector<FeaturePyramid> built;
        // 13 threads do not divide the work evenly, so the shares differ in size from those with
        // 4.
        for (int threads : {1, 4, 13}) {
            FeaturePyramid p;
            p.image = noisyPicture(c.width, c.height, 2);
            p.width = c.width;
            p.height = c.height;
            // Stops unless the build reports 1, as the comparison below needs complete pyramids.
            ASSERT_EQ(buildPyramid(p, testing::scanOptions(8, 1.0f, 3, c.interval).pyramid, c.extraOctave, threads), 1);
            built.push_back(std::move(p));
        }
        ASSERT_FALSE(built[0].levels.empty());
        for (size_t t = 1; t < built.size(); ++t) {
            ASSERT_EQ(built[t].levels.size(), built[0].levels.size());
            for (size_t l = 0; l < built[0].levels.size(); ++l) {
                const PyramidLevel &a = built[0].levels[l], &b = built[t].levels[l];
                // Exact equality is meant even for the scale, a floating-point value, because the
                // thread count must not change how it is computed.
                EXPECT_TRUE(a.scale == b.scale && a.imageWidth == b.imageWidth && a.imageHeight == b.imageHeight &&
                            a.mapWidth == b.mapWidth && a.mapHeight == b.mapHeight)
                    << "level " << l;
                ASSERT_EQ(a.map.size(), b.map.size()) << "level " << l;
                // An empty map may have no data, and memcmp must not be given a null pointer even
                // for zero bytes. The sizes were found equal just above, so both ranges are valid.
                EXPECT_TRUE(a.map.size() == 0 ||
                            std::memcmp(a.map.data(), b.map.data(), sizeof(double) * a.map.size()) == 0)
                    << "level " << l;
            }
        }
    }
}

}  // namespace
}  // namespace partdet
