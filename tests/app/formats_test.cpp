// The console lines and files of both run modes, end to end on a tiny
// data set of generated pictures: the phase lines in their order, the
// progress lines that overwrite each other, the sample lists and box files,
// the per-image line of detection and the results file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "model/ModelFile.h"
#include "model/PartModel.h"
#include "tests/support/Files.h"
#include "TinyDataSet.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using partdet::testing::Outcome;
using partdet::testing::readFile;
using partdet::testing::runPartdet;
using partdet::testing::writeDataSet;
using partdet::testing::writeFile;

// What a terminal shows of each line: the text after its last carriage return.
std::vector<std::string> shownLines(const std::string& console) {
    std::vector<std::string> lines;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.substr(line.find_last_of('\r') + 1));
    return lines;
}

TEST(RunTexts, TrainingThenDetectionOnATinyDataSet) {
    const partdet::testing::TempDir dir("runtexts");
    writeDataSet(dir.path());

    const Outcome train = runPartdet(dir.path(), "0");
    ASSERT_EQ(train.status, 0) << train.out << train.err;

    // Progress of the generation (item, total: 6 characters each) and of the
    // two sample readings (4 characters each), then the phase lines.
    const std::string readSamples = "   0/   4\r   1/   4\r   2/   4\r   3/   4\r   0/   2\r   1/   2\r";
    const std::string start = "     0/     4\r     1/     4\r     2/     4\r     3/     4\r"
                              "Generate Data Set --- FINISHED\n" +
                              readSamples + "Read Cropped Data --- Finished!\n" +
                              "Init Model (Root) --- Done \n"
                              "Init Model (Part) --- Done \n" +
                              readSamples + "Read LSVM Data --- Finished\n";
    EXPECT_EQ(train.out.substr(0, start.size()), start);

    const std::vector<std::string> lines = shownLines(train.out);
    ASSERT_GE(lines.size(), 6u);
    // The relabelling of the four samples, then its summary.
    EXPECT_NE(train.out.find("   1/   4\r   2/   4\r   3/   4\r   4/   4\rPosCnt: 4\nTimeCost: "), std::string::npos)
        << train.out;
    EXPECT_EQ(lines.back(), std::string(55, '*'));
    EXPECT_NE(train.out.find(std::string(72, '*') + "\nIter:   1\nTime - All   : "), std::string::npos);

    EXPECT_EQ(readFile(dir / "PosSet.txt"), "4\nPosSet/000000\nPosSet/000001\nPosSet/000002\nPosSet/000003\n");
    EXPECT_EQ(readFile(dir / "NegSet.txt"), "2\nneg0\nneg1\n");
    for (const char* sample : {"000000", "000001", "000002", "000003"})
        EXPECT_EQ(readFile(dir / "PosSet" / (std::string(sample) + ".txt")), "     0   100     0    40") << sample;
    for (const char* file : {"PASCAL_Root_Init.txt", "PASCAL_Part_Init.txt", "Model.txt", "Log_Train.txt",
                             "Time_Train.txt", "DetModel/CCCP-0001.txt"})
        EXPECT_TRUE(fs::exists(dir / file)) << file;
    const std::string log = readFile(dir / "Log_Train.txt");
    // Positives found, then one count per component (6 characters each).
    EXPECT_TRUE(std::regex_search(log, std::regex("^PosCnt:      4\nViews : (?= *[0-9]+ +[0-9]+\n)[ 0-9]{12}\n"
                                                  "TimeCost: (?= *[0-9]+\\.[0-9]{3}\n)[ 0-9.]{12}\n")))
        << log;

    const Outcome detect = runPartdet(dir.path(), "1");
    ASSERT_EQ(detect.status, 0) << detect.out << detect.err;
    const std::string seconds = " - (?= *[0-9]+\\.[0-9](?![0-9]))[ 0-9.]{6}";
    std::string oneImage;
    for (int w = 0; w < 5; ++w) oneImage += seconds;
    EXPECT_TRUE(std::regex_match(detect.out, std::regex("Image      1" + oneImage + "\nImage      2" + oneImage + "\n")))
        << detect.out;
    const std::string results = readFile(dir / "comp3_det_test_car.txt");
    EXPECT_TRUE(std::regex_match(results, std::regex("((pos1|neg1) -?[0-9]+\\.[0-9]{6} [0-9]+ [0-9]+ [0-9]+ [0-9]+\n)*")))
        << results;
    EXPECT_EQ(results.rfind("pos1 ", 0), 0u) << results;
}

