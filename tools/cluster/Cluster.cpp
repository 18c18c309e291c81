/*
 * Turns one partdet configuration into a folder of Slurm scripts, and later reads that folder back
 * to report, merge or evaluate. A detection run cuts the test list into contiguous shards, and a
 * training run gives each class its own task. The two prepare functions check their input first,
 * then build the tree and write run.txt last. From there the state lives on disk: the generated
 * scripts leave .started, .done and .failed records in the task folders, and submit.sh appends job
 * ids to jobs.txt. The merge, evaluation and status functions start from run.txt and compare those
 * records with the results files before using them.
 */
#include "tools/cluster/Cluster.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

#include "app/Config.h"
#include "app/RunParameters.h"
#include "data/Annotations.h"
#include "tools/evaluation/Evaluation.h"
#include "tools/results/Results.h"
#include "tools/support/ToolSupport.h"

namespace fs = std::filesystem;

namespace partdet::tools {

namespace {

const char* const RunFileName = "run.txt";
// The text of submit.sh spells this file name out itself, so a change here must be made in
// writeSubmitScript too.
const char* const JobsFileName = "jobs.txt";
// derivedConfig makes these values absolute. The task scripts change into a task folder before
// they start partdet, so a path relative to the user's configuration would point somewhere else
// there.
const char* const PathKeys[] = {"strDataPathName", "strModelFileName", "strTrainSetFileName", "strTestSetFileName"};

// writeTrainScripts builds the same two name patterns as bash text, with the class filled in at
// run time. Keep both spellings equal, or the scripts will look for a file that the C++ side names
// differently.
std::string resultsName(const std::string& className) { return "comp3_det_test_" + className + ".txt"; }
std::string modelName(const std::string& className) { return "Model_" + className + ".txt"; }

bool hasBlank(const std::string& s) {
    return s.find_first_of(" \t\r\n\v\f") != std::string::npos;
}

// Single-quoted for bash.
std::string shq(const std::string& s) {
    std::string q = "'";
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote is
    // added and the string is opened again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string absolutePath(const std::string& path, const fs::path& base) {
    fs::path p(path);
    if (p.is_relative()) p = base / p;
    // The clean-up is purely textual, so the path need not exist and symbolic links are not
    // followed: "../data" with base "/home/u/cfg" gives "/home/u/data". A trailing slash survives,
    // which is why the run folder code strips it separately.
    return p.lexically_normal().string();
}

std::string readWholeFile(const std::string& path) {
    // Binary mode keeps the bytes unchanged, because checkCompletion compares the length of this
    // string with the size that the task script recorded.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot open '" + path + "'");
    std::ostringstream s;
    // An empty file makes this insertion set the fail bit of the string stream, but str() still
    // returns an empty string, so no error is raised for it.
    s << in.rdbuf();
    return s.str();
}

// Key/value lines ("key rest of line"); a missing file gives an empty map.
std::map<std::string, std::string> readRecord(const std::string& path) {
    std::map<std::string, std::string> record;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first space, so a value may hold further spaces. A line without a
        // space is skipped, and a repeated key keeps its last value.
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        record[line.substr(0, space)] = line.substr(space + 1);
    }
    return record;
}

// Loads and checks a user's configuration for the given modes; returns its
// entries. Messages name the file and key, as partdet itself reports them.
std::map<std::string, std::string> loadUserConfig(const std::string& configPath, const std::vector<int>& modes,
                                                  RunParameters& params) {
    if (!isRegularFile(configPath)) throw ToolError("configuration file '" + configPath + "' not found", 2);
    ConfigFile file(configPath);
    if (!file.load()) throw ToolError("cannot read configuration file '" + configPath + "'", 2);
    loadRunParameters(configPath, params);
    // Faults from all modes are collected before throwing, so the user sees them together. A fault
    // that two modes report in the same words is listed once.
    std::string faults;
    for (int mode : modes)
        for (const std::string& f : checkRunParameters(params, mode))
            if (faults.find(f) == std::string::npos) faults += "\n  " + configPath + ": " + f;
    if (!faults.empty()) throw ToolError("the configuration cannot run:" + faults, 2);
    // The caller gets two views of one file: params with the parsed values for its own checks, and
    // these raw entries, from which derivedConfig writes the task configurations.
    return file.entries();
}

// A class to train: lower case, as the annotation labels are compared.
void checkClassName(const std::string& name, const std::string& what) {
    // The character loop below would let an empty name pass, so it is refused first.
    if (name.empty()) throw ToolError(what + " is empty", 2);
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
            throw ToolError(what + " '" + name +
                                "': use lower-case letters, digits, '_', '-' or '.' (annotation labels are "
                                "lower-cased before they are compared, and the name becomes a file name)",
                            2);
}

// The run folder: absolute, without white space (Config.txt values cannot
// hold it), not existing yet.
std::string newRunFolder(const std::string& runDir) {
    // The loop after this line drops trailing slashes, so that later joins such as dir + "/logs"
    // have one slash. Its size test keeps a lone "/" from becoming empty.
    std::string dir = absolutePath(runDir, fs::current_path());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (hasBlank(dir)) throw ToolError("run folder '" + dir + "' holds white space; Config.txt paths cannot", 2);
    std::error_code ec;
    // Insisting on a new folder also protects existing data: buildRunFolder deletes the whole tree
    // when a step fails, so the tree must hold nothing but what this run made.
    if (fs::exists(dir, ec))
        throw ToolError("run folder '" + dir + "' already exists (choose another with --run-dir)", 2);
    return dir;
}

std::vector<std::string> readList(const std::string& path, const std::string& key) {
    if (!isRegularFile(path)) throw ToolError(key + " = " + path + ": list file not found", 2);
    ImageList ids;
    // An empty list is not refused here. prepareDetectRun catches it through its shard check,
    // since even one shard is more than zero pictures.
    if (!readImageList(path, ids)) throw ToolError(key + " = " + path + ": cannot read the list file", 2);
    return ids;
}

// An empty `array` makes a plain job of one core (merge, evaluation).
std::string sbatchHeader(const SlurmSettings& s, const std::string& jobName, const std::string& logFile,
                         const std::string& array) {
    std::ostringstream o;
    o << "#!/bin/bash\n";
    o << "#SBATCH --job-name=" << jobName << "\n";
    if (!array.empty()) o << "#SBATCH --array=" << array << "\n";
    o << "#SBATCH --cpus-per-task=" << (array.empty() ? 1 : s.cpusPerTask) << "\n";
    // The path stands unquoted on the directive line, which works because newRunFolder refuses
    // white space.
    o << "#SBATCH --output=" << logFile << "\n";
    // Array logs are named by task number and not by job id, so a resubmitted task writes to the
    // same file. Append mode keeps the output of the earlier attempt.
    o << "#SBATCH --open-mode=append\n";
    if (!s.partition.empty()) o << "#SBATCH --partition=" << s.partition << "\n";
    if (!s.time.empty()) o << "#SBATCH --time=" << s.time << "\n";
    for (const std::string& e : s.extra) o << "#SBATCH " << e << "\n";
    return o.str();
}

// The part of a task script after the task folder is known: records around
// one partdet run.
// `results` is the bash word naming the file the step must leave behind.
std::string stepBody(const std::string& step, int mode, const std::string& results, const SlurmSettings& s) {
    // The text built here relies on $task and $folder, so a caller must emit their assignments
    // before it.
    std::ostringstream o;
    o << "cd \"$folder\" || { echo \"partdet-cluster: task folder $folder is missing\" >&2; exit 1; }\n";
    // Records of an earlier attempt go before the new one starts. Otherwise an old .done would
    // vouch for results that this attempt is about to replace.
    o << "rm -f " << step << ".done " << step << ".failed\n";
    // The record is written before partdet runs, so a task killed midway still leaves a trace of
    // where and when it began. Outside Slurm the job id reads "by-hand", for example "by-hand_3".
    o << "printf 'job %s\\nhost %s\\nstart %s\\n' \"${SLURM_ARRAY_JOB_ID:-by-hand}_$task\" \"$(hostname)\" "
         "\"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" > "
      << step << ".started\n";
    // Inside a job the thread count follows what Slurm granted. The configured number applies when
    // the script is run by hand.
    o << "export PARTDET_THREADS=\"${SLURM_CPUS_PER_TASK:-" << s.cpusPerTask << "}\"\n";
    o << "results=" << results << "\n";
    o << shq(s.partdetBinary) << " " << mode << "\n";
    // The exit status must be saved at once, because the next test command overwrites $?.
    o << "status=$?\n";
    o << "if [ \"$status\" -eq 0 ]; then\n";
    o << "    if [ -f \"$results\" ]; then\n";
    // The record goes to a temporary name and is then renamed within the same folder, so .done
    // appears complete or not at all. The byte count lets checkCompletion notice a results file
    // that changed later.
    o << "        printf 'task %s\\nresults %s\\nbytes %s\\n' \"$task\" \"$results\" \"$(stat -c %s \"$results\")\" > "
      << step << ".done.tmp &&\n";
    o << "            mv " << step << ".done.tmp " << step << ".done && exit 0\n";
    o << "    else\n";
    o << "        echo \"partdet-cluster: partdet exited 0 without writing $results\" >&2\n";
    o << "    fi\n";
    // Reached when partdet returned 0 but left no results file, or when the record could not be
    // written. Setting 1 makes Slurm see a failure, so jobs that depend on success do not start.
    o << "    status=1\n";
    o << "fi\n";
    o << "printf 'exit %s\\n' \"$status\" > " << step << ".failed\n";
    o << "exit \"$status\"\n";
    return o.str();
}

// The ":?" expansion stops the script with the message when the variable is unset or empty, as in
// a run by hand without it. With 4 tasks, 0 to 3 pass and 4 is refused.
std::string taskLine(int tasks) {
    return "task=\"${SLURM_ARRAY_TASK_ID:?set SLURM_ARRAY_TASK_ID to the task number, 0 to " +
           std::to_string(tasks - 1) + "}\"\n" + "if [ \"$task\" -lt 0 ] || [ \"$task\" -ge " + std::to_string(tasks) +
           " ]; then echo \"partdet-cluster: task $task is not one of 0-" + std::to_string(tasks - 1) +
           "\" >&2; exit 1; fi\n";
}

// Slurm array ranges include both ends, hence the minus one: 4 tasks give "0-3" and a single task
// gives "0-0".
std::string arrayRange(int tasks) { return "0-" + std::to_string(tasks - 1); }

void writeScript(const std::string& path, const std::string& text) {
    writeTextFile(path, text);
    // The add option sets the execute bits on top of the present permissions instead of replacing
    // them.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
}

// "<command>.sbatch": a job of one core that runs one partdet-cluster
// command on the run folder.
void writeCommandJob(const ClusterRun& run, const SlurmSettings& s, const std::string& command,
                     const std::string& comment) {
    std::ostringstream o;
    o << sbatchHeader(s, "partdet-" + command, run.dir + "/logs/" + command + ".out", "");
    o << comment;
    // With exec the command takes the place of the shell, so its exit status becomes that of the
    // job.
    o << "exec " << shq(s.clusterBinary) << " " << command << " " << shq(run.dir) << "\n";
    writeScript(run.dir + "/" + command + ".sbatch", o.str());
}

// One sbatch call of submit.sh. Its job id goes into $<role> (for the
// dependencies of later jobs) and into jobs.txt as "<role> <id> <tasks>".
struct Submission {
    // The role is also used as a bash variable name in submit.sh, so it must be a valid
    // identifier.
    std::string role;     // also the script: <role>.sbatch
    bool array;           // an array over $tasks
    // Text such as $detect in here is expanded by submit.sh while it runs, so the job it names
    // must stand earlier in the list of submissions.
    std::string options;  // further sbatch options, e.g. a dependency
    std::string report;   // the line printed after the id
};

void writeSubmitScript(const ClusterRun& run, const std::string& comment, const std::vector<Submission>& jobs) {
    std::ostringstream u;
    u << "#!/bin/bash\n" << comment;
    u << "# The job ids go to jobs.txt.\n";
    u << "# usage: bash submit.sh [TASKS]   (an sbatch --array list; default " << arrayRange(run.tasks) << ")\n";
    // These settings stop the script when an sbatch call fails. Without them a dependent job would
    // be submitted with an empty job id in its dependency.
    u << "set -euo pipefail\ncd " << shq(run.dir) << "\n";
    // A resume passes a list such as "2,5" here; without an argument the whole array is submitted.
    u << "tasks=\"${1:-" << arrayRange(run.tasks) << "}\"\n";
    for (const Submission& j : jobs) {
        // An --array option on the command line overrides the #SBATCH --array line inside the
        // script, which is how a resume runs just a part of the tasks.
        u << j.role << "=$(sbatch --parsable" << (j.array ? " --array=\"$tasks\"" : "")
          << (j.options.empty() ? "" : " " + j.options) << " " << j.role << ".sbatch)\n";
        // With --parsable, sbatch may print "id;cluster". This removes everything from the first
        // semicolon, so "812;c1" becomes "812".
        u << j.role << "=\"${" << j.role << "%%;*}\"\n";
        // The id is recorded straight after its own submission, so it is kept even if a later
        // sbatch call fails. Appending leaves earlier submissions in the file, oldest first, and
        // taskStatuses relies on that order.
        u << "echo \"" << j.role << " $" << j.role << " " << (j.array ? "$tasks" : "-") << "\" >> jobs.txt\n";
    }
    for (const Submission& j : jobs) u << "echo \"" << j.report << "\"\n";
    writeScript(run.dir + "/submit.sh", u.str());
}

// Without this option a job whose dependency can no longer be met may stay pending in the queue.
// The leading space is needed because the text is appended to a --dependency option.
const char* const CancelledWhenNeeded = " --kill-on-invalid-dep=yes";

void writeDetectScripts(const ClusterRun& run, const SlurmSettings& s) {
    const std::string& cls = run.classes.front();
    std::ostringstream d;
    d << sbatchHeader(s, "partdet-detect", run.dir + "/logs/detect-%a.out", arrayRange(run.tasks));
    d << "# Sharded detection: task K runs `partdet 1` in shards/K (four digits) over\n"
         "# that shard's list. After partdet exits 0 the task writes the completion\n"
         "# record detect.done, which the merge requires. Run one shard by hand with\n"
         "#   SLURM_ARRAY_TASK_ID=K bash "
      << run.dir << "/detect.sbatch\n";
    d << "set -u\n" << taskLine(run.tasks);
    // The four-digit format must match taskFolderName, which named the folders when the run was
    // prepared.
    d << "folder=" << shq(run.dir) << "/shards/$(printf '%04d' \"$task\")\n";
    // The class name of a detection run is checked only for being non-empty and free of '/', so it
    // is quoted here against characters that bash would interpret.
    d << stepBody("detect", 1, shq(resultsName(cls)), s);
    writeScript(run.dir + "/detect.sbatch", d.str());

    writeCommandJob(run, s, "merge",
                    "# Merges the shards' results files, in list order, into\n# " + run.dir + "/" + resultsName(cls) +
                        "\n");
    // On a resume the merge job waits only for the tasks submitted with it. mergeShards checks the
    // records of all shards again, so an older unfinished shard still stops the merge.
    writeSubmitScript(run,
                      "# Submits this run: the detection array (one task per shard), then the\n"
                      "# merge job, which Slurm starts once every task of the array has\n"
                      "# succeeded (and cancels when one fails).\n",
                      {{"detect", true, "", "detection: job $detect (array tasks $tasks)"},
                       {"merge", false, std::string("--dependency=afterok:\"$detect\"") + CancelledWhenNeeded,
                        "merge: job $merge (starts when every task of job $detect has succeeded)"}});
}

void writeTrainScripts(const ClusterRun& run, const SlurmSettings& s) {
    std::string classList;
    for (const std::string& c : run.classes) classList += " " + shq(c);
    // Each name was added with a space in front, and substr(1) drops the first one: cat and dog
    // give classes=('cat' 'dog'). The order must stay that of run.classes, because the task number
    // is the index into this array. At least one class is required.
    const std::string classArray = "classes=(" + classList.substr(1) + ")\n";

    std::ostringstream t;
    t << sbatchHeader(s, "partdet-train", run.dir + "/logs/train-%a.out", arrayRange(run.tasks));
    t << "# Training, one task per class: task K runs `partdet 0` in classes/<class K>.\n"
         "# A class whose train.done record exists is not trained again.\n"
         "#   SLURM_ARRAY_TASK_ID=K bash "
      << run.dir << "/train.sbatch   runs one class by hand.\n";
    t << "set -u\n" << taskLine(run.tasks) << classArray;
    t << "folder=" << shq(run.dir) << "/classes/\"${classes[$task]}\"\n";
    // This test must come before the step body, which deletes train.done. Leaving with 0 counts as
    // success, so on a resume the detection task that waits for this one can go ahead.
    t << "if [ -f \"$folder/train.done\" ]; then echo \"partdet-cluster: ${classes[$task]} is trained already\"; "
         "exit 0; fi\n";
    // The name stands in double quotes and not in shq's single quotes, because bash has to fill in
    // the class when the task runs.
    t << stepBody("train", 0, "\"Model_${classes[$task]}.txt\"", s);
    writeScript(run.dir + "/train.sbatch", t.str());

    std::ostringstream d;
    d << sbatchHeader(s, "partdet-detect", run.dir + "/logs/detect-%a.out", arrayRange(run.tasks));
    d << "# Detection with each class's model: task K runs `partdet 1` in\n"
         "# classes/<class K> over the test list, once that class is trained.\n";
    d << "set -u\n" << taskLine(run.tasks) << classArray;
    d << "folder=" << shq(run.dir) << "/classes/\"${classes[$task]}\"\n";
    // Unlike training, detection has no early exit: a resubmitted task removes its old records and
    // runs again.
    d << stepBody("detect", 1, "\"comp3_det_test_${classes[$task]}.txt\"", s);
    writeScript(run.dir + "/detect.sbatch", d.str());

    writeCommandJob(run, s, "evaluate",
                    "# Prints each class's AP and the mean, and writes them to\n# " + run.dir + "/evaluation.txt\n");
    // aftercorr ties task K of one array to task K of the other, so a class can be detected while
    // others still train. Both arrays receive the same $tasks list, which keeps their numbers
    // paired.
    writeSubmitScript(run,
                      "# Submits this run: the training array (one task per class); the detection\n"
                      "# array, whose task K starts when training task K has succeeded; and the\n"
                      "# evaluation, once both arrays have succeeded (Slurm cancels the waiting\n"
                      "# jobs when a task they depend on fails).\n",
                      {{"train", true, "", "training: job $train (array tasks $tasks)"},
                       {"detect", true, std::string("--dependency=aftercorr:\"$train\"") + CancelledWhenNeeded,
                        "detection: job $detect (task K after training task K)"},
                       {"evaluate", false, std::string("--dependency=afterok:\"$train\":\"$detect\"") + CancelledWhenNeeded,
                        "evaluation: job $evaluate (after both arrays)"}});
}

// Makes the folder tree; on any failure the half-made run folder goes.
template <typename Body>
void buildRunFolder(const std::string& dir, Body body) {
    try {
        // Slurm does not create the folder of an --output path, so the logs folder has to exist
        // before anything is submitted.
        ensureFolder(dir + "/logs");
        body();
    } catch (...) {
        std::error_code ec;
        // The overload with an error code is used so that a failed removal does not throw and hide
        // the original exception, which is passed on below.
        fs::remove_all(dir, ec);
        throw;
    }
}

// Problems of a detect step's results against its completion record;
// empty when they agree. `content` receives the file's bytes.
std::string checkCompletion(const std::string& folder, const std::string& step, int task,
                            const std::string& results, std::string& content) {
    const std::string recordPath = folder + "/" + step + ".done";
    if (!isRegularFile(recordPath)) {
        std::string why = "no completion record " + step + ".done";
        const std::string failed = folder + "/" + step + ".failed";
        // This is tested before .started because a failed attempt leaves both files behind.
        if (isRegularFile(failed)) {
            const std::string status = readRecord(failed)["exit"];
            why += " (partdet failed, exit status " + (status.empty() ? std::string("?") : status) + ")";
        } else if (isRegularFile(folder + "/" + step + ".started")) {
            why += " (started, not finished)";
        } else {
            why += " (never started)";
        }
        return why;
    }
    std::map<std::string, std::string> record = readRecord(recordPath);
    // operator[] gives an empty string for an absent key, so an incomplete record fails this
    // comparison with a message. The check catches a folder whose files were copied from another
    // task.
    if (record["task"] != std::to_string(task) || record["results"] != results)
        return "completion record " + step + ".done belongs to another task (task " + record["task"] + ", results " +
               record["results"] + ")";
    if (!isRegularFile(folder + "/" + results)) return "results file " + results + " is missing";
    // content is filled before the size is compared, so a caller may use it only when the returned
    // text is empty. A file of 0 bytes is accepted if the record says 0 as well.
    content = readWholeFile(folder + "/" + results);
    if (std::to_string(content.size()) != record["bytes"])
        return "results file " + results + " holds " + std::to_string(content.size()) +
               " bytes, the completion record says " + record["bytes"] + " (changed after the task ended)";
    return "";
}

// Every line must be a detection of a picture of the list, pictures in list
// order. Returns the first problem, or "".
std::string checkShardLines(const std::string& content, const std::vector<std::string>& ids) {
    // mergeShards joins the contents directly, so a last line without its line end would run into
    // the first line of the next shard. The check also guarantees that the search for a line end
    // below finds one.
    if (!content.empty() && content.back() != '\n') return "the results file does not end with a line end";
    // cursor is the index of the last picture matched, and start is the byte offset of the next
    // line.
    size_t cursor = 0, start = 0;
    int lineNumber = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        std::string line = content.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const std::string where = "line " + std::to_string(lineNumber);
        // The search begins at the last matched picture itself, since one picture may have several
        // lines, and it may skip pictures without detections. The compared text includes the space
        // after the id, so "img1" does not match a line of "img10".
        size_t c = cursor;
        while (c < ids.size() && line.compare(0, ids[c].size() + 1, ids[c] + " ") != 0) ++c;
        if (c == ids.size()) {
            std::string id = line.substr(0, line.find(' '));
            // Looking through the whole list separates two faults. With the list a, b, c, a line
            // for b after one for c is out of order, while a line for d belongs to some other
            // list.
            bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
            return where + ": picture '" + id + "' " +
                   (listed ? "comes out of list order" : "is not in the shard's list (a foreign results file)");
        }
        std::vector<std::string> fields = splitWords(line.substr(ids[c].size() + 1));
        double v = 0;
        // Exactly five fields must follow the id, and each must parse as a number; the loop stops
        // at the first that does not.
        bool numbers = fields.size() == 5;
        for (size_t k = 0; numbers && k < 5; ++k) numbers = parseDouble(fields[k], v);
        if (!numbers) return where + ": not a detection line \"<id> <score> <x1> <y1> <x2> <y2>\"";
        // The cursor moves only forward, and that is what enforces list order from line to line.
        cursor = c;
    }
    return "";
}

