// partdet-cluster: sharded detection and many-class training as Slurm job
// arrays. Writes every job script into a run folder, submits them through
// the folder's submit.sh, merges, reports and resumes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "tools/cluster/Cluster.h"
#include "tools/support/ToolSupport.h"

using namespace partdet::tools;
namespace fs = std::filesystem;

namespace {

// Printed to standard output for --help, and appended to the messages for a missing or unknown
// command or a wrong count of arguments. The exit status 2 promised at its end is the second
// argument of the ToolErrors thrown below, so a new usage check has to pass it as well.
const char* kUsage =
    "usage: partdet-cluster detect CONFIG --shards N [--run-dir DIR] [SLURM OPTIONS] [--dry-run]\n"
    "       partdet-cluster train CONFIG --classes C1,C2,... [--run-dir DIR] [SLURM OPTIONS] [--dry-run]\n"
    "       partdet-cluster merge RUN_DIR\n"
    "       partdet-cluster status RUN_DIR\n"
    "       partdet-cluster resume RUN_DIR [--dry-run]\n"
    "       partdet-cluster evaluate RUN_DIR\n"
    "\n"
    "detect   splits the test list of CONFIG (a Config.txt) into N contiguous shards and\n"
    "         runs `partdet 1` once per shard as a Slurm job array, each task in its own\n"
    "         folder with a Config.txt that differs from CONFIG only in its test list\n"
    "         (and in paths made absolute);\n"
    "         a merge job then joins the shards' results, in list order, into\n"
    "         RUN_DIR/comp3_det_test_<class>.txt (byte for byte what one `partdet 1`\n"
    "         over the whole list writes). Default RUN_DIR: cluster-detect-<class>.\n"
    "train    trains one class per array task (its own folder, Config.txt and\n"
    "         Model_<class>.txt), detects with each model over the test list, and\n"
    "         evaluates every class (AP at IoU 0.5) once both arrays have succeeded.\n"
    "         Default RUN_DIR: cluster-train.\n"
    "merge    joins the shards' results; refuses, naming them, shards that did not\n"
    "         finish, changed after they finished or hold pictures of another list.\n"
    "status   what every task has done, from its records and the queue.\n"
    "resume   submits again the tasks that failed or ended without finishing, with a\n"
    "         new merge (or evaluation) job after them.\n"
    "evaluate prints and writes RUN_DIR/evaluation.txt: each class's AP and the mean.\n"
    "\n"
    "SLURM OPTIONS (written into the job scripts' #SBATCH lines):\n"
    "  --partition P        partition of every job\n"
    "  --cpus-per-task C    cores per task (default 1); partdet runs PARTDET_THREADS=C\n"
    "  --time T             time limit of every job (sbatch syntax, e.g. 2:00:00)\n"
    "  --sbatch OPTION      any further sbatch option, e.g. --sbatch --account=vision\n"
    "                       (repeatable; one word each)\n"
    "  --partdet PATH       the partdet binary the tasks run (default: the one built\n"
    "                       beside this program)\n"
    "--dry-run writes the run folder and its scripts without submitting; submit it\n"
    "later with `bash RUN_DIR/submit.sh`. Paths must be visible from the compute nodes.\n"
    "Exit status: 0 on success; 1 when a merge, an evaluation or a submission fails; 2 for a\n"
    "usage fault or a configuration, model or list detection or training cannot run with.\n";

// Asks Linux's /proc for the running program's file. The error_code overload keeps a failed lookup
// from throwing; the result is then empty.
std::string selfPath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// The partdet binary: --partdet, else the one of the same build (build/partdet
// for build/tools/partdet-cluster), else beside this program, else on PATH.
std::string findPartdet(const ArgScanner& scan) {
    // The path is made absolute against the current folder because the array tasks run in folders
    // of their own. An explicit --partdet wins without a look at whether the file exists.
    if (scan.has("partdet")) return fs::absolute(scan.value("partdet")).lexically_normal().string();
    const fs::path self = fs::path(selfPath()).parent_path();
    // For /src/build/tools/partdet-cluster this tries /src/build/partdet, then
    // /src/build/tools/partdet. The order matters when both exist: the build folder's binary is
    // taken.
    for (const fs::path& candidate : {self.parent_path() / "partdet", self / "partdet"})
        if (isRegularFile(candidate.string())) return candidate.lexically_normal().string();
    // Last resort, a walk over PATH in its own order. Empty entries are skipped, and a candidate
    // counts only when this user may execute it.
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && ::access((fs::path(dir) / "partdet").c_str(), X_OK) == 0)
                return fs::absolute(fs::path(dir) / "partdet").lexically_normal().string();
    }
    // Empty stands for "not found". Nothing is thrown here; the value goes on in
    // SlurmSettings::partdetBinary.
    return "";
}

