// COCO JSON in partdet-import and partdet-eval: the box laws, the import of a
// hand-made file, the malformed files both tools refuse, and the round trip
// VOC layout -> COCO annotations and results -> the same average precision.

#include <sstream>

#include "tests/tools/ToolTestSupport.h"
#include "tools/coco/Coco.h"

using namespace toolstest;
using partdet::tools::CocoBox;

namespace {

TEST(CocoBoxes, AnnotationCornersFollowTheRoundingLaw) {
    struct Case {
        CocoBox box;
        int x1, y1, x2, y2;
    } cases[] = {
        {{0, 0, 10, 5}, 1, 1, 10, 5},          // the picture's first pixels
        {{1, 2, 8, 6}, 2, 3, 9, 8},             // VOC 2,3 .. 9,8
        {{0.4, 0.6, 10, 10}, 1, 2, 10, 11},     // edges rounded to the nearest pixel
        {{2.5, 2.5, 1, 1}, 4, 4, 4, 4},         // halves away from zero
        {{5, 5, 0.2, 0}, 6, 6, 6, 6},           // narrower than a pixel: one pixel
        {{-3, -1.5, 4, 2}, -2, -1, 1, 1},       // beyond the top-left edge
        {{99.49, 0, 0.02, 1}, 100, 1, 100, 1},  // both edges round to one column
    };
    for (const Case& c : cases) {
        int x1, y1, x2, y2;
        partdet::tools::cocoBoxToCorners(c.box, x1, y1, x2, y2);
        EXPECT_EQ(std::vector<int>({x1, y1, x2, y2}), std::vector<int>({c.x1, c.y1, c.x2, c.y2}))
            << "bbox [" << c.box.x << ", " << c.box.y << ", " << c.box.w << ", " << c.box.h << "]";
    }
}

TEST(CocoBoxes, ResultCornersGoOutAndBackUnchanged) {
    const double corners[][4] = {{1, 1, 10, 5}, {2, 3, 9, 8}, {12.5, 3.25, 40.75, 20.5}, {7, 7, 7, 7}, {-4, -2, 3, 1}};
    for (const auto& c : corners) {
        const CocoBox b = partdet::tools::cornersToCocoBox(c[0], c[1], c[2], c[3]);
        EXPECT_EQ(b.x, c[0] - 1);
        EXPECT_EQ(b.w, c[2] - c[0] + 1);
        double x1, y1, x2, y2;
        partdet::tools::cocoBoxToResultCorners(b, x1, y1, x2, y2);
        EXPECT_EQ(std::vector<double>({x1, y1, x2, y2}), std::vector<double>({c[0], c[1], c[2], c[3]}));
        // Whole-pixel corners also come back through the annotation law.
        if (c[0] == static_cast<int>(c[0]) && c[1] == static_cast<int>(c[1])) {
            int i1, j1, i2, j2;
            partdet::tools::cocoBoxToCorners(b, i1, j1, i2, j2);
            EXPECT_EQ(std::vector<double>({double(i1), double(j1), double(i2), double(j2)}),
                      std::vector<double>({c[0], c[1], c[2], c[3]}));
        }
    }
}

// Three pictures: a.jpg with a car and a crowd of cars, sub/b.png (found by
// its base name) with a person, c.jpg with a crowd of cars only.
const char* kHandMade = R"({
  "images": [
    {"id": 11, "file_name": "a.jpg", "width": 12, "height": 10},
    {"id": 12, "file_name": "sub/b.png", "width": 8, "height": 6},
    {"id": 13, "file_name": "c.jpg"}
  ],
  "categories": [{"id": 3, "name": "Car"}, {"id": 1, "name": "person"}],
  "annotations": [
    {"id": 1, "image_id": 11, "category_id": 3, "bbox": [1, 2, 8.4, 6], "iscrowd": 0},
    {"id": 2, "image_id": 11, "category_id": 3, "bbox": [0, 0, 4, 10], "iscrowd": 1},
    {"id": 3, "image_id": 12, "category_id": 1, "bbox": [0.5, 0, 3, 2.5]},
    {"id": 4, "image_id": 13, "category_id": 3, "bbox": [2, 2, 3, 3], "iscrowd": 1}
  ]
})";

fs::path makeHandMade(const fs::path& dir) {
    makePicture(dir / "images" / "a.jpg", 12, 10);
    makePicture(dir / "images" / "b.png", 8, 6);
    makePicture(dir / "images" / "c.jpg", 9, 7);
    writeFile(dir / "instances.json", kHandMade);
    return dir / "instances.json";
}