// Why task K's detection results cannot be used, or "" with `content`
// holding them: the completion record must match the results file, and a
// shard's lines must be detections of its own list's pictures in list order.
std::string finishedResults(const ClusterRun& run, int k, std::string& content) {
    const std::string folder = taskFolder(run, k);
    const std::string results = resultsName(run.classes[run.kind == "train" ? static_cast<size_t>(k) : 0]);
    // A training task detects over the full test list and its results are not joined with others,
    // so the completion record is the whole check here.
    if (run.kind == "train") return checkCompletion(folder, "detect", k, results, content);
    // The range is worked out again from the counts in run.txt with the same function that made
    // the shards. A list.txt of a different length is therefore noticed.
    const ShardRange range = splitContiguous(run.pictures, run.tasks)[static_cast<size_t>(k)];
    ImageList ids;
    if (!readImageList(folder + "/list.txt", ids)) return "its list " + folder + "/list.txt cannot be read";
    if (ids.size() != range.end - range.begin)
        return "its list holds " + std::to_string(ids.size()) + " pictures, the run gave it " +
               std::to_string(range.end - range.begin);
    std::string problem = checkCompletion(folder, "detect", k, results, content);
    // The lines are examined only once the record has matched, because content is not usable
    // before that.
    if (problem.empty()) {
        problem = checkShardLines(content, ids);
        if (!problem.empty()) problem = results + " " + problem;
    }
    return problem;
}

