// Crop windows, box files, mirrored samples, training-set generation and
// reading the samples back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DatasetTestSupport.h"
#include "core/Errors.h"
#include "data/Annotations.h"
#include "data/TrainingData.h"
#include "features/ImageIO.h"

namespace partdet {
namespace {

using namespace testing_support;

// A picture whose every value tells where it came from.
Image patternPicture(int width, int height) {
    // One step in x adds 7, one in y adds 3 and one plane adds 50, so a copy shifted by a pixel or
    // taken from another plane gives different values. The remainder keeps them in the 0 ... 255
    // range of an image file.
    Image picture(width, height, 1, 3);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) picture(x, y, 0, c) = (x * 7 + y * 3 + c * 50) % 256;
    return picture;
}

// Builds an annotation file: picture name, a line with height before width, the object count, then
// six lines per object that end with its points. Boxes in the tests count from 0 with right and
// bottom excluded, so {10, 5, 30, 25} is written as 11 6 30 25.
std::string annotationText(const std::string& imageFile, int width, int height,
                           const std::vector<std::pair<std::string, Box>>& objects) {
    std::string text = imageFile + "\n" + std::to_string(height) + " " + std::to_string(width) + " 3\n" +
                       std::to_string(objects.size()) + "\n";
    for (size_t i = 0; i < objects.size(); ++i) {
        const Box& b = objects[i].second;
        // Two corners counted from 1: (left + 1, top + 1) and (right, bottom).
        text += "# object " + std::to_string(i + 1) + "\n" + objects[i].first + "\nside\n0 0\n2\n" +
                std::to_string(b.left + 1) + " " + std::to_string(b.top + 1) + " " + std::to_string(b.right) + " " +
                std::to_string(b.bottom) + "\n";
    }
    return text;
}

// Compares all four edges, so one expectation can cover a whole box.
bool sameBox(const Box& a, const Box& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The window adds half the box's width on the left and right and half its height above and below,
// and is then cut to the picture. The 40 x 80 box at (100, 50) gets margins of 20 and 40, which
// gives 80 ... 160 by 10 ... 170.
TEST(CropWindow, DoublesTheBoxAndClipsToThePicture) {
    struct Case {
        Box box;
        int width, height;
        Box window;
    };
    // With an odd size the margin ends in a half: the near edge is truncated and the far edge
    // rounded up. The box 10 ... 21 is 11 wide, so its edges are 4.5 and 26.5, and the window runs
    // from 4 to 27.
    const std::vector<Case> cases = {
        {{100, 50, 140, 130}, 500, 375, {80, 10, 160, 170}},
        {{0, 0, 30, 30}, 500, 375, {0, 0, 45, 45}},
        {{10, 50, 70, 110}, 500, 375, {0, 20, 100, 140}},
        {{10, 10, 21, 20}, 500, 375, {4, 5, 27, 25}},  // odd width: trunc(4.5), trunc(27.0)
        {{450, 0, 500, 40}, 500, 375, {425, 0, 500, 60}},
        {{1, 1, 4, 4}, 500, 375, {0, 0, 6, 6}},  // trunc(-0.5) is 0, not -1
        {{5, 300, 9, 375}, 500, 375, {3, 262, 11, 375}},  // trunc(262.5)
    };
    for (const auto& c : cases) {
        const Box w = cropWindow(c.box, c.width, c.height);
        EXPECT_TRUE(sameBox(w, c.window)) << "box " << c.box.left << "," << c.box.top << "," << c.box.right << ","
                                          << c.box.bottom << " -> " << w.left << "," << w.top << "," << w.right
                                          << "," << w.bottom;
    }
}

// Fields of six; a value that fills its field or more is set off by a blank
// unless it comes first, so that every value is read back apart.
TEST(BoxFileText, WritesLeftRightTopBottomInFieldsOfSix) {
    struct Case {
        Box box;  // left, top, right, bottom
        const char* text;
    };
    // Box lists left, top, right, bottom, but the text goes left, right, top, bottom, so the
    // middle two values change places. In the fifth case 100000 fills its field and needs no blank
    // because it comes first, while 123456 and -10000 get one each.
    const Case cases[] = {
        {{20, 40, 60, 120}, "    20    60    40   120"},
        {{10, 30, 70, 90}, "    10    70    30    90"},
        {{-9999, 99999, -9999, 99999}, " -9999 -9999 99999 99999"},
        {{-5, 0, 1234567, 3}, "    -5 1234567     0     3"},
        {{100000, -10000, 123456, 0}, "100000 123456 -10000     0"},
        {{-16777216, 0, 16777216, 40}, "-16777216 16777216     0    40"},
        {{0, -16777216, 60, 16777216}, "     0    60 -16777216 16777216"},
    };
    for (const Case& c : cases) EXPECT_EQ(boxFileText(c.box), c.text);
}

TEST(MirrorSample, ReversesColumnsOfEveryPlaneAndMirrorsTheBox) {
    Image crop = patternPicture(5, 3);
    // A copy is kept because mirrorSample changes both the picture and the box in place.
    const Image original = crop;
    Box cropBox{1, 0, 3, 2};
    // The box edges swap roles as they reflect about the crop's width of 5: the new left is 5 - 3
    // = 2 and the new right is 5 - 1 = 4. Top and bottom stay.
    mirrorSample(crop, cropBox);
    EXPECT_EQ(cropBox.left, 2);
    EXPECT_EQ(cropBox.right, 4);
    EXPECT_EQ(cropBox.top, 0);
    EXPECT_EQ(cropBox.bottom, 2);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(crop(x, y, 0, c), original(4 - x, y, 0, c));
    // Mirroring twice has to give back the original picture and box, which would fail if either
    // edge were off by one.
    mirrorSample(crop, cropBox);
    EXPECT_EQ(crop, original);
    EXPECT_EQ(cropBox.left, 1);
    EXPECT_EQ(cropBox.right, 3);
}

class CropObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "Images");
        picture = patternPicture(500, 375);
        // PNG is lossless, so the tests can compare cropped pixels with the picture in memory for
        // equality. The file goes into Images under the data folder, which is where cropObject
        // looks when given that folder.
        ASSERT_TRUE(saveImageFile((dir.path() / "Images" / "big.png").string(), picture));
    }
    TempDir dir;
    Image picture;
};

