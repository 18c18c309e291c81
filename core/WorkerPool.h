#pragma once
// A small reusable pool of worker threads, and the thread count of the
// process.
//
// Laws
// - run(count, threads, task) calls task(i, slot) exactly once for every
//   0 <= i < count and returns when every call has ended. At most
//   min(threads, count) calls run at the same time; `slot` numbers them
//   0 ... min(threads, count) - 1 (slot 0 is the calling thread) and no two
//   calls running at the same time share a slot, so per-slot scratch storage
//   needs no lock.
// - Which thread runs which task is not fixed: tasks must write disjoint
//   data. Everything a task wrote is visible to the caller once run returns.
// - threads <= 1, count <= 1, a call from inside a task, or a call while
//   another thread's job is running: all tasks run on the calling thread in
//   increasing i, slot 0. Results never depend on the path taken as long as
//   the tasks are independent.
// - A throwing task: tasks not yet started are skipped; when every running
//   call has ended, the exception of the lowest-numbered failed task is
//   rethrown on the caller.
// - Worker threads start on first need (never for threads <= 1) and stay
//   until the pool is destroyed; after a job they poll for a few
//   microseconds for the next one, then block on a condition variable.
// - Every parallel loop of the program (scan, messages, pyramid, kernel rows,
//   dual objective, mining, relabelling) runs on sharedWorkerPool() with at
//   most the thread count its stage was handed (its options, or the store's
//   count), all of them derived from the one count of the process, so
//   PARTDET_THREADS bounds the threads of the whole process: the calling
//   thread plus at most count - 1 workers that are busy at the same time.
//   The one exception is runBeside, whose calling thread only watches
//   (it mostly sleeps) while up to count workers run the tasks; a task there
//   is handed its share of the count and, in a PoolScope, a pool of its own.
//
// Thread count of the process: the environment variable PARTDET_THREADS,
// read once by the program at start-up (threadCountFromEnvironment), gives
// the number of threads (1 = everything on the calling thread). Unset or
// empty: the CPUs the process may run on (its affinity mask, so taskset and
// cpusets bound it; 1 when unknown). A value that is not a whole number >= 1
// is refused by the programs (threadVariableFault); parseThreadCount itself
// falls back to the CPU count for it. Never above MaxPoolThreads.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace partdet {

constexpr int MaxPoolThreads = 256;

// Thread count for the text of PARTDET_THREADS (nullptr when unset) on a
// machine with `hardware` threads (0 when unknown).
inline int parseThreadCount(const char* text, unsigned hardware) {
    const int fallback = static_cast<int>(std::min<unsigned>(std::max(hardware, 1u), MaxPoolThreads));
    if (text == nullptr || *text == '\0') return fallback;
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return fallback;
        value = std::min<long>(value * 10 + (*p - '0'), MaxPoolThreads);
    }
    return value >= 1 ? static_cast<int>(value) : fallback;
}

class WorkerPool;

namespace pool_detail {
// The pool of the calling thread's PoolScope; nullptr when none is in force.
inline thread_local WorkerPool* poolOverride = nullptr;
}  // namespace pool_detail

// CPUs this process may run on: those of its affinity mask (as taskset or a
// cgroup cpuset leave it), else std::thread::hardware_concurrency(); 0 when
// neither is known.
inline unsigned availableCpuCount() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::thread::hardware_concurrency();
}

// Why the text of PARTDET_THREADS cannot be used, naming the variable, its
// value and the constraint; "" when it is unset, empty or a whole decimal
// number >= 1 (parseThreadCount then gives its count).
inline std::string threadVariableFault(const char* text) {
    if (text == nullptr || *text == '\0') return "";
    bool digits = true;
    for (const char* p = text; *p != '\0'; ++p) digits = digits && *p >= '0' && *p <= '9';
    bool positive = false;
    for (const char* p = text; digits && *p != '\0'; ++p) positive = positive || *p != '0';
    if (digits && positive) return "";
    return std::string("PARTDET_THREADS = \"") + text + "\" (needs a whole number of threads >= 1, or unset for " +
           std::to_string(std::max(availableCpuCount(), 1u)) + ", the CPUs this process may run on)";
}

