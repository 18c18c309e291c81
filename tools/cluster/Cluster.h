#pragma once
// Runs on a Slurm cluster: sharded detection and many-class training as job
// arrays, prepared in one run folder that holds every job script, the
// per-task working folders and the completion records.
//
// Run folder layout (all paths inside the job scripts are absolute):
//   run.txt                what the run is (kind, class or classes, counts)
//   submit.sh              submits the jobs below in dependency order
//   jobs.txt               one line per submission: "<role> <job id> <tasks>"
//   logs/                  Slurm output of every task
//   detect run:  detect.sbatch (array, one task per shard), merge.sbatch
//                shards/NNNN/{Config.txt, list.txt, results, records}
//                comp3_det_test_<class>.txt, the merged results
//   train run:   train.sbatch, detect.sbatch (arrays, one task per class),
//                evaluate.sbatch; classes/<class>/{Config.txt, model, ...}
//                evaluation.txt, each class's AP and the mean
//
// Task K works in the folder named by taskFolderName(K). Every step writes
// "<step>.started" when it begins, "<step>.failed" (partdet's exit status)
// when partdet fails, and, only after partdet exited 0, the completion
// record "<step>.done":
//   task <K>
//   results <file name>      (detect steps)
//   bytes <size of the results file when partdet ended>
// The merge trusts nothing else: a shard without its record, with a results
// file of another size, a line that is not a detection or a picture that is
// not in the shard's list (or out of list order) is refused by name.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace partdet::tools {

// Contiguous split of `count` list entries into `parts` shards in list order:
// shard k holds entries [count*k/parts, count*(k+1)/parts) (integer
// division), so shard sizes differ by at most one and the larger shards come
// last. Needs parts >= 1.
struct ShardRange {
    size_t begin = 0, end = 0;
};
std::vector<ShardRange> splitContiguous(size_t count, int parts);

// "0000", "0001", ...: four digits, more when the number needs them.
std::string taskFolderName(int task);

// What a run folder holds, as run.txt records it.
struct ClusterRun {
    std::string kind;                  // "detect" or "train"
    std::string dir;                   // absolute run folder
    std::vector<std::string> classes;  // detect: the one class; train: one per task
    int tasks = 0;
    size_t pictures = 0;               // entries of the test list
    std::string dataPath;              // absolute strDataPathName
    std::string testList;              // absolute strTestSetFileName
};
void writeRunFile(const ClusterRun& run);
// Throws ToolError naming the folder when it holds no readable run.txt.
ClusterRun readRunFile(const std::string& dir);

// The folder of task K, absolute.
std::string taskFolder(const ClusterRun& run, int task);

// Slurm settings written into the #SBATCH lines of every job script.
struct SlurmSettings {
    std::string partition;            // empty: the cluster's default
    std::string time;                 // empty: the partition's default
    int cpusPerTask = 1;              // also PARTDET_THREADS of each task
    std::vector<std::string> extra;   // further sbatch options, one word each
    std::string partdetBinary;        // absolute path of partdet
    std::string clusterBinary;        // absolute path of partdet-cluster
};
// Throws ToolError naming the option when a value cannot go into a job
// script (blank, line end, a value starting with '-').
void checkSlurmSettings(const SlurmSettings& settings);

// A user's Config.txt with paths made absolute (relative ones are taken
// from the folder holding the file) and some keys replaced: the text a task
// folder's Config.txt holds. Keys come in their reading order, then unknown
// keys in byte order, one "key value" pair a line. Throws ToolError naming
// the key when a path holds white space (a value cannot hold it).
std::string derivedConfig(const std::map<std::string, std::string>& entries, const std::string& configDir,
                          const std::map<std::string, std::string>& replaced);

// Prepares a sharded detection run: checks the configuration as detection
// would, splits the test list into `shards` lists and writes the run folder
// (which must not exist yet; empty: "cluster-detect-<class>") with its
// scripts. Throws ToolError before
// writing anything when the configuration, the model, the list or the shard
// count is unusable.
ClusterRun prepareDetectRun(const std::string& configPath, const std::string& runDir, int shards,
                            const SlurmSettings& settings);

// Prepares a training run of one array task per class: each class trains in
// its own folder (model "Model_<class>.txt"), then detects over the test
// list; the evaluation step prints each class's AP and the mean. The run
// folder defaults to "cluster-train".
ClusterRun prepareTrainRun(const std::string& configPath, const std::string& runDir,
                           const std::vector<std::string>& classes, const SlurmSettings& settings);

// Merges the shards' results files in shard order into
// "<run>/comp3_det_test_<class>.txt" (written under a temporary name and
// renamed). Throws ToolError listing every shard at fault and how to resume
// them; nothing is written then. Returns the merged file's path.
std::string mergeShards(const std::string& runDir);

// State of one task, from its records and the queue.
enum class TaskState { Done, Failed, Queued, Running, Started, NotStarted };
struct TaskStatus {
    int task = 0;
    std::string name;    // shard folder name or class
    std::string step;    // the step the state belongs to ("detect", "train")
    TaskState state = TaskState::NotStarted;
    std::string detail;  // exit status, host, queue state
};
// Queue states of the run's array tasks, keyed "<job id>_<task>" (and
// "<job id>" for plain jobs), as squeue reports them.
using QueueStates = std::map<std::string, std::string>;
// Job ids of the run as jobs.txt lists them: role, id, array tasks.
struct SubmittedJob {
    std::string role, id, tasks;
};
std::vector<SubmittedJob> readJobsFile(const std::string& runDir);
std::vector<TaskStatus> taskStatuses(const ClusterRun& run, const QueueStates& queue);
// Human-readable status: a summary line, then one line per task not done.
std::string statusReport(const ClusterRun& run, const std::vector<TaskStatus>& statuses);
// "3,17,20": the tasks to submit again (failed, or ended without a record
// and no longer queued). Empty when there is nothing to resume.
std::string resumeTaskList(const std::vector<TaskStatus>& statuses);

// Each class's AP11 and AParea (IoU 0.5) over the test list and the means;
// writes "<run>/evaluation.txt" and returns its text. Throws ToolError
// naming the classes whose detection has no completion record.
std::string evaluateClasses(const std::string& runDir);

}  // namespace partdet::tools
