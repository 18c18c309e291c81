// List files, annotation files, label normalisation and class selection.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "data/Annotations.h"
#include "DatasetTestSupport.h"
#include "core/Errors.h"

namespace partdet {
namespace {

using namespace testing_support;
using Points = std::vector<std::pair<int, int>>;

// The lenient reader: its result says only whether the file could be read. A count that is
// missing, negative or not a number therefore gives true with an empty list, where readRunList
// below throws.
TEST(ImageList, ReadsCountThenWholeLinesWithoutCarriageReturns) {
    struct Case {
        const char* name;
        std::string content;
        ImageList expected;
    };
    // The count is an upper limit, and reading also stops where the content ends, so a hundred
    // million with one line gives one entry. Entries are whole lines with their blanks kept; only
    // a CR directly before the LF is dropped, so "a\rb" stays whole while "c\r" becomes "c".
    const std::vector<Case> cases = {
        {"count larger than the lines left", readFile(fixture("list-short.txt")), {"first entry", "  second  "}},
        {"count of a hundred million, one line", "100000000\nonly\n", {"only"}},
        {"words after the count, extra lines", readFile(fixture("list-words.txt")), {"alpha", "beta gamma"}},
        {"count after blank lines", "\n\n  2\nx\ny", {"x", "y"}},
        {"LF only", "2\na\nb\n", {"a", "b"}},
        {"CR kept when not before LF", "2\na\rb\nc\r\n", {"a\rb", "c"}},
        {"zero entries", "0\nleft over\n", {}},
        {"unreadable count", "many\na\n", {}},
        {"negative count", "-3\na\n", {}},
        {"empty file", "", {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.path() / "list.txt";
        writeFile(path, c.content);
        // The old entry must be gone afterwards: the reader replaces the list and does not append
        // to it.
        ImageList list = {"stale"};
        EXPECT_TRUE(readImageList(path.string(), list)) << c.name;
        EXPECT_EQ(list, c.expected) << c.name;
    }
}

TEST(ImageList, CountBeyondTheContentIsReportedOnce) {
    TempDir dir;
    const auto path = (dir.path() / "list.txt").string();
    writeFile(path, "100000000\nonly\n");
    ImageList list;
    FileReadInfo info;
    ASSERT_TRUE(readImageList(path, list, &info));
    // The declared count is kept as written, not cut to the one entry found; the shortfall message
    // needs both numbers.
    EXPECT_EQ(info.declared, 100000000);
    EXPECT_EQ(listShortfall(path, list, info),
              "the list file \"" + path + "\" declares 100000000 entries but holds 1; the missing ones are skipped");
    // The second read reuses list and info, so it must overwrite both. One entry declared and one
    // held is no shortfall, even though a further line follows.
    writeFile(path, "1\nonly\nmore\n");
    ASSERT_TRUE(readImageList(path, list, &info));
    EXPECT_EQ(listShortfall(path, list, info), "");
}

TEST(ImageList, IdentifiersWithWhiteSpaceAreRefusedWithTheirLine) {
    TempDir dir;
    const auto path = (dir.path() / "list.txt").string();
    struct Case {
        std::string content;
        const char* fault;  // "" when every identifier is accepted
    };
    const std::vector<Case> cases = {
        {"2\na\nb\n", ""},
        {"2\r\na\r\nb\r\n", ""},  // the CR before LF is not part of the entry
        {"3\na\nb c\nd\n", "line 3: the identifier \"b c\" contains white space"},
        {"\n\n2 ids\na\n\tb\n", "line 5: the identifier \"\tb\" contains white space"},
        {"1\nx\ry\n", "line 2: the identifier \"x\ry\" contains white space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(path, c.content);
        ImageList list;
        FileReadInfo info;
        // Reading accepts such identifiers; the refusal comes from the separate check, which needs
        // the list and info of the same read.
        ASSERT_TRUE(readImageList(path, list, &info));
        try {
            checkIdentifiers(path, list, info);
            // Reached only when nothing was thrown, so a case that expects a fault fails here.
            EXPECT_STREQ(c.fault, "");
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "list file \"" + path + "\", " + c.fault);
        }
    }
}

// The lists a run depends on: what no sound list could mean is refused with
// the file, the line and the reason; what one could mean is read, with a
// warning where the file is odd.
TEST(RunList, RefusesWhatNoSoundListMeansAndWarnsAboutTheOdd) {
    struct Case {
        const char* name;
        std::string content;  // the file's bytes ("" with `fixtureName` set: that fixture)
        const char* fixtureName;
        ImageList expected;    // when accepted
        std::string fault;     // the error after "list file "<path>"", "" when accepted
        std::string warnings;  // stderr, <path> standing for the path
    };
    const std::string w = "partdet: warning: ";
    const std::string repeated = "3\na\nb\na\n";
    std::string manyRepeats = "13\n";
    for (int k = 0; k < 13; ++k) manyRepeats += "r\n";
    std::string manyWarnings;
    for (int k = 1; k <= 10; ++k)
        manyWarnings += w + "the test list, line " + std::to_string(k + 2) +
                        ": the identifier \"r\" is listed again (before on line 2); the picture is taken again\n";
    manyWarnings += w + "the test list: 2 more identifiers are listed again; each picture is taken again\n";
    // A blank line inside the count is refused when entries follow it, but at the end of the file
    // it is only a shortfall: "4\na\nb\n\n\n" gives two entries and a warning. Lines after the
    // counted entries bring a warning unless they are blank. In "000005\n000007\n" the first
    // identifier is taken as a count of 5, and its leading zeros add the question about a lacking
    // count line.
    const std::vector<Case> cases = {
        {"plain", "2\na\nb\n", nullptr, {"a", "b"}, "", ""},
        {"words after the count", "2 entries follow\na\nb\n", nullptr, {"a", "b"}, "", ""},
        {"byte order mark before the count", "", "list-bom.txt", {"000005", "000007"}, "", ""},
        {"blank line after the counted entries", "2\na\nb\n\n\n", nullptr, {"a", "b"}, "", ""},
        {"empty file", "", nullptr, {}, ": the count of entries is missing (the file is empty or blank)", ""},
        {"blank file", "\n \r\n\n", nullptr, {}, ": the count of entries is missing (the file is empty or blank)", ""},
        {"count is a word", "two\na\nb\n", nullptr, {},
         ", line 1: the count \"two\" is not a whole number (a list starts with its number of entries)", ""},
        {"count with a unit", "\n2x\na\nb\n", nullptr, {},
         ", line 2: the count \"2x\" is not a whole number (a list starts with its number of entries)", ""},
        {"count is a picture name", "2008_000002\n2008_000003\n", nullptr, {},
         ", line 1: the count \"2008_000002\" is not a whole number (a list starts with its number of entries)", ""},
        {"negative count", "-2\na\nb\n", nullptr, {},
         ", line 1: the count \"-2\" is negative (a list starts with its number of entries)", ""},
        {"count out of range", "99999999999\na\n", nullptr, {},
         ", line 1: the count \"99999999999\" is out of range (a list starts with its number of entries)", ""},
        {"blank line among the entries", "", "list-blank-line.txt", {},
         ", line 3: the identifier is empty (a blank line among the 3 entries the count promises)", ""},
        {"blank lines ending the file inside the count", "4\na\nb\n\n\n", nullptr, {"a", "b"}, "",
         w + "the list file \"<path>\" declares 4 entries but holds 2; the missing ones are skipped\n"},
        {"entries after the counted ones", "1\na\nb\n", nullptr, {"a"}, "",
         w + "list file \"<path>\", line 1: the count is 1: the lines after line 2 are ignored\n"},
        {"a list without its count line", "", "list-without-count.txt", {"000002"}, "",
         w + "list file \"<path>\", line 1: the count is 1: the lines after line 2 are ignored (a count written "
             "\"000001\" looks like an identifier: does the file lack its count line?)\n"},
        {"a short list without its count line", "000005\n000007\n", nullptr, {"000007"}, "",
         w + "the list file \"<path>\" declares 5 entries but holds 1; the missing ones are skipped (a count "
             "written \"000005\" looks like an identifier: does the file lack its count line?)\n"},
        {"an identifier listed again", repeated, nullptr, {"a", "b", "a"}, "",
         w + "the test list, line 4: the identifier \"a\" is listed again (before on line 2); the picture is taken "
             "again\n"},
        {"many identifiers listed again", manyRepeats, nullptr, ImageList(13, "r"), "", manyWarnings},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.fixtureName ? fixture(c.fixtureName) : (dir.path() / "list.txt").string();
        // Fixtures are read where they lie; only cases with content of their own write the
        // temporary file.
        if (!c.fixtureName) writeFile(path, c.content);
        ImageList list = {"stale"};
        ::testing::internal::CaptureStderr();
        try {
            readRunList(path, list, "the test list", true);
            // An accepted case must have no expected fault and must have replaced the old entry.
            // For a refused case the list is not looked at, so its content after a throw is not
            // fixed by this test.
            EXPECT_EQ(c.fault, "");
            EXPECT_EQ(list, c.expected);
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "list file \"" + path + "\"" + c.fault);
        }
        // Fetched on both paths, because GoogleTest allows one stderr capture at a time and the
        // next case starts another. It also means that a refused list must print no warning
        // besides its error.
        std::string warnings = ::testing::internal::GetCapturedStderr();
        // The temporary path differs from run to run, so each occurrence is replaced by a fixed
        // mark. The loop ends because the mark does not contain the path.
        for (size_t at; (at = warnings.find(path)) != std::string::npos;) warnings.replace(at, path.size(), "<path>");
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(RunList, FileThatCannotBeReadIsRefusedWithTheReason) {
    TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    // The first path is never created and gets the system's own reason. The other two exist and
    // are refused for what they are, which has to be found out before reading: on POSIX systems a
    // folder can be opened for reading, and opening a FIFO blocks until a writer comes.
    const std::vector<Case> cases = {
        {(dir.path() / "tset.txt").string(), "No such file or directory"},
        {dir.str(), "is a directory"},
        {fifo, "is not a regular file"},
    };
    ::alarm(60);  // a reader that opened the FIFO would wait for a writer for ever
    for (const Case& c : cases) {
        ImageList list;
        try {
            readRunList(c.path, list, "the training list", true);
            // Without this a path that was wrongly accepted would pass unnoticed, since the
            // comparison is made only in the handler.
            ADD_FAILURE() << c.path << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "cannot read the training list \"" + c.path + "\": " + c.reason);
        }
    }
    ::alarm(0);
}

// The list is emptied even on failure, so a caller that ignores the result does not go on with old
// entries.
TEST(ImageList, MissingFileGivesEmptyListAndFalse) {
    TempDir dir;
    ImageList list = {"stale"};
    EXPECT_FALSE(readImageList((dir.path() / "absent.txt").string(), list));
    EXPECT_TRUE(list.empty());
}

TEST(ImageList, WriteThenReadRoundTrips) {
    TempDir dir;
    const auto path = (dir.path() / "out.txt").string();
    writeImageList(path, {"a", "b"});
    EXPECT_EQ(readFile(path), "2\na\nb\n");

    // An empty list still gets its count line, so it can be told from an empty file, which
    // readRunList refuses.
    writeImageList(path, {});
    EXPECT_EQ(readFile(path), "0\n");

    // Blanks around an entry and an empty last entry survive because the reader takes whole lines
    // and the count of 3 says that the final blank line is an entry.
    const ImageList odd = {" blank around ", "PosSet/000001", ""};
    writeImageList(path, odd);
    ImageList back;
    readImageList(path, back);
    EXPECT_EQ(back, odd);
}

// The writer does not create folders, and it reports failure by throwing, unlike readImageList,
// which returns false.
TEST(ImageList, WriteToMissingFolderThrows) {
    TempDir dir;
    EXPECT_THROW(writeImageList((dir.path() / "no" / "such" / "list.txt").string(), {"a"}), Error);
}

TEST(NormalizeLabel, TrimsBlanksOnlyAndLowersAsciiLetters) {
    struct Case {
        std::string in, out;
    };
    // Only the space character is trimmed: a tab stays, and it also shields what lies behind it
    // from trimming. Bytes outside ASCII pass through unchanged, so the T between them is the only
    // one lowered in the last case.
    const std::vector<Case> cases = {
        {"  Person  ", "person"}, {"\tPerson", "\tperson"}, {"Car\t", "car\t"}, {"   ", ""},
        {"", ""},                 {"MiXeD Case 42", "mixed case 42"},           {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        normalizeLabel(text);
        EXPECT_EQ(text, c.out) << '"' << c.in << '"';
    }
}

// chair-bom.txt is chair-crlf.txt behind a UTF-8 byte order mark, which
// must not become part of the picture's file name.
class ReadChair : public ::testing::TestWithParam<const char*> {};
// Each TEST_P of this suite runs once per file, so both files must give the very same values.
INSTANTIATE_TEST_SUITE_P(CrLfWithAndWithoutByteOrderMark, ReadChair,
                         ::testing::Values("chair-crlf.txt", "chair-bom.txt"));

TEST_P(ReadChair, ReadsHeaderObjectsAndOneBasedPoints) {
    Annotation a;
    ASSERT_TRUE(readAnnotation(a, fixture(GetParam())));
    EXPECT_EQ(a.imageFile, "000005.jpg");
    EXPECT_EQ(a.imageHeight, 375);
    EXPECT_EQ(a.imageWidth, 500);
    EXPECT_EQ(a.imageChannels, 3);
    ASSERT_EQ(a.objects.size(), 1u);
    const AnnotatedObject& o = a.objects[0];
    EXPECT_EQ(o.className, "chair");
    EXPECT_EQ(o.subLabel, "rear");
    EXPECT_EQ(o.extraFlag, 0);
    EXPECT_EQ(o.excludeFlag, 0);
    // Points are stored 0-based, one less than the numbers in the file.
    EXPECT_EQ(o.points, (Points{{262, 210}, {323, 338}}));

    EXPECT_EQ(selectClassObjects(a, {"chair"}), 0);
    ASSERT_EQ(a.boxes.size(), 1u);
    EXPECT_EQ(a.boxes[0].left, 262);
    EXPECT_EQ(a.boxes[0].top, 210);
    // The right and bottom edges lie one past the last pixel: the largest x of 323 gives 324, so
    // the width is right - left = 62.
    EXPECT_EQ(a.boxes[0].right, 324);
    EXPECT_EQ(a.boxes[0].bottom, 339);
}

TEST(ReadAnnotation, ReadsEveryObjectOfAMixedFile) {
    Annotation a;
    ASSERT_TRUE(readAnnotation(a, fixture("mixed-objects.txt")));
    EXPECT_EQ(a.imageFile, "street.jpg");
    EXPECT_EQ(a.imageHeight, 120);
    EXPECT_EQ(a.imageWidth, 160);
    ASSERT_EQ(a.objects.size(), 5u);
    EXPECT_EQ(a.objects[0].className, "person");
    EXPECT_EQ(a.objects[1].className, "car");
    EXPECT_EQ(a.objects[1].subLabel, "side");
    EXPECT_EQ(a.objects[1].extraFlag, 7);
    EXPECT_EQ(a.objects[2].excludeFlag, 1);
    EXPECT_EQ(a.objects[3].className, "car");
    // The polygon's extremes come from different points, the largest x from the second and the
    // largest y from the third. SelectClassObjects below expects 0,0 - 30,40 for it.
    EXPECT_EQ(a.objects[3].points, (Points{{0, 0}, {29, 3}, {11, 39}}));
    EXPECT_TRUE(a.objects[4].points.empty());
}

TEST(ReadAnnotation, ObjectCountIsTrustedOnlyAsFarAsTheContentGoes) {
    TempDir dir;
    const auto path = (dir.path() / "cut.txt").string();
    for (const char* count : {"3", "2000000000"}) {
        SCOPED_TRACE(count);
        // The layout is the picture name, then height, width and channels, then the object count.
        // Each object has a heading line, class, sub-label, extra and exclude flag, point count
        // and the x y pairs. Here only one object follows, whatever the count says.
        writeFile(path, std::string("pic.jpg\n10 20 3\n") + count + "\n# one\ncar\nside\n0 0\n2\n1 1 4 4\n");
        Annotation a;
        FileReadInfo info;
        ASSERT_TRUE(readAnnotation(a, path, &info));
        // Both counts fit int, so neither is refused. The declared value is kept for the caller,
        // while the objects are limited to what the file holds; room must not be set aside for two
        // thousand million of them.
        EXPECT_EQ(std::to_string(info.declared), count);
        ASSERT_EQ(a.objects.size(), 1u);
        EXPECT_EQ(a.objects[0].points.size(), 2u);
        EXPECT_EQ(selectClassObjects(a, {"car"}), 0);
        EXPECT_EQ(a.boxes.size(), 1u);
    }
}

TEST(ReadAnnotation, SizesAndCoordinatesOutsideTheirRangeAreRefused) {
    TempDir dir;
    const auto path = (dir.path() / "a.txt").string();
    // Builds a file with one car of two points in which only the sizes (height before width) and
    // the points vary.
    auto file = [](const std::string& sizes, const std::string& points) {
        return "pic.jpg\n" + sizes + " 3\n1\n# one\ncar\nside\n0 0\n2\n" + points + "\n";
    };
    struct Case {
        std::string content;
        const char* fault;  // "" when accepted
    };
    // The limits themselves are accepted: 16777216 either way for coordinates, 0 to 16777216 for
    // sizes. The refused numbers still fit int, so they parse and only the range check stops them.
    // Near the ends of int, the step to 0-based points or the + 1 of a box edge could overflow.
    const std::vector<Case> cases = {
        {file("16777216 16777216", "-16777216 -16777216 16777216 16777216"), ""},
        {file("10 20", "-2147483648 1 4 4"),
         "point 1 of object 1: the x coordinate -2147483648 is out of range (-16777216 ... 16777216)"},
        {file("10 20", "1 1 4 2147483647"),
         "point 2 of object 1: the y coordinate 2147483647 is out of range (-16777216 ... 16777216)"},
        {file("-1 20", "1 1 4 4"), "the picture height -1 is out of range (0 ... 16777216)"},
        {file("10 2147483647", "1 1 4 4"), "the picture width 2147483647 is out of range (0 ... 16777216)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(path, c.content);
        Annotation a;
        try {
            readAnnotation(a, path);
            EXPECT_STREQ(c.fault, "");
        } catch (const Error& e) {
            // A range fault names the point and the object but no line, so a colon follows the
            // path here; the unreadable numbers of the next test have a comma and the line
            // instead.
            EXPECT_EQ(std::string(e.what()), "annotation file \"" + path + "\": " + c.fault);
        }
    }
}

// A number that cannot be read is an error naming the file, the line and
// the text, never a silent end of the objects (a point count "x" once left
// one object of four).
TEST(ReadAnnotation, MalformedNumbersAreRefusedWithTheirLine) {
    TempDir dir;
    const auto path = (dir.path() / "a.txt").string();
    struct Case {
        std::string content;
        const char* fault;
    };
    const std::string head = "pic.jpg\n120 160 3\n2\n# one\ncar\nside\n0 0\n2\n1 1 40 30\n# two\ncar\nside\n";
    const std::vector<Case> cases = {
        {head + "0 0\nx\n1 1 40 30\n", "line 14: object 2: the point count \"x\" is not a whole number"},
        {head + "0 0\n2\n1 1 4O 30\n", "line 15: point 2 of object 2: the x coordinate \"4O\" is not a whole number"},
        {head + "0 0\n2\n1 1 40 3.5\n", "line 15: point 2 of object 2: the y coordinate \"3.5\" is not a whole number"},
        {head + "0 -\n2\n1 1 40 30\n", "line 13: object 2: the exclude flag \"-\" is not a whole number"},
        {head + "yes 0\n2\n1 1 40 30\n", "line 13: object 2: the extra flag \"yes\" is not a whole number"},
        {head + "0 0\n99999999999\n1 1 40 30\n", "line 14: object 2: the point count \"99999999999\" is out of range"},
        {"pic.jpg\n120 wide 3\n0\n", "line 2: the picture width \"wide\" is not a whole number"},
        {"pic.jpg\n\n\n120 160 3\ntwo\n", "line 5: the object count \"two\" is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        writeFile(path, c.content);
        Annotation a;
        try {
            readAnnotation(a, path);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "annotation file \"" + path + "\", " + c.fault);
        }
    }
    // The same file with sound numbers, and one that ends inside an object,
    // read as before; each object knows the line of its first point.
    for (const std::string& content : {head + "0 0\n2\n1 1 40 30\n", head + "0 0\n2\n1 1 40"}) {
        writeFile(path, content);
        Annotation a;
        ASSERT_TRUE(readAnnotation(a, path));
        ASSERT_EQ(a.objects.size(), 2u);
        EXPECT_EQ(a.objects[0].line, 9);
        EXPECT_EQ(a.objects[1].line, 15);
    }
}

// Boxes that are odd but usable keep their handling and get a note naming
// what is odd; the warning names the file and the line of the points.
TEST(OddBoxNote, NamesReversedCornersNoAreaAndBoxesBeyondThePicture) {
    struct Case {
        const char* name;
        // The notes print these values plus 1, as the annotation file has them: (49,29) appears as
        // 50,30.
        Points points;  // 0-based, as stored
        const char* note;
    };
    // In a 160 x 120 picture the last 0-based pixel is 159,119, so x = 160 already reaches
    // outside, and a box ending at x = -1 lies wholly outside. Only two-point boxes are expected
    // to have their corner order noted; a polygon may run in any order. When two notes apply they
    // are joined by a semicolon, and the second uses the sorted corners.
    const Case cases[] = {
        {"sound", {{0, 0}, {159, 119}}, ""},
        {"polygon in any order", {{50, 10}, {10, 40}, {30, 5}}, ""},
        {"no points", {}, ""},
        {"reversed", {{49, 29}, {9, 9}}, "has its corners in reverse order (50,30 then 10,10), taken as 10,10 - 50,30"},
        {"other diagonal", {{9, 29}, {49, 9}}, "has its corners in reverse order (10,30 then 50,10), taken as 10,10 - 50,30"},
        {"one column", {{9, 9}, {9, 29}}, "10,10 - 10,30 encloses no area between its corners, taken as one pixel wide"},
        {"one point", {{9, 9}}, "10,10 - 10,10 encloses no area between its corners, taken as one pixel wide"},
        {"partly outside", {{100, 50}, {160, 90}}, "101,51 - 161,91 reaches outside the annotated 160 x 120 picture"},
        {"left of the picture", {{-20, 5}, {-1, 40}}, "-19,6 - 0,41 lies wholly outside the annotated 160 x 120 picture"},
        {"reversed and outside", {{200, 10}, {150, 30}},
         "has its corners in reverse order (201,11 then 151,31), taken as 151,11 - 201,31; 151,11 - 201,31 reaches "
         "outside the annotated 160 x 120 picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnnotatedObject object;
        object.className = "car";
        object.points = c.points;
        object.line = 12;
        EXPECT_EQ(oddBoxNote(object, 160, 120), c.note);
        const std::string warning = oddBoxWarning(object, 160, 120, "a.txt");
        // An empty note must give an empty warning, without the file and line in front. The test
        // on *c.note looks at the first character, which is the terminator when the note is empty.
        EXPECT_EQ(warning, *c.note ? std::string("annotation file \"a.txt\", line 12: the car box ") + c.note : "");
    }
    AnnotatedObject unknownSize;
    unknownSize.points = {{500, 500}, {600, 700}};
    EXPECT_EQ(oddBoxNote(unknownSize, 0, 0), "");  // a picture of unknown size bounds nothing
}

TEST(ReadAnnotation, MissingFileIsAPictureWithoutObjects) {
    TempDir dir;
    Annotation a;
    // Two objects left from before show that the annotation is cleared even when the file is
    // missing; the selection then runs on an empty list without fault.
    a.objects.resize(2);
    EXPECT_FALSE(readAnnotation(a, (dir.path() / "absent.txt").string()));
    EXPECT_TRUE(a.objects.empty());
    EXPECT_EQ(selectClassObjects(a, {"car"}), 0);
    EXPECT_TRUE(a.boxes.empty());
}

// The selection works in place: the dropped objects leave a.objects, the others keep their order,
// and boxes[i] belongs to objects[i]. The result of 1 is not the number dropped, which is three of
// five here.
TEST(SelectClassObjects, KeepsWantedNonExcludedObjectsWithPoints) {
    Annotation a;
    ASSERT_TRUE(readAnnotation(a, fixture("mixed-objects.txt")));
    // Person dropped (other class), object 3 excluded, object 5 has no points.
    EXPECT_EQ(selectClassObjects(a, {"car"}), 1);
    ASSERT_EQ(a.objects.size(), 2u);
    ASSERT_EQ(a.boxes.size(), 2u);
    EXPECT_EQ(a.objects[0].extraFlag, 7);
    // An exclude flag of 2 does not exclude, while object 3 with flag 1 is left out, so a test for
    // any non-zero flag would lose this object.
    EXPECT_EQ(a.objects[1].excludeFlag, 2);
    EXPECT_EQ(a.boxes[0].left, 9);
    EXPECT_EQ(a.boxes[0].top, 19);
    EXPECT_EQ(a.boxes[0].right, 49);
    EXPECT_EQ(a.boxes[0].bottom, 79);
    EXPECT_EQ(a.boxes[1].left, 0);
    EXPECT_EQ(a.boxes[1].top, 0);
    EXPECT_EQ(a.boxes[1].right, 30);
    EXPECT_EQ(a.boxes[1].bottom, 40);
}

TEST(SelectClassObjects, MatchesClassNamesExactly) {
    auto object = [](const std::string& name) {
        AnnotatedObject o;
        o.className = name;
        // The object needs a point, since one without points is dropped whatever its class.
        o.points = {{5, 6}};
        return o;
    };
    struct Case {
        std::vector<std::string> objects;
        std::vector<std::string> classNames;
        size_t kept;
    };
    // Names are compared as they stand, with no trimming or lowering, so labels and wanted names
    // must already have the same form. An empty list of classes keeps nothing; it does not mean
    // every class.
    const std::vector<Case> cases = {
        {{"car", "person"}, {"person"}, 1},
        {{"car", "person"}, {"car", "person"}, 2},
        {{"\tcar", "car "}, {"car"}, 0},
        {{"car"}, {"Car"}, 0},
        {{"car"}, {}, 0},
    };
    for (const auto& c : cases) {
        Annotation a;
        for (const auto& name : c.objects) a.objects.push_back(object(name));
        a.boxes.resize(4);  // stale boxes are replaced
        selectClassObjects(a, c.classNames);
        EXPECT_EQ(a.objects.size(), c.kept);
        ASSERT_EQ(a.boxes.size(), c.kept);
        for (const auto& box : a.boxes) {
            // The single point 5,6 becomes a box of one pixel, 5,6 - 6,7, because the far edges
            // are exclusive.
            EXPECT_EQ(box.left, 5);
            EXPECT_EQ(box.top, 6);
            EXPECT_EQ(box.right, 6);
            EXPECT_EQ(box.bottom, 7);
        }
    }
}

TEST(DatasetPaths, UseSlashPatternsOfAnyLength) {
    EXPECT_EQ(imagePathFor("D:/data", "000012"), "D:/data/Images/000012.jpg");
    EXPECT_EQ(annotationPathFor("../shared/data/uiuc-cars", "pos-0"), "../shared/data/uiuc-cars/Annotations/pos-0.txt");
    // A folder name of 400 characters shows that the path is not cut to a fixed length; comparing
    // the size is enough to notice a lost character.
    const std::string longFolder(400, 'd');
    EXPECT_EQ(imagePathFor(longFolder, "x").size(), 400u + std::string("/Images/x.jpg").size());
}

}  // namespace
}  // namespace partdet