std::string stateWord(TaskState s) {
    switch (s) {
        case TaskState::Done: return "done";
        case TaskState::Failed: return "failed";
        case TaskState::Queued: return "queued";
        case TaskState::Running: return "running";
        case TaskState::Started: return "started";
        case TaskState::NotStarted: return "not started";
    }
    return "?";
}

}  // namespace

std::vector<ShardRange> splitContiguous(size_t count, int parts) {
    // The test comes before the conversion to size_t, where a negative number would turn into a
    // huge one.
    if (parts < 1) throw ToolError("the shard count must be at least 1", 2);
    std::vector<ShardRange> ranges(static_cast<size_t>(parts));
    const size_t n = static_cast<size_t>(parts);
    for (size_t k = 0; k < n; ++k) {
        // End k and begin k + 1 come from the same expression, so the ranges leave no gap and no
        // overlap, and their sizes differ by at most one. For 10 items in 4 parts the bounds are
        // 0, 2, 5, 7 and 10. With fewer items than parts some ranges are empty.
        ranges[k].begin = count * k / n;
        ranges[k].end = count * (k + 1) / n;
    }
    return ranges;
}

std::string taskFolderName(int task) {
    char name[32];
    // Four digits is a minimum width, not a limit: 12 gives "0012" and 12345 stays "12345".
    std::snprintf(name, sizeof name, "%04d", task);
    return name;
}