TEST_F(CropObjectTest, CopiesTheWindowAndSetsTheBoxInsideIt) {
    struct Case {
        Box box;
        Box cropBox;
        Box mirrored;
    };
    // cropBox is the box measured from the window's corner. In the last case the window is cut to
    // 425 ... 500, so the box starts at 450 - 425 = 25 and ends at 75; mirrored in a crop 75 wide,
    // it runs from 0 to 50.
    const std::vector<Case> cases = {
        {{100, 50, 140, 130}, {20, 40, 60, 120}, {20, 40, 60, 120}},
        {{10, 50, 70, 110}, {10, 30, 70, 90}, {30, 30, 90, 90}},
        {{450, 0, 500, 40}, {25, 0, 75, 40}, {0, 0, 50, 40}},
    };
    for (const auto& c : cases) {
        Annotation a;
        a.imageFile = "big.png";
        a.imageWidth = 500;
        a.imageHeight = 375;
        // The first box is there so that index 1 must be honoured; cropping box 0 by mistake would
        // give a different window.
        a.boxes = {{0, 0, 1, 1}, c.box};
        ASSERT_TRUE(cropObject(a, dir.str(), 1));
        const Box w = cropWindow(c.box, 500, 375);
        // The size checks end the test on failure, so the pixel loop below does not compare
        // against a crop of the wrong shape.
        ASSERT_EQ(a.crop.width(), w.right - w.left);
        ASSERT_EQ(a.crop.height(), w.bottom - w.top);
        ASSERT_EQ(a.crop.spectrum(), 3);
        EXPECT_TRUE(sameBox(a.cropBox, c.cropBox));
        // The result is gathered in one flag, so a wrong crop reports one failure and not one per
        // pixel.
        bool pixelsMatch = true;
        for (int ch = 0; ch < 3; ++ch)
            for (int y = 0; y < a.crop.height(); ++y)
                for (int x = 0; x < a.crop.width(); ++x)
                    pixelsMatch = pixelsMatch && a.crop(x, y, 0, ch) == picture(w.left + x, w.top + y, 0, ch);
        EXPECT_TRUE(pixelsMatch);
        // Mirroring comes last because it overwrites the crop that the pixel comparison reads.
        mirrorSample(a.crop, a.cropBox);
        EXPECT_TRUE(sameBox(a.cropBox, c.mirrored));
    }
}

