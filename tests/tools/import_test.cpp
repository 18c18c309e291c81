// partdet-import on small VOC and Version 1.00 folders.

#include <regex>

#include "ToolTestSupport.h"

using namespace toolstest;

namespace {

// Copies the VOC fixture into `dir` and adds its two pictures (one JPEG, one
// PNG that the import has to convert).
void makeVocFolder(const fs::path& dir) {
    // The recursive copy puts the contents of voc into `dir` and creates `dir` itself, but not its
    // parents, so `dir` has to sit directly in an existing folder.
    fs::copy(fixtureDir() / "voc", dir, fs::copy_options::recursive);
    // The two sizes differ on purpose of the checks below: 12 x 10 is read back from the
    // annotation of 000001, 8 x 6 from the converted picture of 000002.
    makePicture(dir / "JPEGImages" / "000001.jpg", 12, 10);
    makePicture(dir / "JPEGImages" / "000002.png", 8, 6);
}

}  // namespace

// Runs the import once and compares its whole output: annotations with stored expected files,
// lists with literal text, pictures by bytes or size, and the printed summary by pattern.
TEST(ImportVoc, WritesAnnotationsPicturesAndOneListPerImageSet) {
    TempDir tmp("voc");
    fs::path voc = tmp / "VOC2007", out = tmp / "out";
    makeVocFolder(voc);
    RunResult r = runTool("partdet-import", {"voc", voc.string(), out.string()});
    ASSERT_TRUE(r.exited);
    // Stops the test on a failed run, so that the tool's own error text is shown instead of a row
    // of missing files.
    ASSERT_EQ(r.status, 0) << r.err;

    for (const char* id : {"000001", "000002"})
        EXPECT_EQ(readFile(out / "Annotations" / (std::string(id) + ".txt")),
                  readFile(fixtureDir() / "expected" / "voc" / (std::string(id) + ".txt")))
            << id;
    // A list file starts with the number of ids, followed by one id per line.
    EXPECT_EQ(readFile(out / "train.txt"), "1\n000001\n");
    EXPECT_EQ(readFile(out / "test.txt"), "1\n000002\n");
    EXPECT_FALSE(fs::exists(out / "val.txt"));
    // Class lists come from the training sets only; 000001's only person is difficult.
    EXPECT_EQ(readFile(out / "dog_train.txt"), "1\n000001\n");
    // 000001 is the only training picture and its one person is difficult, so it is left out. The
    // list is still written, with a count of 0.
    EXPECT_EQ(readFile(out / "person_train.txt"), "0\n");
    // The cat is in the test picture 000002, so it shows up in the summary below but must not lead
    // to a class list.
    EXPECT_FALSE(fs::exists(out / "cat_test.txt"));

    // The JPEG is copied byte for byte; the PNG becomes a JPEG of the same size.
    EXPECT_EQ(readFile(out / "Images" / "000001.jpg"), readFile(voc / "JPEGImages" / "000001.jpg"));
    // Looks at the leading bytes first, because a PNG that was merely renamed to .jpg could still
    // decode and pass the size checks.
    ASSERT_TRUE(startsWithJpegMarker(out / "Images" / "000002.jpg"));
    partdet::Image converted;
    ASSERT_TRUE(partdet::decodeImageFile((out / "Images" / "000002.jpg").string(), converted));
    // JPEG compression is lossy, so only the size is compared and not the pixels.
    EXPECT_EQ(converted.width(), 8);
    EXPECT_EQ(converted.height(), 6);

    // Per-class counts: class, objects, difficult, truncated, pictures.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\ndog +1 +0 +1 +1\\n"))) << r.out;
    // The newlines at both ends tie the pattern to one whole row, while " +" accepts any column
    // padding. Here the one person is also the one difficult object.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\nperson +1 +1 +0 +1\\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\ncat +1 +0 +0 +1\\n"))) << r.out;
}

// Reads the result through partdet's own annotation reader, which shows that the imported text
// means the same boxes to the program and not just that it matches a stored file.
TEST(ImportVoc, ImportedAnnotationsReadBackAsTheSourceBoxes) {
    TempDir tmp("vocread");
    fs::path voc = tmp / "VOC", out = tmp / "out";
    makeVocFolder(voc);
    ASSERT_EQ(runTool("partdet-import", {"voc", voc.string(), out.string()}).status, 0);
    partdet::Annotation a;
    ASSERT_TRUE(partdet::readAnnotation(a, (out / "Annotations" / "000001.txt").string()));
    // An assertion, since the lines below index objects 0 and 1.
    ASSERT_EQ(a.objects.size(), 2u);
    EXPECT_EQ(a.imageWidth, 12);
    EXPECT_EQ(a.imageHeight, 10);
    EXPECT_EQ(a.objects[0].className, "dog");
    EXPECT_EQ(a.objects[0].subLabel, "left");
    EXPECT_EQ(a.objects[0].extraFlag, 1);  // truncated
    EXPECT_EQ(a.objects[1].excludeFlag, 1);  // difficult
    // VOC corners count from 1; stored points are 0-based.
    ASSERT_EQ(a.objects[0].points.size(), 2u);
    // For example, a VOC corner (2, 3) is stored as (1, 2), and (9, 8) as (8, 7). Both corners
    // shift by one.
    EXPECT_EQ(a.objects[0].points[0], std::make_pair(1, 2));
    EXPECT_EQ(a.objects[0].points[1], std::make_pair(8, 7));
}