std::string taskFolder(const ClusterRun& run, int task) {
    if (run.kind == "train") return run.dir + "/classes/" + run.classes.at(static_cast<size_t>(task));
    return run.dir + "/shards/" + taskFolderName(task);
}

void writeRunFile(const ClusterRun& run) {
    std::ostringstream o;
    o << "kind " << run.kind << "\n";
    o << "tasks " << run.tasks << "\n";
    o << "pictures " << run.pictures << "\n";
    o << "data " << run.dataPath << "\n";
    o << "list " << run.testList << "\n";
    // Classes are written in task order and read back in that order, so the position of a class is
    // its task number. The run folder itself is not stored; readRunFile takes it from the path it
    // is given.
    for (const std::string& c : run.classes) o << "class " << c << "\n";
    writeTextFile(run.dir + "/" + RunFileName, o.str());
}

ClusterRun readRunFile(const std::string& dir) {
    ClusterRun run;
    run.dir = absolutePath(dir, fs::current_path());
    while (run.dir.size() > 1 && run.dir.back() == '/') run.dir.pop_back();
    const std::string path = run.dir + "/" + RunFileName;
    if (!isRegularFile(path)) throw ToolError("'" + dir + "' is not a run folder (no " + RunFileName + ")", 2);
    // The start value of -1 lets the check below tell a missing pictures line from a count of
    // zero.
    int pictures = -1;
    for (const std::string& line : readLines(path)) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "kind") run.kind = value;
        else if (key == "tasks") parseInt(value, run.tasks);
        else if (key == "pictures" && parseInt(value, pictures)) run.pictures = static_cast<size_t>(pictures);
        else if (key == "data") run.dataPath = value;
        else if (key == "list") run.testList = value;
        else if (key == "class") run.classes.push_back(value);
    }
    const bool known = run.kind == "detect" || run.kind == "train";
    // Later code indexes run.classes by task number for training runs and takes the first class
    // for detection runs. These conditions make sure that such entries exist and that there is at
    // least one task.
    if (!known || run.tasks < 1 || pictures < 0 || run.classes.empty() ||
        (run.kind == "train" && static_cast<int>(run.classes.size()) != run.tasks))
        throw ToolError(path + ": not a run description written by partdet-cluster");
    return run;
}