TEST_F(CropObjectTest, FailsOnMissingOrTooSmallPicture) {
    // The stored picture is 40 x 30, and two of the cases annotate it as one pixel wider or one
    // pixel higher. That single pixel is enough for a refusal.
    ASSERT_TRUE(saveImageFile((dir.path() / "Images" / "small.png").string(), patternPicture(40, 30)));
    struct Case {
        std::string file;
        int width, height;
    };
    for (const Case& c : {Case{"absent.png", 500, 375}, Case{"small.png", 41, 30}, Case{"small.png", 40, 31}}) {
        Annotation a;
        a.imageFile = c.file;
        a.imageWidth = c.width;
        a.imageHeight = c.height;
        a.boxes = {{5, 5, 20, 20}};
        std::string reason;
        // A failed call leaves the crop empty and names the picture in the reason, so the caller
        // can report it.
        EXPECT_FALSE(cropObject(a, dir.str(), 0, &reason)) << c.file;
        EXPECT_TRUE(a.crop.empty());
        EXPECT_NE(reason.find(c.file), std::string::npos) << reason;
    }
    // The same picture with its true size is accepted, which shows that the refusals above come
    // from the size alone. The reason argument may be left out.
    Annotation a;
    a.imageFile = "small.png";
    a.imageWidth = 40;
    a.imageHeight = 30;
    a.boxes = {{5, 5, 20, 20}};
    EXPECT_TRUE(cropObject(a, dir.str(), 0));
}

// A dataset of pictures with a training list; generation runs in a working
// folder of its own.
class GenerateTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(data.path() / "Images"); }
    void addPicture(const std::string& id, int width, int height,
                    const std::vector<std::pair<std::string, Box>>& objects, bool savePicture = true) {
        // Without the picture the annotation still names it, which lets a test leave the file
        // missing or store a different one in its place.
        if (savePicture) {
            ASSERT_TRUE(saveImageFile((data.path() / "Images" / (id + ".jpg")).string(), patternPicture(width, height)));
        }
        writeFile(data.path() / "Annotations" / (id + ".txt"), annotationText(id + ".jpg", width, height, objects));
        // The list keeps the order of the calls, and the sample numbers follow that order.
        ids.push_back(id);
    }
    // The list is written to the working folder, apart from the data folder that holds pictures
    // and annotations.
    std::string writeList() {
        const auto path = (work.path() / "train.txt").string();
        writeImageList(path, ids);
        return path;
    }
    // Runs one generation and returns what it printed to stdout. Output files go to relative
    // paths, hence the change into the working folder; the tests read them later through
    // work.path().
    std::string run(const std::string& listPath, std::string* errors = nullptr) {
        WorkingDirectory cwd(work.path());
        PartModel model;
        // The class names decide which annotated objects count as positives; in these tests that
        // is "car" only.
        model.classNames = {"car"};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        generateTrainingSet(model, data.path().string(), listPath);
        // Both captures are closed here even if the caller does not want the errors, since an open
        // one would prevent the next capture.
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (errors) *errors = err;
        return ::testing::internal::GetCapturedStdout();
    }
    TempDir data, work;
    ImageList ids;
};

