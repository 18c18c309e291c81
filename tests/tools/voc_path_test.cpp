// The "Training on PASCAL VOC" commands of docs/voc.md, run as they stand on a
// 16-picture VOC folder cut from the shared VOC 2007 copy: import, per-class
// list, held-out split, training, detection, scoring and pictures; then its
// "Better boxes" commands (partdet-refine select, the commands it wrote and
// the scoring of both results files).

#include <fstream>
#include <sstream>

#include "ToolTestSupport.h"
#include "tests/support/Text.h"

using namespace toolstest;

namespace {

fs::path sourceDir() { return fs::path(PARTDET_TEST_DATA_DIR).parent_path().parent_path(); }

// The first ```sh block after the heading line in a Markdown page.
std::string markdownBlock(const fs::path& page, const std::string& heading) {
    std::ifstream in(page);
    std::string line, block;
    bool inSection = false, inBlock = false;
    while (std::getline(in, line)) {
        if (!inSection) {
            inSection = line == heading;
        } else if (!inBlock) {
            inBlock = line == "```sh";
        } else {
            if (line == "```") return block;
            block += line + "\n";
        }
    }
    return "";
}

struct Picture {
    std::string id;
    int label;  // VOC's car_trainval.txt: 1 cars, -1 none, 0 difficult cars only
};

}  // namespace

