// partdet-cluster: run folders, job scripts run by hand exactly as Slurm
// runs one array task, the merge and its refusals, status and resume, and
// the many-class training run. The real-Slurm check is scripts/check-slurm.sh.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>

#include "ToolTestSupport.h"

using namespace toolstest;

namespace {

// The order matters: with 4 shards the slices are c0 / b0 n0 / c1 / b1 n1, and the damage cases
// below rely on shard 1 holding b0 and n0. The first letter of an id selects its annotation.
const char* const kIds[] = {"c0", "b0", "n0", "c1", "b1", "n1"};
const char* const kResults = "comp3_det_test_car.txt";

// Six 100 x 40 pictures of noise: c0 and c1 filled by a car, b0 and b1 by a
// bus, n0 and n1 without an object; train and test lists of all six.
void writeDataSet(const fs::path& data) {
    // The fixed seed gives the same pictures on each run of one build, so the detections on noise
    // do not change from test to test.
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> value(0, 255);
    std::string list = "6\n";
    for (const char* id : kIds) {
        partdet::Image image(100, 40, 1, 3);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < 40; ++y)
                for (int x = 0; x < 100; ++x) image(x, y, 0, c) = value(gen);
        fs::create_directories(data / "Images");
        ASSERT_TRUE(partdet::saveImageFile((data / "Images" / (std::string(id) + ".jpg")).string(), image));
        // The size line gives height before width, while the box line below gives x before y: 1 1
        // 100 40 covers the whole picture, counted from 1.
        std::string annotation = std::string(id) + ".jpg\n40 100 3\n";
        if (id[0] == 'n')
            annotation += "0\n";
        else
            annotation += std::string("1\nObject 1\n") + (id[0] == 'c' ? "Car" : "Bus") + "\nside\n0 0\n2\n1 1 100 40\n";
        writeFile(data / "Annotations" / (std::string(id) + ".txt"), annotation);
        list += std::string(id) + "\n";
    }
    writeFile(data / "train.txt", list);
    writeFile(data / "test.txt", list);
}

// The text ends with a line end, so a test can append further pairs; where a key then occurs
// twice, the later pair wins. The two parameters let the refusal tests name a missing model or an
// unusable interval.
std::string configText(const std::string& model = "Model.txt", const std::string& intervalTest = "2") {
    return "strDataPathName data\nstrClassName car\nstrModelFileName " + model +
           "\nstrTrainSetFileName data/train.txt\nstrTestSetFileName data/test.txt\n"
           "Interval_Train 2\nInterval_Test " +
           intervalTest +
           "\nCellNumber_LowBound 5\nBinSize_HoG 8\nDim_HoG 32\nDim_Shape 4\n"
           "MaxV 1\nMaxL 2\nMaxR 1\nMaxDetectSize 3900\nMinDetectSize 1000\nSVM_C 0.01\nSMO_epsilon 0.01\n"
           "Bias_Node 10\nBias_Neg 10\nMaxPerInstCnt 20\nMaxViewInstCnt 200\nMax_CCCP_Iter 1\nMax_SMO_Iter 1\n"
           "Max_KKT_Iter 100\nNegPicCnt_Start 2\nNegPicCnt_Ratio 1\nOverlap_Root 0.7\nOverlap_NMS 0.5\n";
}

// The data set, a hand-made model (threshold -0.5: detections on noise) and
// Config.txt with relative paths, in `dir`.
void writeInputs(const fs::path& dir) {
    writeDataSet(dir / "data");
    writeSmallModel(dir / "Model.txt");
    writeFile(dir / "Config.txt", configText());
}

// Shard folder name: four digits.
std::string taskFolderName(int k) {
    // Pads to at least four digits, so 7 gives 0007; 16 bytes hold the digits, sign and end mark
    // of a 32-bit int.
    char name[16];
    std::snprintf(name, sizeof name, "%04d", k);
    return name;
}