TEST_F(GenerateTest, ThreePicturesWithOneObjectGiveTwoPositivesAndTwoNegatives) {
    addPicture("first", 60, 40, {});
    // Of the three pictures only this one has an object of the trained class. The third has a
    // person, which does not count, so it joins the empty first picture among the negatives.
    addPicture("second", 60, 40, {{"car", {10, 5, 30, 25}}});
    addPicture("third", 60, 40, {{"person", {0, 0, 10, 10}}});
    const std::string out = run(writeList());

    EXPECT_EQ(readFile(work.path() / "PosSet.txt"), "2\nPosSet/000000\nPosSet/000001\n");
    EXPECT_EQ(readFile(work.path() / "NegSet.txt"), "2\nfirst\nthird\n");
    // Progress is printed before each picture, counting from 0, in fields of six. The carriage
    // return overwrites the line on a terminal, so there is no newline until the final message.
    EXPECT_EQ(out, "     0/     3\r     1/     3\r     2/     3\rGenerate Data Set --- FINISHED\n");
    EXPECT_TRUE(fs::is_directory(work.path() / "DetModel"));

    // Window 0 ... 40 x 0 ... 35; the box sits at 10 ... 30 x 5 ... 25 in it.
    EXPECT_EQ(readFile(work.path() / "PosSet" / "000000.txt"), "    10    30     5    25");
    // The box is centred across the 40-pixel window, so its mirror image has the same edges: 40 -
    // 30 = 10 and 40 - 10 = 30.
    EXPECT_EQ(readFile(work.path() / "PosSet" / "000001.txt"), "    10    30     5    25");
    for (const char* name : {"000000.jpg", "000001.jpg"}) {
        int w = 0, h = 0;
        ASSERT_TRUE(readImageSize((work.path() / "PosSet" / name).string(), w, h)) << name;
        EXPECT_EQ(w, 40);
        EXPECT_EQ(h, 35);
    }
    Image crop, mirrored;
    ASSERT_TRUE(decodeImageFile((work.path() / "PosSet" / "000000.jpg").string(), crop));
    ASSERT_TRUE(decodeImageFile((work.path() / "PosSet" / "000001.jpg").string(), mirrored));
    // JPEG is lossy: compare a smooth-ish statistic, column means of plane 0.
    double leftMean = 0, mirroredRightMean = 0;
    // Column 0 of the crop corresponds to column 39 of the mirror image. Averaging over the 35
    // rows evens out compression errors, and the tolerance of 8 grey levels absorbs what remains.
    for (int y = 0; y < 35; ++y) {
        leftMean += crop(0, y, 0, 0);
        mirroredRightMean += mirrored(39, y, 0, 0);
    }
    EXPECT_NEAR(leftMean / 35, mirroredRightMean / 35, 8.0);
}

TEST_F(GenerateTest, SamplesAreNumberedCropMirrorInObjectOrder) {
    // Each object yields two samples in a row, first the crop and then its mirror image, so this
    // picture fills numbers 0 to 3 and the next one with a car continues at 4.
    addPicture("two", 200, 100, {{"car", {10, 10, 50, 30}}, {"car", {120, 40, 180, 90}}});
    addPicture("none", 30, 30, {});
    addPicture("one", 100, 100, {{"car", {40, 40, 60, 80}}});
    run(writeList());
    EXPECT_EQ(readFile(work.path() / "PosSet.txt"),
              "6\nPosSet/000000\nPosSet/000001\nPosSet/000002\nPosSet/000003\nPosSet/000004\nPosSet/000005\n");
    EXPECT_EQ(readFile(work.path() / "NegSet.txt"), "1\nnone\n");
    // Each row holds a crop and its mirror image. In the first, the window is 70 wide, so 10 ...
    // 50 becomes 20 ... 60; in the second it is 110 wide and 30 ... 90 becomes 20 ... 80.
    const std::vector<std::string> boxes = {
        "    10    50    10    30", "    20    60    10    30",  // window 0 ... 70 x 0 ... 40
        "    30    90    25    75", "    20    80    25    75",  // window 90 ... 200 x 15 ... 100
        "    10    30    20    60", "    10    30    20    60",  // window 30 ... 70 x 20 ... 100
    };
    for (size_t s = 0; s < boxes.size(); ++s) {
        const auto stem = work.path() / "PosSet" / ("00000" + std::to_string(s));
        EXPECT_EQ(readFile(stem.string() + ".txt"), boxes[s]) << s;
        EXPECT_TRUE(fs::exists(stem.string() + ".jpg")) << s;
    }
}