TEST(VocUserPath, DocumentedCommandsRunOnASubsetAndLeaveOutDifficultOnlyPictures) {
    const fs::path voc = sharedDataDir() / "voc2007";
    const fs::path classList = voc / "ImageSets" / "Main" / "car_trainval.txt";
    if (!fs::exists(classList)) GTEST_SKIP() << "shared VOC 2007 data not present";
    const std::string commands = markdownBlock(sourceDir() / "docs" / "voc.md", "# Training on PASCAL VOC");
    ASSERT_FALSE(commands.empty()) << "docs/voc.md heading or its sh block not found";
    EXPECT_EQ(markdownBlock(sourceDir() / "examples" / "voc2007-car" / "README.md", "# VOC 2007 car configuration"),
              commands)
        << "the example's README shows other commands";

    // 8 pictures with cars, 4 without, 4 with difficult cars only, ordered
    // so that every 4th (the held-out part) holds cars and both halves of
    // the training list (its odd and even lines, for partdet-refine select)
    // hold two.
    std::vector<std::string> byLabel[3];
    {
        std::ifstream in(classList);
        std::string id;
        int label;
        while (in >> id >> label) byLabel[label + 1].push_back(id);
    }
    ASSERT_GE(byLabel[2].size(), 8u);
    ASSERT_GE(byLabel[0].size(), 4u);
    ASSERT_GE(byLabel[1].size(), 4u);
    std::vector<Picture> subset;
    for (size_t k = 0; k < 4; ++k) {
        const Picture car{byLabel[2][2 * k], 1}, none{byLabel[0][k], -1};
        subset.push_back(k % 2 == 0 ? car : none);
        subset.push_back({byLabel[1][k], 0});
        subset.push_back(k % 2 == 0 ? none : car);
        subset.push_back({byLabel[2][2 * k + 1], 1});
    }

    // A project root whose ../shared/data/voc2007 is the subset and whose
    // build/ and examples/ are this build's.
    TempDir tmp("vocpath");
    const fs::path small = tmp / "shared" / "data" / "voc2007", project = tmp / "project";
    fs::create_directories(small / "Annotations");
    fs::create_directories(small / "JPEGImages");
    fs::create_directories(project);
    std::string setList, labels;
    for (const Picture& p : subset) {
        fs::copy_file(voc / "Annotations" / (p.id + ".xml"), small / "Annotations" / (p.id + ".xml"));
        fs::copy_file(voc / "JPEGImages" / (p.id + ".jpg"), small / "JPEGImages" / (p.id + ".jpg"));
        setList += p.id + "\n";
        labels += p.id + " " + std::to_string(p.label) + "\n";
    }
    writeFile(small / "ImageSets" / "Main" / "trainval.txt", setList);
    writeFile(small / "ImageSets" / "Main" / "car_trainval.txt", labels);
    fs::create_directory_symlink(fs::path(PARTDET_TOOLS_DIR).parent_path(), project / "build");
    fs::create_directory_symlink(sourceDir() / "examples", project / "examples");
    writeFile(project / "commands.sh", commands);

    const std::string cmd = "cd " + quote(project.string()) + " && PARTDET_THREADS=2 bash -e commands.sh >" +
                            quote((tmp / "out").string()) + " 2>&1";
    const int raw = std::system(cmd.c_str());
    const std::string out = readFile(tmp / "out");
    ASSERT_TRUE(raw != -1 && WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << commands << out;

    // The car list is the set without the label-0 pictures, and the
    // annotations agree: each left-out picture has cars, all difficult.
    std::string expected;
    int kept = 0;
    for (const Picture& p : subset) {
        partdet::Annotation a;
        ASSERT_TRUE(partdet::readAnnotation(a, (project / "voc-data" / "Annotations" / (p.id + ".txt")).string()));
        int cars = 0, difficult = 0;
        for (const auto& o : a.objects)
            if (o.className == "car") {
                ++cars;
                difficult += o.excludeFlag == 1;
            }
        EXPECT_EQ(p.label == 0, cars > 0 && difficult == cars) << p.id;
        if (p.label != 0) {
            expected += p.id + "\n";
            ++kept;
        }
    }
    EXPECT_EQ(readFile(project / "voc-data" / "car_trainval.txt"), std::to_string(kept) + "\n" + expected);
    EXPECT_NE(out.find("list car_trainval.txt: 12 pictures, trainval.txt without 4 whose only car objects are "
                       "difficult"),
              std::string::npos)
        << out;
    EXPECT_EQ(readFile(project / "voc-data" / "trainval.txt").substr(0, 3), "16\n");

    // Held out: the four pictures at positions 4, 8, 12, 16; trained on the other eight car-list pictures.
    EXPECT_EQ(readFile(project / "voc-car" / "heldout.txt"), "4\n" + subset[3].id + "\n" + subset[7].id + "\n" +
                                                                  subset[11].id + "\n" + subset[15].id + "\n");
    EXPECT_EQ(readFile(project / "voc-car" / "train.txt").substr(0, 2), "8\n");
    EXPECT_TRUE(fs::exists(project / "voc-car" / "Model_Final.txt"));
    EXPECT_TRUE(fs::exists(project / "voc-car" / "comp3_det_test_car.txt"));
    EXPECT_NE(out.find("objects scored"), std::string::npos) << out;
    EXPECT_NE(out.find("\nAP11 "), std::string::npos) << out;
    EXPECT_NE(out.find("wrote 4 pictures"), std::string::npos) << out;

    // Better boxes: the selection on the training list, then the commands
    // it wrote, run in the working folder as the page shows them.
    const std::string refine = markdownBlock(sourceDir() / "docs" / "voc.md", "## Better boxes");
    ASSERT_FALSE(refine.empty()) << "docs/voc.md: no sh block under \"## Better boxes\"";
    writeFile(project / "voc-car" / "refine.sh", refine);
    const std::string refineCmd = "cd " + quote((project / "voc-car").string()) + " && PARTDET_THREADS=2 bash -e refine.sh >" +
                                  quote((tmp / "refine-out").string()) + " 2>&1";
    const int refineRaw = std::system(refineCmd.c_str());
    const std::string refineOut = readFile(tmp / "refine-out");
    ASSERT_TRUE(refineRaw != -1 && WIFEXITED(refineRaw) && WEXITSTATUS(refineRaw) == 0) << refine << refineOut;
    EXPECT_NE(refineOut.find("<- chosen"), std::string::npos) << refineOut;
    EXPECT_TRUE(fs::exists(project / "voc-car" / "Model.boxmap.txt"));
    EXPECT_TRUE(fs::exists(project / "voc-car" / "refined.txt"));
    EXPECT_NE(refineOut.find("file 2: refined.txt"), std::string::npos) << refineOut;
}

// The person example is the car example with another class: its README shows
// the documented commands with every "car" of them (the class, its list, its
// results file and its folders) read as "person", so the commands the test
// above runs are the ones a person user copies.
TEST(VocUserPath, PersonExampleShowsTheDocumentedCommandsForItsClass) {
    const std::string commands = markdownBlock(sourceDir() / "docs" / "voc.md", "# Training on PASCAL VOC");
    ASSERT_NE(commands.find("--class car"), std::string::npos) << "docs/voc.md heading or its sh block not found";
    const std::string person = partdet::testing::replacedAll(commands, "car", "person");
    EXPECT_EQ(markdownBlock(sourceDir() / "examples" / "voc2007-person" / "README.md", "# VOC 2007 person configuration"),
              person)
        << "the person example's README shows other commands";
    EXPECT_TRUE(fs::exists(sourceDir() / "examples" / "voc2007-person" / "Config.txt"));
}