void checkSlurmSettings(const SlurmSettings& s) {
    // These values become part of #SBATCH lines, where a blank would split them and a leading dash
    // would look like another option.
    auto word = [](const std::string& option, const std::string& value) {
        if (value.empty() || hasBlank(value) || value.front() == '-')
            throw ToolError("--" + option + " '" + value + "': needs one word without blanks", 2);
    };
    // An empty partition or time is allowed and means that sbatchHeader leaves the line out, so
    // the defaults of the cluster apply.
    if (!s.partition.empty()) word("partition", s.partition);
    if (!s.time.empty()) word("time", s.time);
    if (s.cpusPerTask < 1) throw ToolError("--cpus-per-task " + std::to_string(s.cpusPerTask) + ": needs a value >= 1", 2);
    // Each extra must be a single word that starts with a dash: "--account=NAME" passes,
    // "--account NAME" does not.
    for (const std::string& e : s.extra)
        if (e.size() < 2 || e.compare(0, 1, "-") != 0 || hasBlank(e))
            throw ToolError("--sbatch '" + e + "': needs one sbatch option such as --account=NAME", 2);
    if (s.partdetBinary.empty() || !isRegularFile(s.partdetBinary))
        throw ToolError("partdet binary '" + s.partdetBinary + "' not found (give it with --partdet)", 2);
}

