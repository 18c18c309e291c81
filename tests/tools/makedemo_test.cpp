// partdet-makedemo: the synthetic data set and its configuration.

#include "ToolTestSupport.h"
#include "app/Config.h"

using namespace toolstest;

namespace {

// Arguments for a set of 3 + 2 = 5 training and 3 test pictures, the sizes the first test expects.
// The output folder comes first, so callers can append further options.
std::vector<std::string> smallSet(const fs::path& out, const std::string& seed) {
    return {out.string(), "--train-positives", "3", "--train-negatives", "2", "--test", "3", "--seed", seed};
}

}  // namespace

// Follows the generated lists to each annotation and picture and checks them against each other,
// then loads the written configuration as the program would.
TEST(MakeDemo, WritesListsPicturesAndAnnotationsThatAgree) {
    TempDir tmp("demo");
    fs::path out = tmp / "data";
    std::vector<std::string> args = smallSet(out, "7");
    // The --data-path value is written into the configuration as given, which is why the test list
    // is expected as data/test.txt and not under the temp folder.
    args.insert(args.end(), {"--config", (tmp / "Config.txt").string(), "--data-path", "data"});
    RunResult r = runTool("partdet-makedemo", args);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;

    partdet::ImageList train, test;
    ASSERT_TRUE(partdet::readImageList((out / "train.txt").string(), train));
    ASSERT_TRUE(partdet::readImageList((out / "test.txt").string(), test));
    EXPECT_EQ(train.size(), 5u);
    EXPECT_EQ(test.size(), 3u);

    int trainObjects = 0;
    // Goes through pointers to the lists, so that the address tells below whether an object counts
    // as a training object.
    for (const auto* list : {&train, &test})
        for (const std::string& id : *list) {
            partdet::Annotation a;
            ASSERT_TRUE(partdet::readAnnotation(a, partdet::annotationPathFor(out.string(), id))) << id;
            EXPECT_EQ(a.imageFile, id + ".jpg");
            partdet::Image picture;
            ASSERT_TRUE(partdet::decodeImageFile(partdet::imagePathFor(out.string(), id), picture)) << id;
            EXPECT_EQ(picture.width(), a.imageWidth) << id;
            EXPECT_EQ(picture.height(), a.imageHeight) << id;
            for (const auto& o : a.objects) {
                EXPECT_EQ(o.className, "house");
                ASSERT_EQ(o.points.size(), 2u);
                EXPECT_GE(o.points[0].first, 0);
                EXPECT_GE(o.points[0].second, 0);
                // Corners are 0-based and inclusive: in a picture 100 wide the largest allowed x
                // is 99.
                EXPECT_LT(o.points[1].first, a.imageWidth);
                EXPECT_LT(o.points[1].second, a.imageHeight);
                EXPECT_GT(o.points[1].first - o.points[0].first, 30);
            }
            if (list == &train) trainObjects += static_cast<int>(a.objects.size());
        }
    EXPECT_EQ(trainObjects, 3);  // one per positive picture, none in the negatives

    // The configuration sets every key a mode needs (optional keys stay
    // absent, giving the behaviour without them), with values training and
    // detection accept.
    partdet::ConfigFile config((tmp / "Config.txt").string());
    ASSERT_TRUE(config.load());
    std::size_t needed = 0;
    for (const partdet::ConfigKey& key : partdet::ConfigKeys) {
        // A key is optional when neither mode 0 nor mode 1 needs it and it is not marked
        // Unchecked. Unchecked keys therefore have to be in the file as well.
        const bool optional = !key.need(0).needed && !key.need(1).needed && key.need(0).kind != partdet::KeyNeed::Unchecked;
        EXPECT_EQ(config.entries().count(key.name), optional ? 0u : 1u) << key.name;
        needed += optional ? 0 : 1;
    }
    // Equal totals rule out entries that are not in the key table, which the loop alone would not
    // notice.
    EXPECT_EQ(config.entries().size(), needed);
    EXPECT_EQ(config.entries().at("strDataPathName"), "data");
    EXPECT_EQ(config.entries().at("strTestSetFileName"), "data/test.txt");
    partdet::RunParameters params;
    partdet::loadRunParameters((tmp / "Config.txt").string(), params);
    // An empty result means no complaints; both modes have to accept the same file.
    EXPECT_TRUE(partdet::checkRunParameters(params, 0).empty());
    EXPECT_TRUE(partdet::checkRunParameters(params, 1).empty());
}

// Runs one and two differ only in their output folder, so equal files also show that the folder
// name does not get into them.
TEST(MakeDemo, SameSeedGivesTheSameFilesAndAnotherSeedOthers) {
    TempDir tmp("demoseed");
    ASSERT_EQ(runTool("partdet-makedemo", smallSet(tmp / "one", "3")).status, 0);
    ASSERT_EQ(runTool("partdet-makedemo", smallSet(tmp / "two", "3")).status, 0);
    ASSERT_EQ(runTool("partdet-makedemo", smallSet(tmp / "three", "4")).status, 0);
    for (const char* file : {"Images/test-001.jpg", "Annotations/test-002.txt", "Images/train-neg-000.jpg"}) {
        EXPECT_EQ(readFile(tmp / "one" / file), readFile(tmp / "two" / file)) << file;
    }
    EXPECT_NE(readFile(tmp / "one" / "Images/test-001.jpg"), readFile(tmp / "three" / "Images/test-001.jpg"));
}

TEST(MakeDemo, RefusesAnExistingFolderAndBadCounts) {
    TempDir tmp("demobad");
    fs::create_directories(tmp / "data");
    RunResult exists = runTool("partdet-makedemo", smallSet(tmp / "data", "1"));
    EXPECT_TRUE(exists.exited);
    EXPECT_NE(exists.status, 0);
    EXPECT_NE(exists.err.find("already exists"), std::string::npos) << exists.err;

    // Zero positives must be refused before the output folder is created.
    RunResult counts = runTool("partdet-makedemo", {(tmp / "other").string(), "--train-positives", "0"});
    EXPECT_NE(counts.status, 0);
    EXPECT_FALSE(counts.err.empty());
    EXPECT_FALSE(fs::exists(tmp / "other"));
}