TEST(CocoImport, WritesTheLayoutListsAndIdentifiers) {
    TempDir tmp("coco-import");
    const fs::path json = makeHandMade(tmp.path()), out = tmp / "out";
    RunResult r = runTool("partdet-import", {"coco", json.string(), (tmp / "images").string(), out.string(),
                                             "--class", "car"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out / "Annotations" / "a.txt"),
              "a.jpg\n10 12 3\n2\n# object 1\ncar\n\n0 0\n2\n2 3 9 8\n# object 2\ncar\n\n0 1\n2\n1 1 4 10\n");
    EXPECT_EQ(readFile(out / "Annotations" / "b.txt"), "b.jpg\n6 8 3\n1\n# object 1\nperson\n\n0 0\n2\n2 1 4 3\n");
    // c.jpg has no size in the file: read from the picture.
    EXPECT_EQ(readFile(out / "Annotations" / "c.txt").substr(0, 12), "c.jpg\n7 9 3\n");
    EXPECT_EQ(readFile(out / "all.txt"), "3\na\nb\nc\n");
    EXPECT_EQ(readFile(out / "car_all.txt"), "2\na\nb\n");  // c holds crowds only
    EXPECT_EQ(readFile(out / "coco-ids.txt"), "category 1 person\ncategory 3 car\nimage 11 a\nimage 12 b\nimage 13 c\n");
    EXPECT_EQ(readFile(out / "Images" / "a.jpg"), readFile(tmp / "images" / "a.jpg"));  // JPEG copied
    partdet::Image converted;
    EXPECT_TRUE(partdet::decodeImageFile((out / "Images" / "b.jpg").string(), converted));
    EXPECT_NE(r.out.find("list car_all.txt: 2 pictures, all.txt without 1"), std::string::npos) << r.out;

    RunResult usage = runTool("partdet-import", {"coco", json.string(), (tmp / "images").string(),
                                                 (tmp / "o2").string()});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("coco needs --class C"), std::string::npos) << usage.err;
}

// Each file of tests/data/tools/coco is refused, with its name and the fault
// in the message: as an annotation file by partdet-import coco, or (names
// starting with "results-") as a results file by partdet-eval.
TEST(CocoFiles, MalformedFilesAreRefusedWithAMessage) {
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"truncated.json", "malformed JSON at byte 43"},
        {"empty.json", "malformed JSON at byte 1"},
        {"trailing-comma.json", "malformed JSON at byte 52"},
        {"not-object.json", "expected a JSON object"},
        {"no-images.json", "top level: no \"images\""},
        {"images-not-array.json", "\"images\" must be an array"},
        {"id-string.json", "images[0]: \"id\" must be a whole number"},
        {"id-fraction.json", "images[0]: \"id\" must be a whole number"},
        {"id-too-large.json", "images[0]: \"id\" is too large"},
        {"duplicate-image-id.json", "images[1]: image id 1 occurs twice"},
        {"duplicate-file-stem.json", "images[1]: picture identifier 'a' occurs twice"},
        {"bbox-three.json", "annotations[0]: \"bbox\" must be an array of 4 numbers"},
        {"bbox-string.json", "annotations[0]: \"bbox\" must be a number"},
        {"bbox-negative.json", "negative width or height"},
        {"bbox-huge.json", "beyond +-16777216"},
        {"unknown-image.json", "unknown image_id 9"},
        {"unknown-category.json", "unknown category_id 7"},
        {"crowd-2.json", "\"iscrowd\" must be 0 or 1"},
        {"no-such-class.json", "no category 'car' (categories: dog)"},
        {"picture-missing.json", "picture 'missing.jpg' not found under"},
        {"width-zero.json", "\"width\" and \"height\" must lie in 1 ... 16777216"},
        {"results-not-array.json", "expected a JSON array of detections"},
        {"results-no-score.json", "detection 1: no \"score\""},
        {"results-unknown-image.json", "detection 1: image_id 5 is not in"},
        {"results-score-string.json", "\"score\" must be a number"},
        {"results-truncated.json", "malformed JSON at byte"},
    };
    TempDir tmp("coco-bad");
    makePicture(tmp / "images" / "a.jpg", 12, 10);
    makePicture(tmp / "images" / "b.jpg", 12, 10);
    const fs::path good = makeHandMade(tmp / "good"), layout = tmp / "layout";
    ASSERT_EQ(runTool("partdet-import", {"coco", good.string(), (tmp / "good" / "images").string(), layout.string(),
                                         "--class", "car"})
                  .status,
              0);
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = fixtureDir() / "coco" / c.file;
        ASSERT_TRUE(fs::exists(file)) << file;
        const bool results = std::string(c.file).rfind("results-", 0) == 0;
        RunResult r = results ? runTool("partdet-eval", {layout.string(), (layout / "all.txt").string(), "car",
                                                         file.string(), "--coco-results"})
                              : runTool("partdet-import", {"coco", file.string(), (tmp / "images").string(),
                                                           (tmp / ("out" + std::to_string(n++))).string(),
                                                           "--class", "car"});
        EXPECT_TRUE(r.exited) << c.file;
        EXPECT_EQ(r.status, 1) << c.file << ": " << r.err;
        EXPECT_NE(r.err.find(file.string() + ": "), std::string::npos) << c.file << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
    }
}