std::string derivedConfig(const std::map<std::string, std::string>& entries, const std::string& configDir,
                          const std::map<std::string, std::string>& replaced) {
    std::map<std::string, std::string> values = entries;
    for (const char* key : PathKeys) {
        auto it = values.find(key);
        // An empty path stays empty. Joined with the base it would turn into the configuration
        // folder and look like a value that was set.
        if (it != values.end() && !it->second.empty()) it->second = absolutePath(it->second, configDir);
    }
    // Replacements come after the paths were made absolute and are taken as they are. A relative
    // model name therefore stays relative and refers to a file in the task folder.
    for (const auto& r : replaced) values[r.first] = r.second;
    std::ostringstream o;
    auto put = [&](const std::string& key, const std::string& value) {
        if (hasBlank(value))
            throw ToolError(key + " = " + value + ": a Config.txt value cannot hold white space", 2);
        o << key << " " << value << "\n";
    };
    // Known keys are written in the order of ConfigKeys and other keys follow in the sorted order
    // of the map, so the same input gives the same text. Keys that the user did not set are not
    // added.
    for (const ConfigKey& key : ConfigKeys) {
        auto it = values.find(key.name);
        if (it != values.end()) put(it->first, it->second);
    }
    for (const auto& v : values)
        if (!isConfigKey(v.first)) put(v.first, v.second);
    return o.str();
}

ClusterRun prepareDetectRun(const std::string& configPath, const std::string& runDir, int shards,
                            const SlurmSettings& settings) {
    checkSlurmSettings(settings);
    RunParameters params;
    const std::map<std::string, std::string> entries = loadUserConfig(configPath, {1}, params);
    // Relative paths count from the folder of the configuration file, not from the current
    // directory.
    const fs::path configDir = fs::absolute(configPath).parent_path();
    // Detection uses the class name only to name the results file.
    if (params.strClassName.empty() || params.strClassName.find('/') != std::string::npos)
        throw ToolError("strClassName = " + params.strClassName + ": needs a name that can be part of a file name", 2);
    // The path is resolved in the same way as in derivedConfig, so the file checked here is the
    // one that the tasks will be given.
    const std::string model = absolutePath(params.strModelFileName, configDir);
    if (!isRegularFile(model)) throw ToolError("strModelFileName = " + params.strModelFileName + ": model file not found", 2);
    ClusterRun run;
    run.kind = "detect";
    run.classes = {params.strClassName};
    run.dataPath = absolutePath(params.strDataPathName, configDir);
    if (!isDirectory(run.dataPath)) throw ToolError("strDataPathName = " + params.strDataPathName + ": folder not found", 2);
    run.testList = absolutePath(params.strTestSetFileName, configDir);
    const std::vector<std::string> ids = readList(run.testList, "strTestSetFileName");
    run.pictures = ids.size();
    if (shards < 1) throw ToolError("--shards " + std::to_string(shards) + ": needs a value >= 1", 2);
    // This rule leaves no shard empty. The test above must come first, since a negative count
    // would become a huge one in the cast.
    if (static_cast<size_t>(shards) > ids.size())
        throw ToolError("--shards " + std::to_string(shards) + ": the test list " + run.testList + " holds only " +
                            std::to_string(ids.size()) + " pictures",
                        2);
    run.tasks = shards;
    run.dir = newRunFolder(runDir.empty() ? "cluster-detect-" + params.strClassName : runDir);
    // The derived Config.txt is checked before the folder is made.
    derivedConfig(entries, configDir.string(), {{"strTestSetFileName", run.dir + "/list.txt"}});

    buildRunFolder(run.dir, [&] {
        const std::vector<ShardRange> ranges = splitContiguous(ids.size(), shards);
        for (int k = 0; k < shards; ++k) {
            const std::string folder = taskFolder(run, k);
            ensureFolder(folder);
            const ShardRange& r = ranges[static_cast<size_t>(k)];
            ImageList shard(ids.begin() + static_cast<std::ptrdiff_t>(r.begin),
                            ids.begin() + static_cast<std::ptrdiff_t>(r.end));
            writeImageList(folder + "/list.txt", shard);
            // The task configurations differ from each other only in the list file they name.
            writeTextFile(folder + "/Config.txt",
                          derivedConfig(entries, configDir.string(), {{"strTestSetFileName", folder + "/list.txt"}}));
        }
        writeDetectScripts(run, settings);
        // run.txt comes last, and readRunFile demands it, so a folder left by an interrupted
        // preparation is not taken for a run.
        writeRunFile(run);
    });
    return run;
}