TEST(ImportVoc, RefusesAnExistingOutputFolderUnlessForced) {
    TempDir tmp("vocforce");
    fs::path voc = tmp / "VOC", out = tmp / "out";
    makeVocFolder(voc);
    fs::create_directories(out);
    // Puts a file in the output folder, so the refusal is tested on a folder that is in use.
    writeFile(out / "keep.txt", "x");
    RunResult refused = runTool("partdet-import", {"voc", voc.string(), out.string()});
    EXPECT_TRUE(refused.exited);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
    // The refusal has to come before the import writes its annotations.
    EXPECT_FALSE(fs::exists(out / "Annotations"));

    // Uses the folder the refused run left behind, so the two runs must stay in this order;
    // --force is the only difference between them.
    RunResult forced = runTool("partdet-import", {"voc", voc.string(), out.string(), "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(fs::exists(out / "Annotations" / "000002.txt"));
}

TEST(ImportVoc, WithoutImageSetsListsEveryPictureInAll) {
    TempDir tmp("vocall");
    fs::path voc = tmp / "VOC", out = tmp / "out";
    makeVocFolder(voc);
    // Takes away the set lists that came with the fixture, which makes the import fall back to a
    // single list named all.
    fs::remove_all(voc / "ImageSets");
    RunResult r = runTool("partdet-import", {"voc", voc.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The PNG picture counts like the JPEG one, and the ids come in ascending order.
    EXPECT_EQ(readFile(out / "all.txt"), "2\n000001\n000002\n");
}

TEST(ImportPascal1, WritesExpectedAnnotationsWithClassMapping) {
    TempDir tmp("p1");
    fs::path images = tmp / "images", out = tmp / "out";
    // One picture lies in nested folders and is a PNG, the other lies at the top and is a JPEG, so
    // one run covers both ways of finding a picture and both ways of storing it.
    makePicture(images / "Train" / "pos" / "crop001.png", 16, 12);
    makePicture(images / "crop002.jpg", 10, 8);  // found by its base name
    // --map turns the label PASperson into the class person; the summary row checked at the end
    // carries the new name.
    RunResult r = runTool("partdet-import", {"pascal1", (fixtureDir() / "pascal1" / "Annotations").string(),
                                             images.string(), out.string(), "--map", "PASperson=person"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* id : {"crop001", "crop002"})
        EXPECT_EQ(readFile(out / "Annotations" / (std::string(id) + ".txt")),
                  readFile(fixtureDir() / "expected" / "pascal1" / (std::string(id) + ".txt")))
            << id;
    EXPECT_EQ(readFile(out / "all.txt"), "2\ncrop001\ncrop002\n");
    EXPECT_TRUE(startsWithJpegMarker(out / "Images" / "crop001.jpg"));
    EXPECT_EQ(readFile(out / "Images" / "crop002.jpg"), readFile(images / "crop002.jpg"));
    // Two person objects in two pictures, none of them difficult or truncated.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\\nperson +2 +0 +0 +2\\n"))) << r.out;
}

// The class-list fixture: trainval 000011 (a car and a difficult car),
// 000012 (a difficult car only), 000013 (a difficult person only), 000014 (a
// bus), 000015 (a difficult car and a person); test 000016 (a difficult car
// only). VOC's car_trainval.txt marks 000012 and 000015 with 0.
namespace {
// Gives each of the six ids a picture. ImportErrors uses this folder too and then overwrites its
// car list with a malformed one.
void makeClassFolder(const fs::path& dir) {
    fs::copy(fixtureDir() / "voc-classes", dir, fs::copy_options::recursive);
    for (const char* id : {"000011", "000012", "000013", "000014", "000015", "000016"})
        makePicture(dir / "JPEGImages" / (std::string(id) + ".jpg"), 8, 8);
}
}  // namespace

// A picture whose only cars are difficult is neither a clear positive nor a clear negative for
// car, so it leaves the car list. Of five trainval pictures, 000012 and 000015 go and three stay.
TEST(ImportVocClassLists, LeaveOutPicturesWhoseOnlyObjectsOfTheClassAreDifficult) {
    TempDir tmp("vocclass");
    fs::path voc = tmp / "VOC", out = tmp / "out";
    makeClassFolder(voc);
    RunResult r = runTool("partdet-import", {"voc", voc.string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Here VOC's car list and the annotations agree, so there is nothing to warn about.
    EXPECT_EQ(r.err, "");

    // car by VOC's class list, person by the annotations (no person list).
    EXPECT_EQ(readFile(out / "car_trainval.txt"), "3\n000011\n000013\n000014\n");
    // Only 000013 drops out, as its one person is difficult. 000011, 000012 and 000014 have no
    // person at all and stay, and 000015 has an ordinary one.
    EXPECT_EQ(readFile(out / "person_trainval.txt"), "4\n000011\n000012\n000014\n000015\n");
    EXPECT_EQ(readFile(out / "bus_trainval.txt"), "5\n000011\n000012\n000013\n000014\n000015\n");
    // The set lists stay whole; the test set gets no class list.
    EXPECT_EQ(readFile(out / "trainval.txt"), "5\n000011\n000012\n000013\n000014\n000015\n");
    EXPECT_EQ(readFile(out / "test.txt"), "1\n000016\n");
    EXPECT_FALSE(fs::exists(out / "car_test.txt"));

    // The summary must state how many pictures were left out and which source decided it, the
    // class list for car and the annotations for person.
    EXPECT_NE(r.out.find("list car_trainval.txt: 3 pictures, trainval.txt without 2 whose only car objects are "
                         "difficult (ImageSets/Main/car_trainval.txt marks them 0)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("list person_trainval.txt: 4 pictures, trainval.txt without 1 whose only person objects are "
                         "difficult (by their annotations)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("list bus_trainval.txt: 5 pictures, all of trainval.txt\n"), std::string::npos) << r.out;
}

struct ClassListCase {
    // Becomes the suffix of the test name, so it must be unique and made of letters and digits.
    const char* name;
    const char* carList;   // content of VOC's car_trainval.txt; nullptr: no such file
    const char* expected;  // the imported car_trainval.txt
    const char* note;      // expected in the summary or the warnings
};

// GoogleTest finds this by argument lookup and prints the name in its messages instead of the raw
// bytes of the struct.
inline void PrintTo(const ClassListCase& c, std::ostream* os) { *os << c.name; }

class ImportVocClassListSources : public ::testing::TestWithParam<ClassListCase> {};

// Each case replaces or removes VOC's car list in a fresh copy of the class folder, imports only
// that class and checks the resulting list and the note about how it was decided.
TEST_P(ImportVocClassListSources, DecideAsTheClassListSaysElseByTheAnnotations) {
    const ClassListCase& c = GetParam();
    TempDir tmp("vocsource");
    fs::path voc = tmp / "VOC", out = tmp / "out";
    makeClassFolder(voc);
    // The fixture brings its own car list, so the change has to follow makeClassFolder.
    fs::path list = voc / "ImageSets" / "Main" / "car_trainval.txt";
    if (c.carList)
        writeFile(list, c.carList);
    else
        fs::remove(list);
    // The capital letter is deliberate input: "Car" must select the class whose list is
    // car_trainval.txt.
    RunResult r = runTool("partdet-import", {"voc", voc.string(), out.string(), "--class", "Car"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(out / "car_trainval.txt"), c.expected);
    // The note may be in the summary or among the warnings, so both streams are searched as one
    // text.
    EXPECT_NE((r.out + r.err).find(c.note), std::string::npos) << r.out << r.err;
    // --class writes no other class's list.
    EXPECT_FALSE(fs::exists(out / "person_trainval.txt"));
    EXPECT_FALSE(fs::exists(out / "bus_trainval.txt"));
}

// In ClassListDisagrees the list wins: 000011 has an ordinary car but is marked 0 and goes, 000012
// has only a difficult one but is marked 1 and stays, which makes the two disagreements. In
// ClassListMissesPictures the list leaves out 000011, 000014 and 000015, so their annotations
// decide and only 000015 goes with 000012. The blank line in that list must be accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportVocClassListSources,
    ::testing::Values(
        ClassListCase{"NoClassList", nullptr, "3\n000011\n000013\n000014\n", "car objects are difficult (by their annotations)"},
        ClassListCase{"ClassListDisagrees", "000011 0\n000012 1\n000013 -1\n000014 -1\n000015 0\n",
                      "3\n000012\n000013\n000014\n", "disagree on 2 picture(s) (first: 000011)"},
        ClassListCase{"ClassListMissesPictures", "000012 0\n\n000013 -1\n", "3\n000011\n000013\n000014\n",
                      "3 picture(s) of trainval.txt not listed"}),
    [](const ::testing::TestParamInfo<ClassListCase>& info) { return std::string(info.param.name); });

struct BadImport {
    const char* name;
    std::vector<std::string> args;  // "@" is replaced by the temp folder, "%" by the fixture folder
    const char* message;            // part of the expected error text
};

inline void PrintTo(const BadImport& c, std::ostream* os) { *os << c.name; }

class ImportErrors : public ::testing::TestWithParam<BadImport> {};

// Builds every faulty input for each case and lets the arguments pick one, then expects a normal
// exit with a failing status, the message, and no output folder.
TEST_P(ImportErrors, FailWithAMessage) {
    TempDir tmp("importbad");
    fs::copy(fixtureDir() / "voc-bad", tmp / "voc-bad", fs::copy_options::recursive);
    fs::create_directories(tmp / "voc-bad" / "JPEGImages");
    // The picture exists, so the run fails on the XML and not on a missing file.
    makePicture(tmp / "voc-bad" / "JPEGImages" / "000003.jpg", 4, 4);
    fs::copy(fixtureDir() / "voc-range", tmp / "voc-range", fs::copy_options::recursive);
    fs::create_directories(tmp / "voc-range" / "JPEGImages");
    makePicture(tmp / "voc-range" / "JPEGImages" / "000004.jpg", 4, 4);
    makeClassFolder(tmp / "voc-label");
    writeFile(tmp / "voc-label" / "ImageSets" / "Main" / "car_trainval.txt", "000011 1\n000012 difficult\n");
    writeFile(tmp / "notpascal" / "x.txt", "just some text\n");
    // The second corner is cut to "(8)", without its y value.
    writeFile(tmp / "badbox" / "y.txt",
              "# PASCAL Annotation Version 1.00\nImage filename : \"y.png\"\n"
              "Bounding box for object 1 \"PASperson\" (Xmin, Ymin) - (Xmax, Ymax) : (1, 2) - (8)\n");
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // "@out" becomes the path of out in the temp folder; substr(1) drops the marker. The empty
        // check guards a[0].
        if (!a.empty() && a[0] == '@') a = (tmp.path() / a.substr(1)).string();
        if (!a.empty() && a[0] == '%') a = (fixtureDir() / a.substr(1)).string();
        args.push_back(a);
    }
    RunResult r = runTool("partdet-import", args);
    // A crash would also be a failure of the tool, so a normal exit is required before the status
    // is looked at.
    ASSERT_TRUE(r.exited) << "ended by a signal";
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

// ClassForPascal1 and BadMapOption point at the folder with the malformed box yet expect the
// message about the option. MissingPicture pairs good annotations with a folder that has no
// pictures.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportErrors,
    ::testing::Values(BadImport{"MissingVocFolder", {"voc", "@nothing", "@out"}, "not found"},
                      BadImport{"MalformedXml", {"voc", "@voc-bad", "@out"}, "malformed XML"},
                      BadImport{"BoxBeyondInt", {"voc", "@voc-range", "@out"},
                                "000004.xml: object 1: <bndbox> needs numeric xmin"},
                      BadImport{"MalformedClassList", {"voc", "@voc-label", "@out"}, "car_trainval.txt:2: expected"},
                      BadImport{"UnknownClass", {"voc", "@voc-label", "@out", "--class", "cars"}, "classes: bus, car, person"},
                      BadImport{"ClassForPascal1", {"pascal1", "@badbox", "@badbox", "@out", "--class", "car"}, "voc and coco only"},
                      BadImport{"NotVersion100", {"pascal1", "@notpascal", "@notpascal", "@out"}, "Version 1.00"},
                      BadImport{"MalformedBoxLine", {"pascal1", "@badbox", "@badbox", "@out"}, "bounding box"},
                      BadImport{"MissingPicture", {"pascal1", "%pascal1/Annotations", "@notpascal", "@out"}, "not found"},
                      BadImport{"BadMapOption", {"pascal1", "@badbox", "@badbox", "@out", "--map", "x"}, "LABEL=CLASS"},
                      BadImport{"UnknownSubCommand", {"kitti", "@a", "@out"}, "unknown sub-command"},
                      BadImport{"MissingArguments", {"voc", "@a"}, "usage"}),
    [](const ::testing::TestParamInfo<BadImport>& info) { return std::string(info.param.name); });

// Requested help goes to standard output with status 0, unlike the usage message for missing
// arguments, which is an error.
TEST(ImportHelp, PrintsUsageAndSucceeds) {
    RunResult r = runTool("partdet-import", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: partdet-import voc"), std::string::npos);
}