// The thread count PARTDET_THREADS gives on this machine; unset, the CPUs
// this process may run on. The program reads it once, at start-up (after
// refusing a value threadVariableFault names), and hands it down.
inline int threadCountFromEnvironment() {
    return parseThreadCount(std::getenv("PARTDET_THREADS"), availableCpuCount());
}

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // Worker threads started so far (the calling thread not counted).
    int workerCount() const { return static_cast<int>(workers_.size()); }
    // Jobs handed to worker threads so far (jobs run wholly on the calling
    // thread not counted).
    std::uint64_t parallelJobs() const { return ticket_.load() >> TicketShift; }

    // Like run, but the calling thread takes no task: it runs watch() while
    // up to `threads` worker threads (slots 1 ... threads) run the tasks, and
    // returns true when watch and every task have ended. Returns false,
    // having run nothing, when no worker thread is available (threads < 1, a
    // call from inside a task or while another thread's job is running, no
    // thread could be started): the caller then does the work itself. A
    // throwing task is handled as in run. A throwing watch: tasks not yet
    // started are skipped and, when every running task has ended, the
    // watch's exception is rethrown (before any task's).
    template <typename Task, typename Watch>
    bool runBeside(int count, int threads, Task&& task, Watch&& watch) {
        threads = std::min({threads, count, MaxPoolThreads - 1});
        bool idle = false;
        if (threads < 1 || !busy_.compare_exchange_strong(idle, true)) return false;
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } release{busy_};
        try {
            startWorkers(threads);
        } catch (const std::system_error&) {
        }
        if (workerCount() == 0) return false;
        using TaskType = std::remove_reference_t<Task>;
        using WatchType = std::remove_reference_t<Watch>;
        runJob(
            count, std::min(threads, workerCount()) + 1,
            [](void* context, int i, int slot) { (*static_cast<TaskType*>(context))(i, slot); },
            static_cast<void*>(&task), [](void* context) { (*static_cast<WatchType*>(context))(); },
            static_cast<void*>(&watch));
        return true;
    }

    template <typename Task>
    void run(int count, int threads, Task&& task) {
        if (count <= 0) return;
        threads = std::min({threads, count, MaxPoolThreads});
        bool idle = false;
        if (threads <= 1 || !busy_.compare_exchange_strong(idle, true)) {
            for (int i = 0; i < count; ++i) task(i, 0);
            return;
        }
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } release{busy_};
        using TaskType = std::remove_reference_t<Task>;
        runJob(count, threads, [](void* context, int i, int slot) { (*static_cast<TaskType*>(context))(i, slot); },
               static_cast<void*>(&task));
    }