ClusterRun prepareTrainRun(const std::string& configPath, const std::string& runDir,
                           const std::vector<std::string>& classes, const SlurmSettings& settings) {
    checkSlurmSettings(settings);
    if (classes.empty()) throw ToolError("--classes: give at least one class", 2);
    std::set<std::string> seen;
    for (const std::string& c : classes) {
        checkClassName(c, "class");
        // The class names the task folder, so two equal names would make two tasks work in the
        // same one.
        if (!seen.insert(c).second) throw ToolError("--classes: class '" + c + "' is given twice", 2);
    }
    RunParameters params;
    // Both modes are checked because one configuration serves the training step (0) and the
    // detection step (1).
    const std::map<std::string, std::string> entries = loadUserConfig(configPath, {0, 1}, params);
    const fs::path configDir = fs::absolute(configPath).parent_path();
    ClusterRun run;
    run.kind = "train";
    run.classes = classes;
    run.tasks = static_cast<int>(classes.size());
    run.dataPath = absolutePath(params.strDataPathName, configDir);
    if (!isDirectory(run.dataPath)) throw ToolError("strDataPathName = " + params.strDataPathName + ": folder not found", 2);
    // The list is read only to find out now whether it is usable; its contents are not needed
    // here.
    readList(absolutePath(params.strTrainSetFileName, configDir), "strTrainSetFileName");
    run.testList = absolutePath(params.strTestSetFileName, configDir);
    run.pictures = readList(run.testList, "strTestSetFileName").size();
    run.dir = newRunFolder(runDir.empty() ? std::string("cluster-train") : runDir);
    auto classConfig = [&](const std::string& c) {
        // The model name has no folder, so training and detection of a class both refer to the
        // file in that class's own folder.
        return derivedConfig(entries, configDir.string(), {{"strClassName", c}, {"strModelFileName", modelName(c)}});
    };
    // One trial is enough: the configurations differ only in the class and the model name, and
    // checkClassName has already ruled out white space in both.
    classConfig(classes.front());

    buildRunFolder(run.dir, [&] {
        for (int k = 0; k < run.tasks; ++k) {
            const std::string folder = taskFolder(run, k);
            ensureFolder(folder);
            writeTextFile(folder + "/Config.txt", classConfig(classes[static_cast<size_t>(k)]));
        }
        writeTrainScripts(run, settings);
        writeRunFile(run);
    });
    return run;
}

std::string mergeShards(const std::string& runDir) {
    const ClusterRun run = readRunFile(runDir);
    if (run.kind != "detect") throw ToolError(run.dir + " is a training run; only detection runs are merged", 2);
    std::string merged, faults;
    std::vector<int> bad;
    // All shards are examined before anything is written, so the message can name each unusable
    // one at once.
    for (int k = 0; k < run.tasks; ++k) {
        const std::string folder = taskFolder(run, k);
        std::string content;
        const std::string problem = finishedResults(run, k, content);
        if (!problem.empty()) {
            bad.push_back(k);
            faults += "\n  shard " + taskFolderName(k) + " (" + folder + "): " + problem;
        } else {
            // Shards are contiguous pieces of the test list, so joining them by task number gives
            // the lines in the order of that list.
            merged += content;
        }
    }
    if (!bad.empty()) {
        std::string list;
        // The comma-separated form, such as "2,5", is what submit.sh accepts as its argument.
        for (int k : bad) list += (list.empty() ? "" : ",") + std::to_string(k);
        throw ToolError("cannot merge " + run.dir + ": " + std::to_string(bad.size()) + " of " +
                        std::to_string(run.tasks) + " shards are not usable; nothing was written" + faults +
                        "\nresume them with: partdet-cluster resume " + run.dir + "   (submits: bash " + run.dir +
                        "/submit.sh " + list + ")");
    }
    const std::string target = run.dir + "/" + resultsName(run.classes.front());
    // The temporary file lies in the same folder as the target, so the rename replaces the target
    // as a whole. An earlier merged file stays as it was until then.
    const std::string temporary = target + ".merging";
    writeTextFile(temporary, merged);
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        throw ToolError("cannot rename the merged file into " + target);
    }
    return target;
}

std::vector<SubmittedJob> readJobsFile(const std::string& runDir) {
    std::vector<SubmittedJob> jobs;
    const std::string path = runDir + "/" + JobsFileName;
    // No jobs file simply means that nothing was submitted through submit.sh, so the list is empty
    // and this is not an error.
    if (!isRegularFile(path)) return jobs;
    for (const std::string& line : readLines(path)) {
        std::vector<std::string> w = splitWords(line);
        if (w.size() >= 2) jobs.push_back({w[0], w[1], w.size() > 2 ? w[2] : "-"});
    }
    return jobs;
}

std::vector<TaskStatus> taskStatuses(const ClusterRun& run, const QueueStates& queue) {
    const std::vector<SubmittedJob> jobs = readJobsFile(run.dir);
    std::vector<TaskStatus> out;
    for (int k = 0; k < run.tasks; ++k) {
        const std::string folder = taskFolder(run, k);
        TaskStatus t;
        t.task = k;
        t.name = run.kind == "train" ? run.classes[static_cast<size_t>(k)] : taskFolderName(k);
        t.step = "detect";
        // A class stays in the training step until train.done exists; after that its state is that
        // of its detection step.
        if (run.kind == "train" && !isRegularFile(folder + "/train.done")) t.step = "train";
        const std::string base = folder + "/" + t.step;
        // The newest submission of the step that still lists the task.
        std::string queued;
        for (const SubmittedJob& j : jobs) {
            if (j.role != t.step) continue;
            // Queue entries are looked up as job id, underscore and task number, for example
            // "812_3".
            auto it = queue.find(j.id + "_" + std::to_string(k));
            // Jobs are visited oldest first and a later match overwrites an earlier one. A newer
            // job that does not list the task leaves the earlier state in place.
            if (it != queue.end()) queued = it->second;
        }
        std::string content;
        // A completion record is considered before the queue. A detection that has one counts as
        // done only if its results pass the same checks as in the merge.
        if (isRegularFile(base + ".done")) {
            const std::string problem = t.step == "train" ? "" : finishedResults(run, k, content);
            t.state = problem.empty() ? TaskState::Done : TaskState::Failed;
            if (!problem.empty()) t.detail = "finished, but " + problem;
        } else if (!queued.empty() && queued != "RUNNING" && queued != "COMPLETING") {
            t.state = TaskState::Queued;
            t.detail = queued;
        } else if (!queued.empty()) {
            // Only RUNNING and COMPLETING reach this branch; other queue states were reported as
            // queued, with their name as the detail.
            t.state = TaskState::Running;
            t.detail = readRecord(base + ".started")["host"];
        } else if (isRegularFile(base + ".failed")) {
            // From here on the queue does not know the task, so the files decide. The .failed
            // record is tested first because .started is also present after a failure.
            t.state = TaskState::Failed;
            t.detail = "exit status " + readRecord(base + ".failed")["exit"];
        } else if (isRegularFile(base + ".started")) {
            // The task began, is no longer queued and left no final record, as happens when a job
            // is killed before its script can finish.
            t.state = TaskState::Started;
            std::map<std::string, std::string> r = readRecord(base + ".started");
            t.detail = "on " + r["host"] + " since " + r["start"] + ", no completion record";
        }
        out.push_back(t);
    }
    return out;
}