// Lets the shell do the lookup and reads its exit status. The name enters the command line
// unquoted, so pass a plain program name, as the callers do with squeue, scontrol and sbatch.
bool onPath(const std::string& program) {
    const std::string cmd = "command -v " + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// squeue's view of this user's jobs, one entry per array task; false when
// squeue cannot be asked.
bool queryQueue(QueueStates& states) {
    // A false return means "unknown", which is not the same as an empty queue: resume refuses to
    // submit on the first and goes ahead on the second.
    if (!onPath("squeue")) return false;
    FILE* pipe = ::popen("squeue --me --noheader --array --format='%i %T' 2>/dev/null", "r");
    if (!pipe) return false;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // With --array squeue prints a line for every array element, so "812_3 RUNNING" is stored
        // as states["812_3"] = "RUNNING", the key form QueueStates asks for. Lines without exactly
        // two words are ignored.
        std::vector<std::string> w = splitWords(line);
        if (w.size() == 2) states[w[0]] = w[1];
    }
    // The exit status decides: squeue ending well without a line is a known, empty queue, while a
    // failing squeue gives false even if it printed something first.
    return ::pclose(pipe) == 0;
}

// The cluster's MaxArraySize (array task numbers stay below it), or 0 when
// scontrol cannot tell.
int maxArraySize() {
    // 0 is the "no limit known" value, and checkArraySize then lets any task count through. That
    // keeps --dry-run usable on a machine without Slurm.
    if (!onPath("scontrol")) return 0;
    FILE* pipe = ::popen("scontrol show config 2>/dev/null", "r");
    if (!pipe) return 0;
    int size = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::vector<std::string> w = splitWords(line);
        // Expects a line such as "MaxArraySize = 1001", which splits into three words. parseInt
        // stores the number as the last part of the condition; if it cannot, size goes back to 0,
        // meaning unknown.
        if (w.size() == 3 && w[0] == "MaxArraySize" && w[1] == "=" && !parseInt(w[2], size)) size = 0;
    }
    ::pclose(pipe);
    return size;
}

// Collects the options without judging them: checkSlurmSettings is not called here. The program's
// own path goes in too, as clusterBinary.
SlurmSettings slurmSettings(const ArgScanner& scan) {
    SlurmSettings s;
    s.partition = scan.value("partition");
    s.time = scan.value("time");
    s.cpusPerTask = scan.integer("cpus-per-task", 1);
    s.extra = scan.values("sbatch");
    s.partdetBinary = findPartdet(scan);
    s.clusterBinary = selfPath();
    return s;
}

// Runs the run folder's submit.sh (which prints the job ids).
int submit(const ClusterRun& run, const std::string& tasks) {
    // Without a task list submit.sh gets no argument and submits the whole run; resume passes a
    // list such as 3,17,20 as one quoted word.
    const std::string cmd = "bash " + quote(run.dir + "/submit.sh") + (tasks.empty() ? "" : " " + quote(tasks));
    // submit.sh writes to the same standard output from another process. Unflushed text, such as
    // the "run folder:" line, would otherwise come out after the job ids when output goes to a
    // file or pipe.
    std::cout.flush();
    // Any nonzero status counts as failure, including a shell that could not start. The run folder
    // stays in place, so the message can offer the exact command to repeat.
    if (std::system(cmd.c_str()) != 0)
        throw ToolError("submission failed (sbatch's message above); the run folder " + run.dir +
                        " is complete: submit it again with: bash " + run.dir + "/submit.sh" +
                        (tasks.empty() ? "" : " " + tasks));
    return 0;
}