// Detections of `className` on the pictures of `list`: per object a box
// shifted by a fraction of a pixel (a hit) or by most of its size (a miss),
// and one false positive per picture, scores falling in file order.
std::string syntheticResults(const fs::path& layout, const std::vector<std::string>& list,
                             const std::string& className) {
    std::ostringstream out;
    out.precision(10);
    int k = 0;
    for (const std::string& id : list) {
        partdet::Annotation a;
        EXPECT_TRUE(partdet::readAnnotation(a, partdet::annotationPathFor(layout.string(), id)));
        for (const partdet::AnnotatedObject& o : a.objects) {
            if (o.className != className || o.points.size() != 2) continue;
            const double x1 = o.points[0].first + 1, y1 = o.points[0].second + 1;
            const double x2 = o.points[1].first + 1, y2 = o.points[1].second + 1;
            const double shift = (k % 3 == 2) ? (x2 - x1) * 0.8 : 0.25 * (k % 4);
            out << id << " " << 2.0 - 0.01 * k << " " << x1 + shift << " " << y1 << " " << x2 + shift << " " << y2
                << "\n";
            ++k;
        }
        out << id << " " << 1.5 - 0.013 * k << " 1 1 3.5 2.5\n";
    }
    return out.str();
}

// COCO annotations of the pictures of a VOC import: its annotations as
// objects (exclude flag as "iscrowd"), its Images folder as the pictures.
std::string cocoFromLayout(const fs::path& layout, const std::vector<std::string>& list) {
    std::ostringstream images, annotations, categories;
    std::map<std::string, int> category;
    int annotationId = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        partdet::Annotation a;
        EXPECT_TRUE(partdet::readAnnotation(a, partdet::annotationPathFor(layout.string(), list[i])));
        images << (i ? ",\n" : "") << "{\"id\": " << 100 + i << ", \"file_name\": \"" << list[i]
               << ".jpg\", \"width\": " << a.imageWidth << ", \"height\": " << a.imageHeight << "}";
        for (const partdet::AnnotatedObject& o : a.objects) {
            if (!category.count(o.className)) {
                const int id = static_cast<int>(category.size()) + 1;
                categories << (id > 1 ? ", " : "") << "{\"id\": " << id << ", \"name\": \"" << o.className << "\"}";
                category[o.className] = id;
            }
            const int x1 = std::min(o.points[0].first, o.points[1].first), x2 = std::max(o.points[0].first, o.points[1].first);
            const int y1 = std::min(o.points[0].second, o.points[1].second), y2 = std::max(o.points[0].second, o.points[1].second);
            annotations << (annotationId > 0 ? ",\n" : "");
            ++annotationId;
            annotations << "{\"id\": " << annotationId << ", \"image_id\": " << 100 + i
                        << ", \"category_id\": " << category[o.className] << ", \"bbox\": [" << x1 << ", " << y1 << ", "
                        << x2 - x1 + 1 << ", " << y2 - y1 + 1 << "], \"iscrowd\": " << o.excludeFlag << "}";
        }
    }
    return "{\"images\": [" + images.str() + "],\n\"annotations\": [" + annotations.str() + "],\n\"categories\": [" +
           categories.str() + "]}\n";
}

// Class, exclude flag and points of each object of a picture.
std::vector<std::string> objectsOf(const fs::path& layout, const std::string& id) {
    partdet::Annotation a;
    EXPECT_TRUE(partdet::readAnnotation(a, partdet::annotationPathFor(layout.string(), id)));
    std::vector<std::string> objects;
    for (const partdet::AnnotatedObject& o : a.objects) {
        std::string text = o.className + " " + std::to_string(o.excludeFlag);
        for (const auto& p : o.points) text += " " + std::to_string(p.first) + "," + std::to_string(p.second);
        objects.push_back(text);
    }
    return objects;
}