std::string statusReport(const ClusterRun& run, const std::vector<TaskStatus>& statuses) {
    std::map<TaskState, int> counts;
    for (const TaskStatus& t : statuses) ++counts[t.state];
    std::ostringstream o;
    o << run.dir << ": " << run.kind << " run, " << run.tasks << (run.kind == "train" ? " classes" : " shards") << " of "
      << run.pictures << " test pictures\n";
    // operator[] yields 0 for a state that did not occur, so this line can read "0 done"; the loop
    // below leaves out the states with no tasks.
    o << counts[TaskState::Done] << " done";
    for (TaskState s : {TaskState::Running, TaskState::Queued, TaskState::Started, TaskState::Failed,
                        TaskState::NotStarted})
        if (counts[s]) o << ", " << counts[s] << " " << stateWord(s);
    o << "\n";
    const std::string unit = run.kind == "train" ? "class " : "shard ";
    for (const TaskStatus& t : statuses) {
        if (t.state == TaskState::Done) continue;
        o << "  " << unit << t.name << " (task " << t.task << "): " << t.step << " " << stateWord(t.state);
        if (!t.detail.empty()) o << " (" << t.detail << ")";
        // The log name repeats the pattern given to sbatch, where %a is the plain task number:
        // shard 0007 logs to detect-7.out.
        if (t.state == TaskState::Failed || t.state == TaskState::Started)
            o << "; log " << run.dir << "/logs/" << t.step << "-" << t.task << ".out";
        o << "\n";
    }
    const std::string final = run.kind == "train" ? std::string("evaluation.txt") : resultsName(run.classes.front());
    o << (isRegularFile(run.dir + "/" + final) ? "present: " : "not written yet: ") << run.dir << "/" << final << "\n";
    return o.str();
}

std::string resumeTaskList(const std::vector<TaskStatus>& statuses) {
    std::string list;
    // Queued and running tasks are left out so that a resume does not submit them a second time.
    // If task 1 failed and task 4 has not started, the result is "1,4"; with nothing to resume it
    // is empty.
    for (const TaskStatus& t : statuses)
        if (t.state == TaskState::Failed || t.state == TaskState::Started || t.state == TaskState::NotStarted)
            list += (list.empty() ? "" : ",") + std::to_string(t.task);
    return list;
}

std::string evaluateClasses(const std::string& runDir) {
    const ClusterRun run = readRunFile(runDir);
    if (run.kind != "train") throw ToolError(run.dir + " is a detection run; evaluate training runs", 2);
    const std::vector<std::string> ids = readList(run.testList, "test list");
    std::ostringstream o;
    o << std::fixed << std::setprecision(4);
    o << std::left << std::setw(16) << "class" << std::right << std::setw(8) << "AP11" << std::setw(8) << "AParea"
      << std::setw(12) << "detections" << "\n";
    double sum11 = 0, sumArea = 0;
    std::string missing;
    for (int k = 0; k < run.tasks; ++k) {
        const std::string& c = run.classes[static_cast<size_t>(k)];
        std::string content;
        // This returns the raw text only as a by-product; the lines are parsed from the file
        // further down, once the record has matched.
        std::string problem = checkCompletion(taskFolder(run, k), "detect", k, resultsName(c), content);
        if (!problem.empty()) {
            missing += "\n  class " + c + ": " + problem;
            continue;
        }
        GroundTruth truth = loadGroundTruth(run.dataPath, ids, c);
        // Average precision has no meaning without a single true object, so such a class is
        // reported as a problem instead of entering the mean.
        if (truth.objects == 0) {
            missing += "\n  class " + c + ": no object of the class in the test list";
            continue;
        }
        const std::vector<ResultLine> lines = readResultsFile(taskFolder(run, k) + "/" + resultsName(c));
        const EvaluationResult r = evaluateDetections(truth, lines, 0.5);
        sum11 += r.ap11;
        sumArea += r.apArea;
        o << std::left << std::setw(16) << c << std::right << std::setw(8) << r.ap11 << std::setw(8) << r.apArea
          << std::setw(12) << lines.size() << "\n";
    }
    // Any problem ends the evaluation before the mean is formed and before a file is written. Past
    // this line each class has added to the sums, so dividing by run.tasks is right: 0.4 and 0.6
    // give 0.5. readRunFile ensures at least one task.
    if (!missing.empty()) throw ToolError("cannot evaluate " + run.dir + ":" + missing);
    o << std::left << std::setw(16) << "mean" << std::right << std::setw(8) << sum11 / run.tasks << std::setw(8)
      << sumArea / run.tasks << "  (" << run.tasks << (run.tasks == 1 ? " class" : " classes") << ", IoU 0.5)\n";
    writeTextFile(run.dir + "/evaluation.txt", o.str());
    return o.str();
}

}  // namespace partdet::tools