private:
    using Call = void (*)(void*, int, int);
    using WatchCall = void (*)(void*);

    // A job is announced by one atomic ticket: (job number << TicketShift) |
    // number of participating threads, so that a worker reads both at once.
    static constexpr int TicketShift = 16;
    // Rounds the calling thread polls for the end of a job before it sleeps
    // (about 0.1 ms on the machines measured), and rounds an idle worker polls
    // for the next job before it blocks (a few microseconds): the jobs of one
    // scan follow each other closely, so a worker that has just finished often
    // starts the next without a wake-up call, and one that finds nothing
    // sleeps on the condition variable instead of taking CPU time from other
    // processes.
    static constexpr int SpinRounds = 4000;
    static constexpr int IdleRounds = 200;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    void startWorkers(int wanted) {
        while (static_cast<int>(workers_.size()) < wanted) {
            const int slot = static_cast<int>(workers_.size()) + 1;
            const std::uint64_t seen = ticket_.load();
            workers_.emplace_back([this, slot, seen] { workerLoop(slot, seen); });
        }
    }

    // `threads` participants: the calling thread (slot 0) and workers 1 ...
    // threads - 1. The calling thread takes tasks like the workers, or runs
    // watch instead when one is given.
    void runJob(int count, int threads, Call call, void* context, WatchCall watch = nullptr,
                void* watchContext = nullptr) {
        // Threads that cannot be started leave their share to the others.
        try {
            startWorkers(threads - 1);
        } catch (const std::system_error&) {
        }
        threads = std::min(threads, workerCount() + 1);
        // No worker is inside a job here: the previous job's participants
        // have all ended, the others never read these fields.
        call_ = call;
        context_ = context;
        count_ = count;
        next_.store(0);
        failed_.store(false);
        failedIndex_ = count;
        error_ = nullptr;
        running_.store(threads - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::uint64_t job = (ticket_.load() >> TicketShift) + 1;
            ticket_.store((job << TicketShift) | static_cast<std::uint64_t>(threads));
        }
        wake_.notify_all();
        std::exception_ptr watchError;
        if (watch == nullptr) {
            work(0);
        } else {
            try {
                watch(watchContext);
            } catch (...) {
                watchError = std::current_exception();
                failed_.store(true);
            }
        }
        for (int round = 0; round < SpinRounds && running_.load() != 0; ++round) relax();
        if (running_.load() != 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return running_.load() == 0; });
        }
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error = error_;
            error_ = nullptr;
        }
        if (watchError) std::rethrow_exception(watchError);
        if (error) std::rethrow_exception(error);
    }

    void work(int slot) {
        for (;;) {
            const int i = next_.fetch_add(1);
            if (i >= count_ || failed_.load()) return;
            try {
                call_(context_, i, slot);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (i < failedIndex_) {
                    failedIndex_ = i;
                    error_ = std::current_exception();
                }
                failed_.store(true);
            }
        }
    }

    void workerLoop(int slot, std::uint64_t seen) {
        for (;;) {
            std::uint64_t ticket = ticket_.load();
            for (int round = 0; round < IdleRounds && ticket == seen && !stop_.load(); ++round) {
                relax();
                ticket = ticket_.load();
            }
            if (ticket == seen && !stop_.load()) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_.load() || ticket_.load() != seen; });
                ticket = ticket_.load();
            }
            if (stop_.load()) return;
            seen = ticket;
            const int participants = static_cast<int>(ticket & ((std::uint64_t{1} << TicketShift) - 1));
            if (slot >= participants) continue;
            work(slot);
            if (running_.fetch_sub(1) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;  // pairs with the two condition variables; guards the error
    std::condition_variable wake_;
    std::condition_variable done_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<int> running_{0};
    Call call_ = nullptr;
    void* context_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    std::atomic<bool> failed_{false};
    int failedIndex_ = 0;
    std::exception_ptr error_;
};

// The pool every parallel loop of the program shares; created on first use.
// Under a PoolScope with a pool of its own, that pool instead.
inline WorkerPool& sharedWorkerPool() {
    static WorkerPool pool;
    return pool_detail::poolOverride != nullptr ? *pool_detail::poolOverride : pool;
}

// For its lifetime, the parallel loops the calling thread starts run on
// `pool` (nullptr: the shared pool; from inside one of its jobs it is busy,
// so they run on the calling thread). A picture worker of a test-set run
// holds one with a pool of its own, so the pieces of a job on the shared
// pool split their own work on their own threads, as many as their share of
// the count they are handed.
class PoolScope {
public:
    explicit PoolScope(WorkerPool* pool) : previousPool_(pool_detail::poolOverride) {
        pool_detail::poolOverride = pool;
    }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;
    ~PoolScope() { pool_detail::poolOverride = previousPool_; }

private:
    WorkerPool* previousPool_;
};

}  // namespace partdet