// The scores of partdet-eval's output: its lines from "class " on.
std::string scores(const RunResult& r) {
    const size_t at = r.out.find("class ");
    return at == std::string::npos ? r.out : r.out.substr(at);
}

// import voc -> AP of a results file; the same pictures through a COCO file
// and import coco -> the same AP; the results as COCO results -> the same AP.
void expectSameAveragePrecision(const fs::path& voc, const std::string& listName, const std::string& className) {
    TempDir tmp("coco-roundtrip");
    const fs::path viaVoc = tmp / "voc", viaCoco = tmp / "coco", json = tmp / "instances.json";
    RunResult imported = runTool("partdet-import", {"voc", voc.string(), viaVoc.string(), "--class", className});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const fs::path list = viaVoc / (listName + ".txt");
    partdet::ImageList ids;
    ASSERT_TRUE(partdet::readImageList(list.string(), ids));
    writeFile(json, cocoFromLayout(viaVoc, ids));
    imported = runTool("partdet-import", {"coco", json.string(), (viaVoc / "Images").string(), viaCoco.string(),
                                          "--class", className});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // COCO keeps the class, the box and the crowd (difficult) mark of every
    // object; VOC's pose and truncated mark do not pass through it.
    for (const std::string& id : ids)
        EXPECT_EQ(objectsOf(viaCoco, id), objectsOf(viaVoc, id)) << id;

    writeFile(tmp / "comp3.txt", syntheticResults(viaVoc, ids, className));
    const fs::path cocoResults = tmp / "results.json";
    RunResult first = runTool("partdet-eval", {viaVoc.string(), list.string(), className, (tmp / "comp3.txt").string(),
                                               "--write-coco", cocoResults.string(), "--coco-ids", json.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("COCO results: "), std::string::npos);
    ASSERT_EQ(first.out.find("AP11 0.0000"), std::string::npos) << first.out;  // a round trip worth checking
    const std::string expected = scores(first);
    const std::vector<std::vector<std::string>> runs = {
        {viaCoco.string(), list.string(), className, (tmp / "comp3.txt").string()},
        {viaCoco.string(), list.string(), className, cocoResults.string(), "--coco-results"},
        {viaVoc.string(), list.string(), className, cocoResults.string(), "--coco-results", "--coco-ids", json.string()},
    };
    for (const auto& args : runs) {
        RunResult r = runTool("partdet-eval", args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(scores(r), expected) << args[0] << " " << args[3];
    }
}

TEST(CocoRoundTrip, SmallVocFolderGivesTheSameAveragePrecision) {
    TempDir tmp("coco-vocfixture");
    const fs::path voc = tmp / "VOC";
    fs::copy(fixtureDir() / "voc", voc, fs::copy_options::recursive);
    makePicture(voc / "JPEGImages" / "000001.jpg", 12, 10);
    makePicture(voc / "JPEGImages" / "000002.png", 8, 6);
    expectSameAveragePrecision(voc, "train", "dog");
}

TEST(CocoRoundTrip, SharedVocPicturesGiveTheSameAveragePrecision) {
    const fs::path shared = sharedDataDir() / "voc2007";
    const fs::path setList = shared / "ImageSets" / "Main" / "car_trainval.txt";
    if (!fs::exists(setList)) GTEST_SKIP() << "shared VOC 2007 data not present";
    // The first 60 pictures of car_trainval.txt, in a VOC folder of their own.
    TempDir tmp("coco-shared");
    const fs::path voc = tmp / "VOC";
    fs::create_directories(voc / "Annotations");
    fs::create_directories(voc / "JPEGImages");
    std::istringstream lines(readFile(setList));
    std::string line, setText, labels;
    for (int n = 0; n < 60 && std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id)) continue;
        fs::copy_file(shared / "Annotations" / (id + ".xml"), voc / "Annotations" / (id + ".xml"));
        fs::create_symlink(shared / "JPEGImages" / (id + ".jpg"), voc / "JPEGImages" / (id + ".jpg"));
        setText += id + "\n";
        ++n;
    }
    writeFile(voc / "ImageSets" / "Main" / "trainval.txt", setText);
    expectSameAveragePrecision(voc, "trainval", "car");
}

}  // namespace