// Gives the exit status of the command, or -1 when the shell could not be started or was ended by
// a signal. The command is passed on as it is, so callers must quote paths themselves.
int shell(const std::string& command) {
    const int raw = std::system(command.c_str());
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Runs one array task of a job script by hand, as Slurm would run it.
int runTask(const fs::path& run, const std::string& script, int task) {
    // The shell opens the log before bash starts, so the run's logs folder must already exist.
    // Appending keeps the output of earlier tasks for the failure messages.
    return shell("SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " bash " + quote((run / script).string()) + " >>" +
                 quote((run / "logs" / "by-hand.out").string()) + " 2>&1");
}

// One `partdet 1` over the whole test list in `dir`: the reference results.
std::string singleRun(const fs::path& dir) {
    // The results land in `dir` itself, not in a run folder, so they cannot collide with the
    // merged file of a later cluster run.
    EXPECT_EQ(shell("cd " + quote(dir.string()) + " && " + quote(PARTDET_BINARY) + " 1 >/dev/null"), 0);
    return readFile(dir / kResults);
}

RunResult cluster(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return runTool("partdet-cluster", args, cwd);
}

// A detection run of `shards` shards whose tasks all ran by hand.
fs::path finishedRun(const fs::path& inputs, const std::string& name, int shards) {
    // With --dry-run the tool prepares the run folder and its job scripts but leaves the tasks to
    // the loop below. The checks are EXPECT and not ASSERT because a fatal gtest check cannot be
    // used in a function that returns a value.
    const fs::path run = inputs / name;
    RunResult r = cluster({"detect", (inputs / "Config.txt").string(), "--shards", std::to_string(shards), "--run-dir",
                           run.string(), "--partdet", PARTDET_BINARY, "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < shards; ++k) EXPECT_EQ(runTask(run, "detect.sbatch", k), 0) << name << " task " << k;
    return run;
}

TEST(ClusterDetect, ShardsRunByHandMergeToTheSingleRunByteForByte) {
    TempDir tmp("cluster-merge");
    writeInputs(tmp.path());
    const std::string single = singleRun(tmp.path());
    ASSERT_FALSE(single.empty()) << "the model finds nothing: the comparison would be empty";
    // One shard is the trivial merge, 4 gives slices of unequal length (1, 2, 1, 2), and 6 gives
    // one picture to each shard.
    for (int shards : {1, 4, 6}) {
        const fs::path run = finishedRun(tmp.path(), "run" + std::to_string(shards), shards);
        RunResult m = cluster({"merge", run.string()});
        ASSERT_EQ(m.status, 0) << m.err;
        // Compares bytes, not parsed detections, so order, number format and line ends must also
        // survive splitting and merging.
        EXPECT_EQ(readFile(run / kResults), single) << shards << " shards";
        int nonEmpty = 0;
        // Counts the shards with at least one detection. Without this check, a run whose
        // detections all fell into one shard would pass without showing that results are joined.
        for (int k = 0; k < shards; ++k) nonEmpty += !readFile(run / "shards" / taskFolderName(k) / kResults).empty();
        EXPECT_GE(nonEmpty, std::min(shards, 2)) << "the merge must join the results of several shards";
    }
}

// Shard sizes by list length and shard count, and what the shard's
// Config.txt holds.
TEST(ClusterDetect, ShardListsAreContiguousSlicesInListOrder) {
    struct Case {
        int pictures, shards;
        std::vector<size_t> sizes;
    };
    // The expected sizes follow from cutting at k * pictures / shards, rounded down: 10 pictures
    // in 4 shards are cut at 0, 2, 5, 7 and 10, which gives 2, 3, 2, 3.
    const Case cases[] = {{10, 4, {2, 3, 2, 3}}, {6, 6, {1, 1, 1, 1, 1, 1}}, {7, 3, {2, 2, 3}}, {5, 1, {5}},
                          {3, 2, {1, 2}}};
    TempDir tmp("cluster-split");
    writeInputs(tmp.path());
    for (const Case& c : cases) {
        std::string list = std::to_string(c.pictures) + "\n";
        for (int i = 0; i < c.pictures; ++i) list += "pic " + std::to_string(i) + "\n";  // blanks are kept
        const std::string name = std::to_string(c.pictures) + "-" + std::to_string(c.shards);
        writeFile(tmp / (name + ".txt"), list);
        // The appended pair replaces the test list already named in configText, so each case
        // splits its own list.
        writeFile(tmp / (name + ".cfg"), configText() + "strTestSetFileName " + name + ".txt\n");
        RunResult r = cluster({"detect", tmp.file(name + ".cfg"), "--shards", std::to_string(c.shards), "--run-dir",
                               tmp.file("run" + name), "--partdet", PARTDET_BINARY, "--dry-run"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        // Counts on across the shards, so a picture that is skipped, repeated or out of order
        // fails the comparison at the first wrong id.
        int next = 0;
        for (int k = 0; k < c.shards; ++k) {
            partdet::ImageList ids;
            ASSERT_TRUE(partdet::readImageList((tmp / ("run" + name) / "shards" / taskFolderName(k) / "list.txt").string(), ids));
            ASSERT_EQ(ids.size(), c.sizes[static_cast<size_t>(k)]) << name << " shard " << k;
            for (const std::string& id : ids) EXPECT_EQ(id, "pic " + std::to_string(next++)) << name;
        }
        EXPECT_EQ(next, c.pictures) << name;
    }
    // The shard's Config.txt: the user's values with absolute paths and its
    // own list; the last of two pairs wins, an unknown key stays.
    writeFile(tmp / "extra.cfg", configText() + "MaxV 3\nMyNote x\n");
    RunResult r = cluster({"detect", tmp.file("extra.cfg"), "--shards", "2", "--run-dir", tmp.file("runextra"),
                           "--partdet", PARTDET_BINARY, "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = tmp.str();
    // Built by editing the input text, which also fixes the layout: paths become absolute in
    // place, MaxV keeps its first position with the later value 3, and the unknown MyNote line
    // stays at the end.
    std::string expected = configText();
    expected = std::regex_replace(expected, std::regex("strDataPathName data"), "strDataPathName " + d + "/data");
    expected = std::regex_replace(expected, std::regex("Model.txt"), d + "/Model.txt");
    expected = std::regex_replace(expected, std::regex("data/train.txt"), d + "/data/train.txt");
    // The test list is the one path that does not point back to the user's file: it names the list
    // of shard 0001, the shard compared below.
    expected = std::regex_replace(expected, std::regex("data/test.txt"), d + "/runextra/shards/0001/list.txt");
    expected = std::regex_replace(expected, std::regex("MaxV 1"), "MaxV 3") + "MyNote x\n";
    EXPECT_EQ(readFile(tmp / "runextra" / "shards" / "0001" / "Config.txt"), expected);
}

// A shard made unusable after its task ended: the merge names it and writes
// nothing; status marks it; resume would submit it again.
struct Damage {
    // Used as the name of the test case, so it must consist of characters that gtest accepts
    // there.
    const char* name;
    // Changes the finished shard in place; it also gets the run folder so that a case can borrow
    // files from another shard.
    std::function<void(const fs::path& shard, const fs::path& run)> apply;
    const char* message;
};

// Rewrites the completion record of task 1 with the present size of the results file. Cases that
// change the length call this so that the byte count agrees and the merge gets as far as the check
// they are meant for.
void setRecordBytes(const fs::path& shard) {
    writeFile(shard / "detect.done",
              "task 1\nresults " + std::string(kResults) + "\nbytes " + std::to_string(readFile(shard / kResults).size()) + "\n");
}

class ClusterMergeRefusal : public ::testing::TestWithParam<Damage> {};

// Runs the four shards to completion, damages shard 1 and then asks merge, status and resume about
// the same folder. The three commands must agree that this shard alone is unusable.
TEST_P(ClusterMergeRefusal, NamesTheShardAndWritesNothing) {
    TempDir tmp("cluster-refuse");
    writeInputs(tmp.path());
    const fs::path run = finishedRun(tmp.path(), "run", 4);  // shard 1 holds b0 and n0
    const fs::path shard = run / "shards" / "0001";
    const std::string results = readFile(shard / kResults);
    // The leading line end makes sure that n0 has detections and that other lines, those of b0,
    // stand before it. swapFirstTwoPictures needs both.
    ASSERT_NE(results.find("\nn0 "), std::string::npos) << "shard 1 needs detections on both pictures:\n" << results;
    GetParam().apply(shard, run);

    RunResult m = cluster({"merge", run.string()});
    ASSERT_TRUE(m.exited);
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("shard 0001 (" + shard.string() + "): "), std::string::npos) << m.err;
    EXPECT_NE(m.err.find(GetParam().message), std::string::npos) << m.err;
    // The message must not blame an intact neighbour.
    EXPECT_EQ(m.err.find("shard 0000"), std::string::npos) << m.err;
    EXPECT_FALSE(fs::exists(run / kResults));
    // A refused merge must leave neither the final file nor its temporary one, so that nobody
    // takes a partial result for a complete one.
    EXPECT_FALSE(fs::exists(run / (std::string(kResults) + ".merging")));

    RunResult s = cluster({"status", run.string()});
    EXPECT_EQ(s.status, 0) << s.err;
    // The other three shards still count as done, so damage to one shard does not spread to the
    // rest.
    EXPECT_NE(s.out.find("3 done"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("shard 0001 (task 1): detect "), std::string::npos) << s.out;
    // The dry run only reports what would be submitted: one task, not the whole array.
    RunResult again = cluster({"resume", run.string(), "--dry-run"});
    EXPECT_NE(again.out.find("tasks to submit again: 1\n"), std::string::npos) << again.out << again.err;
}

std::string swapFirstTwoPictures(const std::string& text) {
    // The + 1 steps over the line end, so the second part starts exactly at the first n0 line and
    // both parts keep whole lines. If n0 were absent, npos + 1 would wrap to 0 and the text would
    // come back unchanged.
    const size_t split = text.find("\nn0 ") + 1;
    return text.substr(split) + text.substr(0, split);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterMergeRefusal,
    ::testing::Values(
        Damage{"RecordRemoved", [](const fs::path& s, const fs::path&) { fs::remove(s / "detect.done"); },
               "no completion record detect.done (started, not finished)"},
        Damage{"NeverStarted",
               [](const fs::path& s, const fs::path&) {
                   fs::remove(s / "detect.done");
                   // The started marker is what separates this case from the one above: without it
                   // the shard counts as never started, with it as started but not finished.
                   fs::remove(s / "detect.started");
               },
               "(never started)"},
        Damage{"PartdetFailed",
               [](const fs::path& s, const fs::path&) {
                   fs::remove(s / "detect.done");
                   // The completion record is removed first, so the folder looks like that of a
                   // task whose partdet ended with status 3; the message has to repeat that
                   // number.
                   writeFile(s / "detect.failed", "exit 3\n");
               },
               "partdet failed, exit status 3"},
        Damage{"ResultsRemoved", [](const fs::path& s, const fs::path&) { fs::remove(s / kResults); },
               "results file comp3_det_test_car.txt is missing"},
        Damage{"ResultsCutShort",
               [](const fs::path& s, const fs::path&) {
                   const std::string text = readFile(s / kResults);
                   // The record is deliberately left alone: it still holds the old byte count, 10
                   // more than the file now has.
                   writeFile(s / kResults, text.substr(0, text.size() - 10));
               },
               "the completion record says"},
        Damage{"ResultsOfAnotherShard",
               [](const fs::path& s, const fs::path& run) {
                   // Shard 3 holds b1 and n1, neither of which is in the list of shard 1. The byte
                   // count is then renewed, so the foreign ids are what gives the file away.
                   fs::copy_file(run / "shards" / "0003" / kResults, s / kResults, fs::copy_options::overwrite_existing);
                   setRecordBytes(s);
               },
               "is not in the shard's list (a foreign results file)"},
        Damage{"PicturesOutOfListOrder",
               [](const fs::path& s, const fs::path&) { writeFile(s / kResults, swapFirstTwoPictures(readFile(s / kResults))); },
               "picture 'b0' comes out of list order"},
        Damage{"NotADetectionLine",
               [](const fs::path& s, const fs::path&) {
                   std::string text = readFile(s / kResults);
                   text[text.find('\n') - 1] = 'x';
                   writeFile(s / kResults, text);
               },
               "line 1: not a detection line"},
        Damage{"LastLineWithoutItsEnd",
               [](const fs::path& s, const fs::path&) {
                   std::string text = readFile(s / kResults);
                   // Drops just the final line end and renews the byte count, leaving a file of
                   // the recorded size whose last line is unfinished.
                   writeFile(s / kResults, text.substr(0, text.size() - 1));
                   setRecordBytes(s);
               },
               "does not end with a line end"},
        Damage{"RecordOfAnotherTask",
               [](const fs::path& s, const fs::path& run) {
                   // The copied record is valid in itself but was written by task 2, so the merge
                   // has to compare the task number and not just look for the file.
                   fs::copy_file(run / "shards" / "0002" / "detect.done", s / "detect.done",
                                 fs::copy_options::overwrite_existing);
               },
               "belongs to another task"},
        Damage{"ListChanged", [](const fs::path& s, const fs::path&) { writeFile(s / "list.txt", "1\nb0\n"); },
               "its list holds 1 pictures, the run gave it 2"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A task whose partdet fails records its exit status and no completion;
// running the task again once the fault is gone repairs the merge.
TEST(ClusterDetect, AFailedTaskIsRecordedAndRunningItAgainRepairsTheMerge) {
    TempDir tmp("cluster-fail");
    writeInputs(tmp.path());
    const std::string single = singleRun(tmp.path());
    // Three shards of two pictures each, tasks 0 to 2. All finish once, so the failure below hits
    // a shard that already has a completion record.
    const fs::path run = finishedRun(tmp.path(), "run", 3);
    const std::string model = readFile(tmp / "Model.txt");
    // Half a model file makes partdet fail. The shard's Config.txt points to this same file, so no
    // change inside the run folder is needed.
    writeFile(tmp / "Model.txt", model.substr(0, model.size() / 2));
    EXPECT_EQ(runTask(run, "detect.sbatch", 2), 1);
    const fs::path shard = run / "shards" / "0002";
    // The record of the earlier, successful run must be gone; otherwise the merge would accept
    // results that the failed run may have touched.
    EXPECT_FALSE(fs::exists(shard / "detect.done"));
    EXPECT_EQ(readFile(shard / "detect.failed"), "exit 1\n");
    RunResult s = cluster({"status", run.string()});
    EXPECT_NE(s.out.find("2 done, 1 failed\n  shard 0002 (task 2): detect failed (exit status 1); log " +
                         (run / "logs" / "detect-2.out").string()),
              std::string::npos)
        << s.out;
    // Here any failure status will do; the exact merge messages are covered by the damage cases.
    EXPECT_NE(cluster({"merge", run.string()}).status, 0);

    // Putting the full model back removes the fault. The next run of the task must clear the
    // failure record and write a new completion record, after which the merge equals the single
    // run again.
    writeFile(tmp / "Model.txt", model);
    EXPECT_EQ(runTask(run, "detect.sbatch", 2), 0);
    EXPECT_FALSE(fs::exists(shard / "detect.failed"));
    RunResult m = cluster({"merge", run.string()});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(readFile(run / kResults), single);
    // The run has tasks 0 to 2, so 3 is the first number out of range.
    EXPECT_EQ(runTask(run, "detect.sbatch", 3), 1) << "task numbers beyond the shards are refused";
}

// Invocations refused before anything is written (status 2, a message naming
// the option, key or folder).
struct BadCall {
    const char* name;
    std::vector<std::string> args;  // "@x" is x inside the temporary folder
    const char* message;
};

class ClusterRefusals : public ::testing::TestWithParam<BadCall> {};

// Calls the tool inside the temporary folder with one bad argument or input. Since the refusal
// must come before any writing, the test looks for run folders as well as for the message.
TEST_P(ClusterRefusals, ExitWithStatusTwoAndWriteNothing) {
    TempDir tmp("cluster-bad");
    writeInputs(tmp.path());
    // Three variants of the good configuration, each with a single fault: a model that does not
    // exist, an interval of 0, and a data folder that does not exist, set by an appended pair.
    writeFile(tmp / "no-model.cfg", configText("none.txt"));
    writeFile(tmp / "interval.cfg", configText("Model.txt", "0"));
    writeFile(tmp / "no-data.cfg", configText() + "strDataPathName none\n");
    // An existing but empty folder serves two cases: it cannot become a new run folder, and it is
    // not a finished one to merge.
    fs::create_directories(tmp / "taken");
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // Expands the marker to an absolute path: @taken becomes the taken folder inside the
        // temporary one. Other arguments pass unchanged.
        if (!a.empty() && a[0] == '@') a = tmp.file(a.substr(1));
        args.push_back(a);
    }
    // Added to every case, so a call that is accepted by mistake still does not submit jobs.
    args.insert(args.end(), {"--partdet", PARTDET_BINARY, "--dry-run"});
    RunResult r = cluster(args, tmp.path());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "run"));
    // The detection cases mostly give no --run-dir, so a run folder made under its default name
    // would show up here.
    EXPECT_FALSE(fs::exists(tmp / "cluster-detect-car"));
}

// The limits are tried closely: 0 shards is one below the smallest count and 7 is one above the
// six pictures of the list. Messages are matched in part, since some hold the temporary path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterRefusals,
    ::testing::Values(
        BadCall{"NoShardCount", {"detect", "@Config.txt"}, "--shards N is needed"},
        BadCall{"ZeroShards", {"detect", "@Config.txt", "--shards", "0"}, "--shards 0: needs a value >= 1"},
        BadCall{"MoreShardsThanPictures", {"detect", "@Config.txt", "--shards", "7"}, "holds only 6 pictures"},
        BadCall{"MissingConfig", {"detect", "@none.cfg", "--shards", "2"}, "none.cfg' not found"},
        BadCall{"MissingModel", {"detect", "@no-model.cfg", "--shards", "2"}, "strModelFileName = none.txt: model file not found"},
        BadCall{"MissingDataFolder", {"detect", "@no-data.cfg", "--shards", "2"}, "strDataPathName = none: folder not found"},
        BadCall{"ConfigDetectionCannotRun", {"detect", "@interval.cfg", "--shards", "2"}, "Interval_Test = 0"},
        BadCall{"RunFolderExists", {"detect", "@Config.txt", "--shards", "2", "--run-dir", "@taken"}, "already exists"},
        BadCall{"RunFolderWithBlank", {"detect", "@Config.txt", "--shards", "2", "--run-dir", "@run x"}, "white space"},
        BadCall{"PartitionWithBlank", {"detect", "@Config.txt", "--shards", "2", "--partition", "a b"}, "--partition 'a b'"},
        BadCall{"ZeroCores", {"detect", "@Config.txt", "--shards", "2", "--cpus-per-task", "0"}, "--cpus-per-task 0"},
        BadCall{"UpperCaseClass", {"train", "@Config.txt", "--classes", "car,Bus"}, "class 'Bus': use lower-case"},
        BadCall{"ClassTwice", {"train", "@Config.txt", "--classes", "car,bus,car"}, "class 'car' is given twice"},
        BadCall{"NotARunFolder", {"merge", "@taken"}, "is not a run folder"},
        BadCall{"UnknownCommand", {"shard", "@Config.txt"}, "unknown command 'shard'"}),
    [](const ::testing::TestParamInfo<BadCall>& info) { return std::string(info.param.name); });

// A cluster whose arrays hold at most 4 tasks (as its scontrol reports)
// refuses a run of 5 shards before writing anything.
TEST(ClusterDetect, ArraysLargerThanTheClusterAllowsAreRefused) {
    TempDir tmp("cluster-arraysize");
    writeInputs(tmp.path());
    writeFile(tmp / "bin" / "scontrol", "#!/bin/sh\necho 'MaxArraySize            = 4'\n");
    fs::permissions(tmp / "bin" / "scontrol", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The folder goes in front of the old PATH, so this scontrol is found before a real one, while
    // the other programs are still found behind it.
    setenv("PATH", (tmp.str() + "/bin:" + path).c_str(), 1);
    RunResult five = cluster({"detect", tmp.file("Config.txt"), "--shards", "5", "--run-dir", tmp.file("run5"),
                              "--partdet", PARTDET_BINARY, "--dry-run"});
    RunResult four = cluster({"detect", tmp.file("Config.txt"), "--shards", "4", "--run-dir", tmp.file("run4"),
                              "--partdet", PARTDET_BINARY, "--dry-run"});
    // Put back before the checks, so that later tests in the same process do not see the altered
    // search path.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(five.status, 2);
    // MaxArraySize is one more than the highest task number: with 4 the tasks go from 0 to 3, so 5
    // shards would need the refused task 4.
    EXPECT_NE(five.err.find("--shards 5: this cluster's MaxArraySize is 4 (array tasks 0 to 3)"), std::string::npos)
        << five.err;
    EXPECT_FALSE(fs::exists(tmp / "run5"));
    // Four shards use exactly tasks 0 to 3, which shows that the limit itself is still accepted.
    EXPECT_EQ(four.status, 0) << four.err;
}

// The training run, its tasks run by hand: each class trains and detects in
// its own folder; the evaluation waits for every class and then prints each
// AP and the mean.
TEST(ClusterTrain, ClassesTrainDetectAndAreEvaluatedTogether) {
    TempDir tmp("cluster-train");
    writeInputs(tmp.path());
    const fs::path run = tmp / "run";
    RunResult r = cluster({"train", tmp.file("Config.txt"), "--classes", "car,bus", "--run-dir", run.string(),
                           "--cpus-per-task", "2", "--partdet", PARTDET_BINARY, "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string config = readFile(run / "classes" / "bus" / "Config.txt");
    // The class name and the model file are replaced per class, so the two trainings do not write
    // to the same model.
    EXPECT_NE(config.find("strClassName bus\nstrModelFileName Model_bus.txt\n"), std::string::npos) << config;
    const std::string submit = readFile(run / "submit.sh");
    // With aftercorr a detection task waits for the training task of the same number, so a class
    // can detect while others still train. With afterok the evaluation waits until both arrays
    // have succeeded.
    EXPECT_NE(submit.find("--dependency=aftercorr:\"$train\""), std::string::npos) << submit;
    EXPECT_NE(submit.find("--dependency=afterok:\"$train\":\"$detect\""), std::string::npos) << submit;
    EXPECT_NE(readFile(run / "train.sbatch").find("#SBATCH --cpus-per-task=2\n"), std::string::npos);

    // Task numbers follow the order of --classes: task 0 is car and task 1 is bus.
    for (int k = 0; k < 2; ++k) ASSERT_EQ(runTask(run, "train.sbatch", k), 0) << readFile(run / "logs" / "by-hand.out");
    EXPECT_TRUE(fs::exists(run / "classes" / "car" / "Model_car.txt"));
    // Runs detection for car alone, so that evaluate and status meet a run that is half done.
    ASSERT_EQ(runTask(run, "detect.sbatch", 0), 0);
    RunResult early = cluster({"evaluate", run.string()});
    // An evaluation over one of two classes would give a misleading mean, so it has to stop and
    // name the class that is missing.
    EXPECT_EQ(early.status, 1);
    EXPECT_NE(early.err.find("class bus: no completion record detect.done (never started)"), std::string::npos)
        << early.err;
    RunResult s = cluster({"status", run.string()});
    EXPECT_NE(s.out.find("1 done, 1 not started\n  class bus (task 1): detect not started"), std::string::npos) << s.out;

    ASSERT_EQ(runTask(run, "detect.sbatch", 1), 0);
    RunResult e = cluster({"evaluate", run.string()});
    ASSERT_EQ(e.status, 0) << e.err;
    // The saved file and the printed table must be the same text.
    EXPECT_EQ(readFile(run / "evaluation.txt"), e.out);
    std::smatch m;
    // Groups 1 and 2 are the two values of car, 3 and 4 those of bus, 5 and 6 their means; the
    // lines must stand in the order of --classes.
    ASSERT_TRUE(std::regex_search(e.out, m,
                                  std::regex("\ncar +([0-9.]+) +([0-9.]+) +[0-9]+\nbus +([0-9.]+) +([0-9.]+) +[0-9]+\n"
                                             "mean +([0-9.]+) +([0-9.]+)  \\(2 classes, IoU 0.5\\)\n")))
        << e.out;
    // Recomputes the means from the printed values, so the tolerance has to cover the rounding of
    // the printed digits: 0.5 and 0.25 must give 0.375 within 0.0001.
    EXPECT_NEAR(std::stod(m[5]), (std::stod(m[1]) + std::stod(m[3])) / 2, 1e-4);
    EXPECT_NEAR(std::stod(m[6]), (std::stod(m[2]) + std::stod(m[4])) / 2, 1e-4);

    // A trained class is not trained again when its task runs once more.
    const auto stamp = fs::last_write_time(run / "classes" / "car" / "Model_car.txt");
    // Running the task again must succeed and leave the model file's write time as it was, which
    // shows that the file was not rewritten.
    ASSERT_EQ(runTask(run, "train.sbatch", 0), 0);
    EXPECT_EQ(fs::last_write_time(run / "classes" / "car" / "Model_car.txt"), stamp);
}

}  // namespace