TEST_F(GenerateTest, UnreadablePicturesAreSkippedAndMissingFilesNamed) {
    addPicture("good", 50, 50, {{"car", {10, 10, 20, 20}}});
    addPicture("lost", 50, 50, {{"car", {10, 10, 20, 20}}, {"car", {30, 30, 40, 40}}}, /*savePicture=*/false);
    addPicture("shrunk", 50, 50, {{"car", {10, 10, 20, 20}}}, /*savePicture=*/false);
    // The stored picture is 40 wide while its annotation says 50, so it can be decoded but not
    // cropped.
    ASSERT_TRUE(saveImageFile((data.path() / "Images" / "shrunk.jpg").string(), patternPicture(40, 50)));
    // Only the name is listed, with no annotation file behind it. The next entry has a file, but
    // its one car declares zero points and so gives no box.
    ids.push_back("unannotated");
    writeFile(data.path() / "Annotations" / "nopoints.txt", "nopoints.jpg\n50 50 3\n1\n# object\ncar\nside\n0 0\n0\n");
    ids.push_back("nopoints");
    std::string errors;
    run(writeList(), &errors);

    // Pictures with a selected object are never negatives, even when skipped.
    EXPECT_EQ(readFile(work.path() / "PosSet.txt"), "2\nPosSet/000000\nPosSet/000001\n");
    // The last two entries have no usable object and count as negatives in spite of their
    // warnings, whereas "lost" and "shrunk" appear in neither list.
    EXPECT_EQ(readFile(work.path() / "NegSet.txt"), "2\nunannotated\nnopoints\n");
    // Counts the lines that mention a word, not its occurrences, so a repeated warning for the
    // same file would raise the result. The end is set by hand when the last line has no newline.
    auto countLines = [&](const std::string& word) {
        int count = 0;
        size_t start = 0;
        while (start < errors.size()) {
            size_t end = errors.find('\n', start);
            if (end == std::string::npos) end = errors.size();
            if (errors.substr(start, end - start).find(word) != std::string::npos) ++count;
            start = end + 1;
        }
        return count;
    };
    EXPECT_EQ(countLines("lost.jpg"), 1) << errors;  // one line for its two objects
    EXPECT_EQ(countLines("shrunk.jpg"), 1) << errors;
    EXPECT_EQ(countLines("unannotated.txt"), 1) << errors;
    EXPECT_EQ(countLines("nopoints.txt"), 1) << errors;
}

// Odd but usable boxes are trained as before, each with a warning naming
// the annotation file and the line of its points; a box wholly outside the
// picture is skipped, naming its line too.
TEST_F(GenerateTest, OddBoxesAreWarnedWithTheirLine) {
    ASSERT_TRUE(saveImageFile((data.path() / "Images" / "odd.jpg").string(), patternPicture(60, 40)));
    const auto annotation = data.path() / "Annotations" / "odd.txt";
    writeFile(annotation,
              "odd.jpg\n40 60 3\n3\n# reversed\ncar\nside\n0 0\n2\n30 25 11 6\n"
              "# beyond the right edge\ncar\nside\n0 0\n2\n41 6 70 25\n"
              "# far outside\ncar\nside\n0 0\n2\n301 6 330 25\n");
    ids.push_back("odd");
    std::string errors;
    run(writeList(), &errors);
    // Two of the three objects are used and each gives two samples, so the box far outside leaves
    // no gap in the numbering.
    EXPECT_EQ(readFile(work.path() / "PosSet.txt"), "4\nPosSet/000000\nPosSet/000001\nPosSet/000002\nPosSet/000003\n");
    // The reversed box is the box 10 ... 30 x 5 ... 25, as if written in order.
    EXPECT_EQ(readFile(work.path() / "PosSet" / "000000.txt"), "    10    30     5    25");
    const std::string file = "annotation file \"" + annotation.string() + "\", ";
    EXPECT_NE(errors.find(file + "line 9: the car box has its corners in reverse order"), std::string::npos) << errors;
    // The message repeats the coordinates as they stand in the file, counted from 1, so they can
    // be searched for there.
    EXPECT_NE(errors.find(file + "line 15: the car box 41,6 - 70,25 reaches outside the annotated 60 x 40 picture"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("an object of \"" + annotation.string() + "\" (line 21) lies outside"), std::string::npos)
        << errors;
}

// A training list that cannot be read, or that no sound list could be, is
// refused before any folder or sample is made.
TEST_F(GenerateTest, RefusedTrainingListWritesNothing) {
    // The picture and its annotation are usable, so the list is the only thing that can cause a
    // refusal.
    addPicture("good", 50, 50, {{"car", {10, 10, 20, 20}}});
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::string fault;    // the message after the path
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, ": No such file or directory"},
        {"a count that is a word", "two\ngood\ngood\n", ", line 1: the count \"two\" is not a whole number"},
        {"a blank line among the entries", "2\n\ngood\n", ", line 2: the identifier is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike in writeList, the list lies in the data folder. It would otherwise make the
        // working folder non-empty and spoil the last check.
        const fs::path list = data.path() / "train.txt";
        // Removes the list of the previous case; removing a file that does not exist is not an
        // error here.
        fs::remove(list);
        if (c.content) writeFile(list, c.content);
        WorkingDirectory cwd(work.path());
        PartModel model;
        model.classNames = {"car"};
        ::testing::internal::CaptureStdout();
        try {
            generateTrainingSet(model, data.path().string(), list.string());
            // Reaching this line means the list was accepted. The failure is recorded and the loop
            // goes on, so the remaining cases still run and the capture is still closed.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // The closing quote ties the fault to the end of the path, so the message must name
            // the file and go straight on with the reason.
            EXPECT_NE(std::string(e.what()).find(list.string() + "\"" + c.fault), std::string::npos) << e.what();
        }
        // An empty output shows that not even the first progress line was printed before the
        // refusal.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(fs::is_empty(work.path()));
    }
}