int prepare(const std::string& command, const ArgScanner& scan) {
    const auto& pos = scan.positional();
    // The command itself is pos[0] and the configuration file pos[1], hence two.
    if (pos.size() != 2) throw ToolError(command + ": expected the configuration file\n" + kUsage, 2);
    const bool dryRun = scan.has("dry-run");
    // Checked before anything is written. A run folder left behind by a failed call would block
    // the next one, since the folder must not exist yet.
    if (!dryRun && !onPath("sbatch"))
        throw ToolError("sbatch not found: run this on a machine that submits Slurm jobs, or write the scripts "
                        "only with --dry-run",
                        2);
    const SlurmSettings settings = slurmSettings(scan);
    // Task numbers start at 0 and stay below the limit, so the limit itself is still an allowed
    // count: with MaxArraySize 1001, 1001 tasks (0 to 1000) pass and 1002 are refused. It runs
    // before the prepare functions, so a refusal leaves no folder.
    auto checkArraySize = [](int tasks, const std::string& what) {
        const int limit = maxArraySize();
        if (limit > 0 && tasks > limit)
            throw ToolError(what + ": this cluster's MaxArraySize is " + std::to_string(limit) +
                                " (array tasks 0 to " + std::to_string(limit - 1) + "); use at most " +
                                std::to_string(limit) + " tasks in one run",
                            2);
    };
    ClusterRun run;
    if (command == "detect") {
        if (!scan.has("shards")) throw ToolError("detect: --shards N is needed", 2);
        // The default 0 is not reached, as a missing --shards has been refused above. A zero or
        // negative count passes the array check and is left to prepareDetectRun.
        const int shards = scan.integer("shards", 0);
        checkArraySize(shards, "--shards " + std::to_string(shards));
        run = prepareDetectRun(pos[1], scan.value("run-dir"), shards, settings);
        std::cout << "run folder: " << run.dir << "\n";
        std::cout << "wrote " << run.tasks << " shards of the " << run.pictures
                  << " test pictures, detect.sbatch, merge.sbatch and submit.sh\n";
    } else {
        if (!scan.has("classes")) throw ToolError("train: --classes C1,C2,... is needed", 2);
        std::vector<std::string> classes;
        std::istringstream in(scan.value("classes"));
        std::string c;
        // Names are taken as typed, without trimming. "car,,dog" gives an empty second name, which
        // is passed on, while a trailing comma adds none.
        while (std::getline(in, c, ','))
            classes.push_back(c);
        checkArraySize(static_cast<int>(classes.size()), "--classes (" + std::to_string(classes.size()) + " classes)");
        run = prepareTrainRun(pos[1], scan.value("run-dir"), classes, settings);
        std::cout << "run folder: " << run.dir << "\n";
        std::cout << "wrote " << run.tasks << " class folders, train.sbatch, detect.sbatch, evaluate.sbatch and "
                                              "submit.sh\n";
    }
    // The folder and its scripts are complete by now; a dry run differs only in leaving out the
    // submission.
    if (dryRun) {
        std::cout << "not submitted (--dry-run); submit with: bash " << run.dir << "/submit.sh\n";
        return 0;
    }
    return submit(run, "");
}

// Returns 0 on every normal path; failures leave as exceptions.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ArgScanner scan(args, {"shards", "classes", "run-dir", "partition", "cpus-per-task", "time", "sbatch", "partdet"},
                    {"dry-run"});
    // Comes before the checks on the arguments, so --help works without a command.
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    if (scan.positional().empty()) throw ToolError(std::string("missing command\n") + kUsage, 2);
    const std::string command = scan.positional()[0];
    if (command == "detect" || command == "train") return prepare(command, scan);
    if (command != "merge" && command != "status" && command != "resume" && command != "evaluate")
        throw ToolError("unknown command '" + command + "'\n" + kUsage, 2);
    if (scan.positional().size() != 2) throw ToolError(command + ": expected the run folder\n" + kUsage, 2);
    const std::string dir = scan.positional()[1];

    // Merging and evaluating need just the folder, so they finish before the queue is asked. This
    // lets them run where squeue does not exist.
    if (command == "merge") {
        const std::string merged = mergeShards(dir);
        std::cout << "merged: " << merged << "\n";
        return 0;
    }
    if (command == "evaluate") {
        std::cout << evaluateClasses(dir);
        return 0;
    }
    // From here on status and resume share the same steps: run.txt, then the queue, then the state
    // of each task.
    const ClusterRun cluster = readRunFile(dir);
    QueueStates queue;
    // The two commands treat an unknown queue differently. status reports anyway and adds a note;
    // resume stops unless it is a dry run, since a task still running might be submitted a second
    // time.
    const bool queueKnown = queryQueue(queue);
    const std::vector<TaskStatus> statuses = taskStatuses(cluster, queue);
    if (command == "status") {
        std::cout << statusReport(cluster, statuses);
        if (!queueKnown) std::cout << "(squeue not available: states come from the task records only)\n";
        return 0;
    }
    // resume
    if (!queueKnown && !scan.has("dry-run"))
        throw ToolError("squeue cannot be asked, so running tasks cannot be told from ended ones; resume on a "
                        "machine that submits Slurm jobs");
    const std::string tasks = resumeTaskList(statuses);
    if (tasks.empty()) {
        // An empty list has two causes: everything is done, or the remaining tasks are still
        // queued or running. The merge or evaluate hint is printed in the first case only, because
        // those steps need the tasks' completion records.
        bool allDone = true;
        for (const TaskStatus& t : statuses) allDone = allDone && t.state == TaskState::Done;
        std::cout << "nothing to resume: every task is " << (allDone ? "done" : "done, queued or running") << "\n";
        if (allDone)
            std::cout << (cluster.kind == "detect" ? "merge with: partdet-cluster merge " : "evaluate with: partdet-cluster evaluate ")
                      << cluster.dir << "\n";
        return 0;
    }
    std::cout << "tasks to submit again: " << tasks << "\n";
    if (scan.has("dry-run")) {
        std::cout << "not submitted (--dry-run); submit with: bash " << cluster.dir << "/submit.sh " << tasks << "\n";
        return 0;
    }
    return submit(cluster, tasks);
}

}  // namespace

int main(int argc, char** argv) {
    // run() catches nothing itself, so every ToolError thrown below it arrives at runTool.
    return runTool("partdet-cluster", [&] { return run(argc, argv); });
}