// A log file on a full disk (here the log's name is a link to /dev/full,
// where every write fails with "no space left"): the training goes on,
// warns naming the file, writes the model and then exits with status 1.
TEST(RunTexts, LogThatCannotBeWrittenIsWarnedAboutAndFailsTheRunAfterTheModel) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char* log : {"Log_Train.txt", "Time_Train.txt"}) {
        SCOPED_TRACE(log);
        const partdet::testing::TempDir dir("runlogs");
        writeDataSet(dir.path());
        fs::create_symlink("/dev/full", dir / log);

        const Outcome train = runPartdet(dir.path(), "0");
        EXPECT_EQ(train.status, 1) << train.err;
        EXPECT_NE(train.err.find("partdet: warning: cannot write the log file \"" + std::string(log) + "\""),
                  std::string::npos)
            << train.err;
        EXPECT_NE(train.err.find("partdet: the model \"Model.txt\" is written, but \"" + std::string(log) +
                                 "\" is incomplete\n"),
                  std::string::npos)
            << train.err;
        EXPECT_TRUE(fs::exists(dir / "Model.txt"));
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

// A training whose first relabelling places no positive stops there with
// exit status 1 and one line naming the cause; it leaves the initial models
// but no iteration model and no model file, which would detect nothing.
TEST(RunTexts, TrainingThatPlacesNoPositiveFailsNamingTheCause) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* cause;
    };
    const Case cases[] = {
        {"roots larger than the boxes", "MaxDetectSize 3900\nMinDetectSize 1000\n",
         "MaxDetectSize 6000\nMinDetectSize 5000\n",
         "is larger than every positive box (the largest is 100 x 40 pixels, area 4000); lower MaxDetectSize or use "
         "larger crops"},
        {"Overlap_Root too high", "Overlap_Root 0.7\n", "Overlap_Root 0.999\n",
         "gives no placement overlapping a positive box by Overlap_Root 0.999 (the largest box is 100 x 40 pixels); "
         "lower Overlap_Root or MaxDetectSize, or use larger crops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const partdet::testing::TempDir dir("noplacement");
        writeDataSet(dir.path());
        std::string config = readFile(dir / "Config.txt");
        ASSERT_NE(config.find(c.from), std::string::npos);
        config.replace(config.find(c.from), std::string(c.from).size(), c.to);
        writeFile(dir / "Config.txt", config);

        const Outcome train = runPartdet(dir.path(), "0");
        EXPECT_EQ(train.status, 1);
        EXPECT_EQ(train.err.rfind("partdet: no positive sample was placed in the first iteration: the root filter of ",
                                  0),
                  0u)
            << train.err;
        EXPECT_NE(train.err.find(std::string(c.cause) + "; nothing is trained and no model file is written\n"),
                  std::string::npos)
            << train.err;
        EXPECT_EQ(std::count(train.err.begin(), train.err.end(), '\n'), 1) << train.err;
        EXPECT_NE(train.out.find("PosCnt: 0\n"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "PASCAL_Part_Init.txt"));
        EXPECT_FALSE(fs::exists(dir / "Model.txt"));
        EXPECT_TRUE(fs::is_empty(dir / "DetModel"));
        EXPECT_FALSE(fs::exists(dir / "partdet.lock"));
    }
}

}  // namespace

// Crossed size limits are no fault: the training runs, says so once on
// stderr, and sizes the root for MinDetectSize (3900 square pixels give the
// 100 x 40 boxes a 12 x 5 cell root; MaxDetectSize 3000 alone would give 11 x 4).
TEST(RunTexts, CrossedDetectSizesTrainWithMinDetectSizeAndWarn) {
    const partdet::testing::TempDir dir("crossed");
    writeDataSet(dir.path());
    std::string config = readFile(dir / "Config.txt");
    const std::string limits = "MaxDetectSize 3900\nMinDetectSize 1000\n";
    ASSERT_NE(config.find(limits), std::string::npos);
    config.replace(config.find(limits), limits.size(), "MaxDetectSize 3000\nMinDetectSize 3900\n");
    writeFile(dir / "Config.txt", config);

    const Outcome train = runPartdet(dir.path(), "0");
    EXPECT_EQ(train.status, 0);
    EXPECT_EQ(train.err,
              "partdet: warning: Config.txt: MinDetectSize = 3900 is above MaxDetectSize = 3000; every root filter "
              "is sized for an area of 3900 (MinDetectSize wins)\n");
    partdet::PartModel model;
    partdet::readModelFile(model, (dir / "PASCAL_Root_Init.txt").string(), 0.0f);
    ASSERT_EQ(model.nodes.size(), 2u);
    EXPECT_EQ(model.nodes[0].width, 12);
    EXPECT_EQ(model.nodes[0].height, 5);
}

// Training with Upsample_Octaves 1 records it in every model file it writes
// (a last line after the groups); a detection with the same setting runs
// silently, one without the key warns once, naming both values, and still
// writes its results.
namespace {

TEST(RunTexts, EnlargedOctaveIsRecordedInTheModelAndAnotherSettingWarns) {
    const partdet::testing::TempDir dir("upsample");
    writeDataSet(dir.path());
    const std::string plain = readFile(dir / "Config.txt");
    writeFile(dir / "Config.txt", plain + "Upsample_Octaves 1\n");
    const Outcome train = runPartdet(dir.path(), "0");
    ASSERT_EQ(train.status, 0) << train.out << train.err;
    const std::string record = "\nUpsample_Octaves       1\n";
    for (const char* file : {"PASCAL_Root_Init.txt", "PASCAL_Part_Init.txt", "DetModel/CCCP-0001.txt", "Model.txt"}) {
        const std::string text = readFile(dir / file);
        ASSERT_GE(text.size(), record.size()) << file;
        EXPECT_EQ(text.substr(text.size() - record.size()), record) << file;
    }

    const Outcome same = runPartdet(dir.path(), "1");
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.err, "");
    const std::string results = readFile(dir / "comp3_det_test_car.txt");

    writeFile(dir / "Config.txt", plain);
    const Outcome other = runPartdet(dir.path(), "1");
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err.rfind("partdet: warning: model file \"Model.txt\" was trained with Upsample_Octaves 1, but "
                              "Config.txt sets Upsample_Octaves 0: ",
                              0),
              0u)
        << other.err;
    EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1);
    EXPECT_TRUE(fs::exists(dir / "comp3_det_test_car.txt"));
    EXPECT_FALSE(results.empty());
}

}  // namespace