TEST_F(GenerateTest, UnwritableSampleThrows) {
    addPicture("good", 50, 50, {{"car", {10, 10, 20, 20}}});
    // A folder of that name makes opening the box file for writing fail whatever the user's
    // permissions are.
    fs::create_directories(work.path() / "PosSet" / "000000.txt");  // a folder where the box file goes
    const std::string list = writeList();
    WorkingDirectory cwd(work.path());
    PartModel model;
    model.classNames = {"car"};
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(generateTrainingSet(model, data.path().string(), list), Error);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(GenerateTest, ReadCroppedDataRebuildsTheSamePositivesAndNegatives) {
    addPicture("neg-a", 64, 48, {});
    addPicture("pos", 60, 40, {{"car", {10, 5, 30, 25}}});
    addPicture("neg-b", 33, 21, {});
    run(writeList());

    WorkingDirectory cwd(work.path());
    PartModel model;
    TrainingSet set;
    // The leftover count and the five zero flags must be gone after reading, and the second pass
    // checks the same for a set that is already filled: two samples again, not four.
    set.negativeCount = 99;
    set.positiveValid = {0, 0, 0, 0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        ::testing::internal::CaptureStdout();
        readCroppedData(model, data.path().string(), set);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Positives and negatives are counted separately, two of each here, in fields of four;
        // generation uses fields of six.
        EXPECT_EQ(out, "   0/   2\r   1/   2\r   0/   2\r   1/   2\r");

        ASSERT_EQ(set.positiveCount, 2);
        ASSERT_EQ(set.positives.size(), 2u);
        EXPECT_EQ(set.positiveValid, (std::vector<int>{1, 1}));
        for (int j = 0; j < 2; ++j) {
            const FeaturePyramid& p = set.positives[static_cast<size_t>(j)];
            // Positive paths are relative to the working folder, so they hold only while that
            // folder is current. Negatives below are named through the data folder instead.
            EXPECT_EQ(p.imagePath, "PosSet/00000" + std::to_string(j) + ".jpg");
            EXPECT_EQ(p.imageIndex, j);
            EXPECT_EQ(p.label, 1);
            EXPECT_EQ(p.width, 40);
            EXPECT_EQ(p.height, 35);
            EXPECT_EQ(p.boxLeft, 10);
            EXPECT_EQ(p.boxTop, 5);
            EXPECT_EQ(p.boxRight, 30);
            EXPECT_EQ(p.boxBottom, 25);
            // Reading records sizes and boxes only; neither the pixels nor the pyramid levels are
            // kept in the sample at this point.
            EXPECT_TRUE(p.image.empty());
            EXPECT_TRUE(p.levels.empty());
        }
        ASSERT_EQ(set.negativeCount, 2);
        ASSERT_EQ(set.negatives.size(), 2u);
        // The scan list starts out holding the index of each negative, in list order.
        EXPECT_EQ(set.negativeScanList, (std::vector<int>{0, 1}));
        const FeaturePyramid& a = set.negatives[0];
        const FeaturePyramid& b = set.negatives[1];
        EXPECT_EQ(a.imagePath, data.str() + "/Images/neg-a.jpg");
        EXPECT_EQ(b.imagePath, data.str() + "/Images/neg-b.jpg");
        EXPECT_EQ(a.label, -1);
        EXPECT_EQ(b.imageIndex, 1);
        EXPECT_EQ(a.width, 64);
        EXPECT_EQ(a.height, 48);
        EXPECT_EQ(b.width, 33);
        EXPECT_EQ(b.height, 21);
        // Negatives carry no box, so the four edges are zero.
        EXPECT_EQ(b.boxLeft + b.boxTop + b.boxRight + b.boxBottom, 0);
        EXPECT_TRUE(b.image.empty());
    }
}

// Boxes reaching 2^24 beyond a 60 x 40 picture, the limit of annotated
// coordinates: the crop box and the mirror image's box come back as written.
TEST_F(GenerateTest, BoxesAtTheCoordinateLimitRoundTrip) {
    const int M = MaxAnnotationCoordinate;
    // The window is cut to the 60 x 40 picture, so only the box keeps the huge values. Mirrored in
    // the 60 wide window, -M ... 30 becomes 30 ... 60 + M, which is beyond the limit for
    // annotations and still has to be read back exactly.
    addPicture("wide", 60, 40, {{"car", {-M, 5, 30, 25}}});
    addPicture("tall", 60, 40, {{"car", {10, -M, 50, M}}});
    addPicture("right", 60, 40, {{"car", {10, 5, M, 25}}});
    run(writeList());
    // left, top, right, bottom of samples 0 ... 5 (crop, mirror image).
    const std::vector<Box> expected = {
        {-M, 5, 30, 25}, {30, 5, 60 + M, 25},  // window 0 ... 60 x 0 ... 35
        {10, -M, 50, M}, {10, -M, 50, M},      // window 0 ... 60 x 0 ... 40
        {10, 5, M, 25},  {60 - M, 5, 50, 25},  // window 0 ... 60 x 0 ... 35
    };
    WorkingDirectory cwd(work.path());
    PartModel model;
    TrainingSet set;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    readCroppedData(model, data.path().string(), set);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // A box file whose fields ran together would not give four values and would cause a message,
    // so silence is part of the check.
    EXPECT_EQ(err, "");
    ASSERT_EQ(set.positives.size(), expected.size());
    for (size_t j = 0; j < expected.size(); ++j) {
        const FeaturePyramid& p = set.positives[j];
        EXPECT_TRUE(sameBox({p.boxLeft, p.boxTop, p.boxRight, p.boxBottom}, expected[j]))
            << j << ": " << p.boxLeft << "," << p.boxTop << "," << p.boxRight << "," << p.boxBottom << " from \""
            << readFile(work.path() / "PosSet" / ("00000" + std::to_string(j) + ".txt")) << "\"";
    }
}

TEST(ReadCroppedData, ProgressFieldsAndUnreadableFiles) {
    TempDir work;
    writeFile(work.path() / "PosSet.txt", "1\nPosSet/000000\n");
    // Fields are read in file order, left, right, top, bottom. With three of them the first three
    // edges are set and the bottom stays 0.
    writeFile(work.path() / "PosSet" / "000000.txt", "    20    60    40");  // three fields only
    std::vector<std::string> ids;
    for (int k = 0; k < 250; ++k) ids.push_back("n" + std::to_string(k));
    writeImageList((work.path() / "NegSet.txt").string(), ids);

    WorkingDirectory cwd(work.path());
    PartModel model;
    TrainingSet set;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The folder does not exist, so none of the 250 negative pictures can be opened; the
    // positive's picture was not created either.
    readCroppedData(model, work.str() + "/nowhere", set);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\r   7/ 250\r"), std::string::npos);
    EXPECT_NE(err.find("000000.txt"), std::string::npos);
    // Samples with unreadable files stay in the set with size 0, so positions still match the
    // lines of the lists.
    ASSERT_EQ(set.positives.size(), 1u);
    EXPECT_EQ(set.positives[0].boxLeft, 20);
    EXPECT_EQ(set.positives[0].boxRight, 60);
    EXPECT_EQ(set.positives[0].boxTop, 40);
    EXPECT_EQ(set.positives[0].boxBottom, 0);
    EXPECT_EQ(set.positives[0].width, 0);
    EXPECT_EQ(set.negatives.size(), 250u);
    EXPECT_EQ(set.negatives[249].width, 0);
}

}  // namespace
}  // namespace partdet
