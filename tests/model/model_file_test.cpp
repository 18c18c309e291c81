// Model file writer layout, reader, round trips and refused files.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model/ModelFile.h"
#include "TestModels.h"

using namespace partdet;
using partdet::fixtures::ScratchDir;

namespace {

// Bias_Neg enters the threshold cap; each test reads with its own value.

double rounded8(double v) {
    // The longest finite double in this format takes 309 digits, a sign, the point and 8 decimals,
    // so 512 characters cannot cut the text short.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.8f", v);
    // Going through decimal text gives the very double a parser gets from the written digits, so
    // callers can compare with EXPECT_EQ and no tolerance. Example: 0.123456789 becomes
    // "0.12345679" and then the double nearest to that.
    return std::strtod(buf, nullptr);
}

// Same tree and integers; reals equal to the written value rounded to 8 places.
void expectSameModel(const PartModel& written, const PartModel& read) {
    EXPECT_EQ(read.rootGroup, written.rootGroup);
    EXPECT_EQ(read.levelCount, written.levelCount);
    EXPECT_EQ(read.componentCount, written.componentCount);
    // Compared with the list length and not with written.nodeCount, because the writer counts the
    // lists itself and a hand-built model may leave that field unset.
    EXPECT_EQ(read.nodeCount, static_cast<int>(written.nodes.size()));
    EXPECT_EQ(read.componentView, written.componentView);
    EXPECT_EQ(read.levelOctave, written.levelOctave);
    // The threshold is not compared in this helper: reading may lower it to the cap, so a test
    // that depends on it checks it separately.
    EXPECT_EQ(read.globalBias, rounded8(written.globalBias));
    // ASSERT stops here on a length mismatch, since the loop below indexes both lists with one i.
    // It leaves only this helper; the calling test carries on.
    ASSERT_EQ(read.nodes.size(), written.nodes.size());
    for (size_t i = 0; i < written.nodes.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        const ModelNode& w = written.nodes[i];
        const ModelNode& r = read.nodes[i];
        EXPECT_EQ(r.id, w.id);
        EXPECT_EQ(r.component, w.component);
        EXPECT_EQ(r.children, w.children);
        EXPECT_EQ(r.level, w.level);
        EXPECT_EQ(r.mirrorId, w.mirrorId);
        EXPECT_EQ(r.anchorX, w.anchorX);
        EXPECT_EQ(r.anchorY, w.anchorY);
        EXPECT_EQ(r.width, w.width);
        EXPECT_EQ(r.height, w.height);
        EXPECT_EQ(r.hogCount, w.hogCount);
        EXPECT_EQ(r.shapeCount, w.shapeCount);
        EXPECT_EQ(r.bias, rounded8(w.bias));
        ASSERT_EQ(r.hogWeights.size(), w.hogWeights.size());
        // ASSERT ends the helper at the first wrong weight, so a shifted list reports one index
        // and not hundreds of them.
        for (size_t k = 0; k < w.hogWeights.size(); ++k) ASSERT_EQ(r.hogWeights[k], rounded8(w.hogWeights[k])) << k;
        ASSERT_EQ(r.shapeWeights.size(), w.shapeWeights.size());
        for (size_t k = 0; k < w.shapeWeights.size(); ++k) EXPECT_EQ(r.shapeWeights[k], rounded8(w.shapeWeights[k]));
    }
    ASSERT_EQ(read.groups.size(), written.groups.size());
    for (size_t g = 0; g < written.groups.size(); ++g) {
        EXPECT_EQ(read.groups[g].scanGroup, written.groups[g].scanGroup);
        EXPECT_EQ(read.groups[g].nodeIds, written.groups[g].nodeIds);
    }
}

// Smallest model that shows every kind of line in the layout: a root with one child and a part
// with deformation weights. nodeCount, hogCount and shapeCount stay unset because the writer takes
// them from the lists. The root has 4 weights for 2 x 1 cells, far from the 32 per cell a readable
// file needs, so this model is for the writer alone.
PartModel tinyModel() {
    PartModel m;
    m.levelCount = 2;
    m.componentCount = 1;
    m.componentView = {0};
    m.levelOctave = {0, 1};
    m.globalBias = 1.5;
    m.threshold = -0.25;
    m.nodes.resize(2);
    ModelNode& root = m.nodes[0];
    root.id = 0;
    root.component = 0;
    root.children = {1};
    root.level = 0;
    root.mirrorId = 0;
    root.bias = 0.75;
    root.width = 2;
    root.height = 1;
    root.hogWeights = {1, 2, 3, 4};
    ModelNode& part = m.nodes[1];
    part.id = 1;
    part.component = 0;
    part.level = 1;
    part.mirrorId = 1;
    part.bias = -1;
    part.anchorX = 1;
    part.width = 1;
    part.height = 1;
    part.hogWeights = {0.5, -0.5};
    part.shapeWeights = {0.1, 0.2, 0.3, 0.4};
    m.groups.resize(1);
    m.groups[0].scanGroup = 0;
    m.groups[0].nodeIds = {0};
    return m;
}

}  // namespace

// Compares the whole text, so a change of field order, column width or blank line fails here.
// Integers take 8 columns and reals 16. The root's 4 weights over 2 * 1 cells make two planes,
// hence two lines. An empty list still takes its line: the root has no deformation weights and the
// part no children, and both leave a blank one.
TEST(ModelFileWriter, ExactLayout) {
    // Counts come from the list lengths; one line per plane of width*height.
    const std::string expected =
        "       0       2       1       2       1      1.50000000     -0.25000000\n"
        "       0\n"
        "       0       1\n"
        "\n"
        "       0       0       1       0       0      0.75000000\n"
        "       0       0       2       1\n"
        "       4       0\n"
        "       1\n"
        "      1.00000000      2.00000000\n"
        "      3.00000000      4.00000000\n"
        "\n"
        "\n"
        "       1       0       0       1       1     -1.00000000\n"
        "       1       0       1       1\n"
        "       2       4\n"
        "\n"
        "      0.50000000\n"
        "     -0.50000000\n"
        "      0.10000000      0.20000000      0.30000000      0.40000000\n"
        "\n"
        "       0       1       0\n"
        "\n";
    EXPECT_EQ(formatModelFile(tinyModel()), expected);

    // The file must hold the same bytes as the formatted string; other tests rely on this when
    // they compare models through formatModelFile.
    ScratchDir dir;
    writeModelFile(tinyModel(), dir.file("m.txt"));
    EXPECT_EQ(fixtures::readFile(dir.file("m.txt")), expected);
}

// Numbers are separated by whitespace alone, so a value as wide as its column would run into the
// one before it. 10000000 has 8 digits and fills the 8 columns, so it is written with an extra
// blank as 9 characters; 9999999 has 7 and gets its blank from the padding. For reals the limit is
// 16 characters, as in 1000000.00000000.
TEST(ModelFileWriter, FieldFillingValuesKeepOneBlank) {
    struct Case {
        int rootGroup;
        double globalBias;
        const char* intField;
        const char* realField;
    };
    const Case cases[] = {
        {9999999, 999999.99999999, " 9999999", " 999999.99999999"},          // one short of full: plain padding
        {10000000, 1000000.0, " 10000000", " 1000000.00000000"},             // fills the field
        {-1000000, -100000.0, " -1000000", " -100000.00000000"},             // fills the field, negative
        {-999999, -99999.5, " -999999", " -99999.50000000"},                 // one short, negative
        {1234567890, 123456789012.0, " 1234567890", " 123456789012.00000000"},  // wider than the field
    };
    for (const Case& c : cases) {
        // A model without nodes is enough, since both fields under test stand in the header line.
        // The writer formats it without checking that rootGroup names an existing group.
        PartModel m;
        m.rootGroup = c.rootGroup;
        m.globalBias = c.globalBias;
        const std::string text = formatModelFile(m);
        const std::string intField(c.intField), realField(c.realField);
        EXPECT_EQ(text.substr(0, intField.size()), intField) << c.rootGroup;
        // Four small integers of 8 columns each stand between the two fields. The first field may
        // be wider than 8, so its real length is added: " 10000000" gives 9 + 32 = 41.
        const size_t realStart = intField.size() + 4 * 8;
        EXPECT_EQ(text.substr(realStart, realField.size()), realField) << c.globalBias;
    }
}

// Writes, reads and writes again, for a tree without parts and one with three levels. Integers
// must come back exactly, reals as rounded to 8 places, and the links the file does not hold must
// be rebuilt.
TEST(ModelFileRoundTrip, SameTreeIntegersAndRoundedReals) {
    const float biasNeg = 10.0f;  // keeps the cap far above the thresholds used here
    struct Case {
        const char* name;
        PartModel model;
        int maxOctave;
    };
    std::vector<Case> cases = {{"root only", fixtures::rootOnlyModel(), 0}, {"parts 0 1 1", fixtures::partsModel(), 1}};
    // Reals that need rounding, vanish, or fill their field.
    const double awkward[] = {0.123456789, 4.9e-9, 5.1e-9, -4e-9, 1234567.123456789, -100000.25, 1e-12, 2.5};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the first eight appearance weights of node 0; both fixtures have 192 there,
        // so the list keeps its length and still matches the node's size.
        for (size_t k = 0; k < sizeof awkward / sizeof awkward[0]; ++k) c.model.nodes[0].hogWeights[k] = awkward[k];
        // 1000000.00000000 is 16 characters and fills its column, so this bias can be read back
        // only if the writer put a blank before it.
        c.model.nodes[1].bias = 1000000.0;
        ScratchDir dir;
        writeModelFile(c.model, dir.file("model.txt"));
        PartModel read;
        // Set before reading because the names are not part of the file: the check below shows
        // that the reader leaves them alone while it replaces the tree.
        read.classNames = {"car"};
        readModelFile(read, dir.file("model.txt"), biasNeg);
        expectSameModel(c.model, read);
        // Compared without rounding, so it holds only while the fixture's threshold survives 8
        // decimals and stays below the cap.
        EXPECT_EQ(read.threshold, c.model.threshold);
        EXPECT_EQ(read.maxOctave, c.maxOctave);
        EXPECT_EQ(read.classNames, std::vector<std::string>{"car"});
        // Literal values, because rounded8 formats the way the writer does and could share a
        // mistake with it. 4.9e-9 is under half of the last place and becomes 0, while 5.1e-9 is
        // over half and becomes 0.00000001.
        EXPECT_EQ(read.nodes[0].hogWeights[0], 0.12345679);
        EXPECT_EQ(read.nodes[0].hogWeights[1], 0.0);
        EXPECT_EQ(read.nodes[0].hogWeights[2], 0.00000001);
        EXPECT_EQ(read.nodes[0].hogWeights[4], 1234567.12345679);
        for (const ModelNode& n : read.nodes) {
            // The file lists children only, so parentId is derived by the reader. The test finds
            // the parent on its own by searching the child lists; a root is in none of them and
            // keeps -1.
            int expectedParent = -1;
            for (const ModelNode& p : read.nodes)
                for (int child : p.children)
                    if (child == n.id) expectedParent = p.id;
            EXPECT_EQ(n.parentId, expectedParent) << n.id;
        }
        // Writing the read model again gives the same bytes.
        writeModelFile(read, dir.file("again.txt"));
        // A value already rounded to 8 places prints the same digits again, so the second file
        // must match byte for byte. EXPECT_TRUE on the comparison keeps a failure from printing
        // both files in full.
        EXPECT_TRUE(fixtures::readFile(dir.file("again.txt")) == fixtures::readFile(dir.file("model.txt")));
    }
}

// The record of enlarged pyramids: written only for upsampleOctaves 1, as a
// trailing line after everything else, so that a model without it keeps
// its bytes, a file without it (any file written before it existed) reads
// as 0, and a reader that stops after the groups sees the same tree.
TEST(ModelFileRecord, UpsampleOctavesTrailsTheTreeAndIsReadBack) {
    const float biasNeg = 10.0f;
    const std::string dir = std::string(PARTDET_TEST_DATA_DIR) + "/model/";
    PartModel plain, upsampled;
    readModelFile(plain, dir + "valid_parts.txt", biasNeg);
    readModelFile(upsampled, dir + "valid_parts_upsampled.txt", biasNeg);
    EXPECT_EQ(plain.upsampleOctaves, 0);
    EXPECT_EQ(upsampled.upsampleOctaves, 1);
    // Both sides come from files here, so the two data files must describe the same tree and
    // differ in the record alone.
    expectSameModel(plain, upsampled);

    const std::string without = formatModelFile(plain);
    const std::string with = formatModelFile(upsampled);
    // Must hold before the substr calls below: substr throws when its start lies beyond the end of
    // the string.
    ASSERT_GT(with.size(), without.size());
    EXPECT_EQ(with.substr(0, without.size()), without);  // the tree's text is unchanged
    EXPECT_EQ(with.substr(without.size()), "Upsample_Octaves       1\n");

    // Reading a model with the record replaces the value; a file without it
    // sets it back to 0.
    ScratchDir scratch;
    writeModelFile(upsampled, scratch.file("up.txt"));
    // One object takes both reads, first to 1 and then back to 0, so a value left over from the
    // earlier file would show.
    PartModel read = fixtures::partsModel();
    readModelFile(read, scratch.file("up.txt"), biasNeg);
    EXPECT_EQ(read.upsampleOctaves, 1);
    readModelFile(read, dir + "valid_parts.txt", biasNeg);
    EXPECT_EQ(read.upsampleOctaves, 0);

    // Detections with another setting than the model's are warned about,
    // naming the file and both values.
    EXPECT_EQ(upsampleMismatch(upsampled, "m.txt", 1), "");
    EXPECT_EQ(upsampleMismatch(plain, "m.txt", 0), "");
    // Pairs of pointers, so the two models are not copied into the list. Each model meets the
    // setting it was not trained with: 0 against 1, then 1 against 0.
    for (const auto& [model, configured] : {std::pair{&plain, 1}, std::pair{&upsampled, 0}}) {
        const std::string warning = upsampleMismatch(*model, "m.txt", configured);
        // rfind with start position 0 can match only at the beginning, so this tests a prefix and
        // leaves the rest of the warning free to change.
        EXPECT_EQ(warning.rfind("warning: model file \"m.txt\" was trained with Upsample_Octaves " +
                                    std::to_string(model->upsampleOctaves) + ", but Config.txt sets Upsample_Octaves " +
                                    std::to_string(configured),
                                0),
                  0u)
            << warning;
    }
}

// The threshold read is the smaller of the stored one and biasNeg * globalBias - 1.1. With 10 and
// 0.5 the cap is about 3.9: a stored 7 becomes 3.9, a stored -2 stays. A negative bias pulls the
// cap lower still: 0.1 * -2 - 1.1 is about -1.3.
TEST(ModelFileReader, ThresholdIsCappedByGlobalBias) {
    struct Case {
        float biasNeg;
        double globalBias, threshold, expected;
    };
    // The comparison is exact, so the cap's constant must be the float value: the double 1.1
    // differs from it by about 2.4e-8 and would fail.
    const double c11 = 1.100000023841858;  // the single-precision 1.1 widened
    const Case cases[] = {
        {10.0f, 0.5, 7.0, 10.0 * 0.5 - c11},          // above the cap: capped
        {10.0f, 0.5, -2.0, -2.0},                     // below: kept
        {1.0f, 0.0, 0.0, -c11},                       // zero bias: cap -1.1
        {0.1f, -2.0, 5.0, double(0.1f) * -2.0 - c11},  // Bias_Neg widened from float
    };
    for (const Case& c : cases) {
        const float biasNeg = c.biasNeg;
        PartModel m = fixtures::rootOnlyModel();
        m.globalBias = c.globalBias;
        m.threshold = c.threshold;
        ScratchDir dir;
        writeModelFile(m, dir.file("m.txt"));
        PartModel read;
        // The optional last argument receives the stored threshold, so a caller can still tell
        // what the file said after the cap has been applied.
        double stored = 0.0;
        readModelFile(read, dir.file("m.txt"), biasNeg, &stored);
        EXPECT_EQ(read.threshold, c.expected) << c.biasNeg << " " << c.globalBias << " " << c.threshold;
        EXPECT_EQ(stored, c.threshold);  // the file's value, before the cap
    }
}

// The reader takes numbers one after another and knows from the counts how many belong to each
// list, so line breaks and blank lines carry no meaning. The same file is read in three layouts
// and must give the same model.
TEST(ModelFileReader, LayoutDoesNotMatter) {
    const float biasNeg = 1.0f;
    ScratchDir dir;
    writeModelFile(fixtures::partsModel(), dir.file("layout.txt"));
    const std::string text = fixtures::readFile(dir.file("layout.txt"));
    std::string oneLine, onePerLine;
    bool inWord = false;
    for (char ch : text) {
        // Blank and newline are the only whitespace the writer emits, so no other character needs
        // handling here.
        const bool space = ch == ' ' || ch == '\n';
        if (!space) {
            oneLine += ch;
            onePerLine += ch;
        } else if (inWord) {
            oneLine += ' ';
            onePerLine += "\r\n";  // CR LF and tabs count as whitespace too
        }
        inWord = !space;
    }
    fixtures::writeText(dir.file("one-line.txt"), oneLine);
    fixtures::writeText(dir.file("per-line.txt"), "\t" + onePerLine);
    PartModel reference, a, b;
    readModelFile(reference, dir.file("layout.txt"), biasNeg);
    readModelFile(a, dir.file("one-line.txt"), biasNeg);
    readModelFile(b, dir.file("per-line.txt"), biasNeg);
    EXPECT_TRUE(formatModelFile(a) == formatModelFile(reference));
    EXPECT_TRUE(formatModelFile(b) == formatModelFile(reference));
}

// Reads a small model over a larger one. The old tree has ten nodes and three levels; nodes, level
// data or child ids left from it would point past the two nodes that remain.
TEST(ModelFileReader, ReplacesTheWholeTree) {
    const float biasNeg = 1.0f;
    ScratchDir dir;
    writeModelFile(fixtures::rootOnlyModel(), dir.file("small.txt"));
    PartModel m = fixtures::partsModel();
    readModelFile(m, dir.file("small.txt"), biasNeg);
    EXPECT_EQ(m.nodes.size(), 2u);
    EXPECT_EQ(m.levelCount, 1);
    EXPECT_EQ(m.maxOctave, 0);
    EXPECT_TRUE(m.nodes[0].children.empty());
    EXPECT_EQ(m.nodes[0].width, 3);
}

// A node may have at most 16 x 12 cells. Each side is exceeded by one on its own, so a check of
// the area or of one side alone would fail.
TEST(ModelFileReader, NodeSizeLimit) {
    const float biasNeg = 1.0f;
    struct Case {
        int width, height;
        const char* message;  // nullptr: loads
    };
    const Case cases[] = {
        {16, 12, nullptr},
        {17, 12, "Node    4 : (  17,   12) "},
        {16, 13, "Node    4 : (  16,   13) "},
        {1000, 12, "Node    4 : (1000,   12) "},
    };
    for (const Case& c : cases) {
        PartModel m;
        m.levelCount = 1;
        m.levelOctave = {0};
        m.componentCount = 5;
        m.componentView = {0, 0, 1, 1, 2};
        for (int i = 0; i < 5; ++i) m.nodes.push_back(fixtures::makeNode(i, i, 0, i, 1, 1));
        // Only the last of the five nodes changes size, so the message must name node 4 and not
        // the first node or a count.
        m.nodes[4] = fixtures::makeNode(4, 4, 0, 4, c.width, c.height);
        m.groups.resize(1);
        m.groups[0].scanGroup = 0;
        m.groups[0].nodeIds = {0, 1, 2, 3, 4};
        ScratchDir dir;
        // Writing must succeed for the oversized nodes too: the limit is applied when reading.
        writeModelFile(m, dir.file("m.txt"));
        PartModel read = fixtures::rootOnlyModel();
        if (!c.message) {
            readModelFile(read, dir.file("m.txt"), biasNeg);
            // 16 * 12 cells of 32 planes make 6144 weights, the longest list a node can have.
            EXPECT_EQ(read.nodes[4].hogWeights.size(), 16u * 12u * 32u);
            continue;
        }
        try {
            readModelFile(read, dir.file("m.txt"), biasNeg);
            ADD_FAILURE() << "accepted " << c.width << " x " << c.height;
        } catch (const OversizedNodeError& e) {
            // The whole text is compared, with its column padding and the blank at the end.
            EXPECT_STREQ(e.what(), c.message);
        }
        // The refusal must come before anything is stored: the model passed in is still the one it
        // was.
        EXPECT_TRUE(formatModelFile(read) == formatModelFile(fixtures::rootOnlyModel()));
    }
}

// Scan maps cost about 400 kB a node: a model of more than MaxModelNodes
// nodes is refused from its header, naming the file and the count.
TEST(ModelFileReader, NodeCountLimit) {
    const float biasNeg = 1.0f;
    // The limit itself must load and one node more must be refused, which pins the comparison to
    // "more than".
    for (const int n : {MaxModelNodes, MaxModelNodes + 1}) {
        SCOPED_TRACE(n);
        // n one-cell roots, one component each, all in the root group.
        PartModel m;
        m.levelCount = 1;
        m.levelOctave = {0};
        m.componentCount = n;
        m.groups.resize(1);
        m.groups[0].scanGroup = 0;
        for (int i = 0; i < n; ++i) {
            m.componentView.push_back(i / 2);
            m.nodes.push_back(fixtures::makeNode(i, i, 0, i, 1, 1));
            m.groups[0].nodeIds.push_back(i);
        }
        ScratchDir dir;
        const std::string path = dir.file("m.txt");
        writeModelFile(m, path);
        PartModel read = fixtures::rootOnlyModel();
        if (n <= MaxModelNodes) {
            readModelFile(read, path, biasNeg);
            EXPECT_EQ(read.nodeCount, n);
            continue;
        }
        try {
            readModelFile(read, path, biasNeg);
            ADD_FAILURE() << "accepted";
        } catch (const ModelFileError& e) {
            // The message spells out 2049 and 2048, so a change of MaxModelNodes needs a change
            // here as well.
            EXPECT_EQ(std::string(e.what()), "model file \"" + path + "\": it has 2049 nodes, more than the 2048 a "
                                             "model may have (while a picture is scanned every node holds about 400 kB "
                                             "of scan maps)");
        }
        EXPECT_TRUE(formatModelFile(read) == formatModelFile(fixtures::rootOnlyModel()));
    }
}

TEST(ModelFileReader, RefusesBrokenFiles) {
    const float biasNeg = 1.0f;
    const std::string dir = std::string(PARTDET_TEST_DATA_DIR) + "/model/";
    {
        // Control case: if the intact file did not load, the refusals below could all come from
        // one shared cause and prove nothing.
        PartModel valid;
        ASSERT_NO_THROW(readModelFile(valid, dir + "valid_parts.txt", biasNeg));  // the files below break it once each
        EXPECT_EQ(valid.maxOctave, 1);
    }
    struct Case {
        const char* file;
        // A part of the expected message, so a file refused for some other reason than its own
        // fault fails the test.
        const char* fault;
    };
    // Numbers must match their kind as written: "2.0" is refused as a child count although its
    // value is whole. Out-of-range reals are quoted as they stand in the file, such as 1e300, and
    // not reformatted.
    const Case cases[] = {
        {"empty.txt", "ends early: rootGroup is missing"},
        {"truncated.txt", "ends early"},
        {"bad_real.txt", "cannot read globalBias: \"0.2.5\" is not a real number"},
        {"bad_integer.txt", "cannot read node 1: width: \"x1\" is not an integer"},
        {"bad_weight.txt", "cannot read node 1: appearance weight 5: \"1,5\" is not a real number"},
        {"real_for_integer.txt", "cannot read node 0: child count: \"2.0\" is not an integer"},
        {"negative_count.txt", "the node count is -3"},
        {"child_out_of_range.txt", "node 0: child 7 is out of range"},
        {"component_out_of_range.txt", "node 2: component 1 is out of range"},
        {"child_skips_level.txt", "node 0: child 2 is not one level down"},
        {"hog_count_mismatch.txt", "node 1: hogCount 31 does not match its size"},
        {"shape_count_mismatch.txt", "node 2: a part must have 4 deformation weights, not 3"},
        {"mirror_other_size.txt", "node 1: mirror 2 has another size"},
        {"mirror_not_symmetric.txt", "node 2: mirror 1 does not name it back"},
        {"orphan_part.txt", "node 2: no node names it as a child"},
        {"id_not_position.txt", "node 1: its id is 2"},
        {"root_group_wrong.txt", "the root group does not list the roots"},
        {"root_group_out_of_range.txt", "rootGroup 1 is out of range"},
        {"octave_not_zero.txt", "levelOctave of level 0 is 1"},
        {"trailing_numbers.txt", "3 numbers follow the last group"},
        {"upsample_bad_value.txt", "Upsample_Octaves is 2 (0 or 1)"},
        {"upsample_extra_number.txt", "3 numbers follow the last group"},
        {"root_anchor.txt", "node 0: a root must have the anchor 0, 0"},
        {"part_anchor_far.txt", "node 1: anchorX 100000 is out of range (-1000 ... 1000)"},
        {"huge_weight.txt", "node 1: appearance weight 5 1e300 is out of range (at most 1e12 in magnitude)"},
        {"huge_deformation.txt", "node 1: deformation weight 1 -2000000000000.0 is out of range"},
        {"huge_bias.txt", "node 1: bias 1e13 is out of range"},
        {"huge_threshold.txt", "threshold -1e15 is out of range"},
        {"no-such-file.txt", "cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PartModel m = fixtures::partsModel();
        // Text of the model before the read; comparing it afterwards shows a file that was stored
        // in part before its fault was found.
        const std::string before = formatModelFile(m);
        const std::string path = dir + c.file;
        try {
            readModelFile(m, path, biasNeg);
            ADD_FAILURE() << "accepted";
        } catch (const ModelFileError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("\"" + path + "\""), std::string::npos) << what;
            EXPECT_NE(what.find(c.fault), std::string::npos) << what;
            // The message must fit on one line, whatever the file contains.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            EXPECT_EQ(e.exitStatus, 1);
        }
        EXPECT_TRUE(formatModelFile(m) == before);  // a refused file changes nothing
    }
}

TEST(ModelFileWriter, UnwritableFileIsReportedAndNothingIsLeftBehind) {
    ScratchDir dir;
    // A folder that does not exist.
    EXPECT_THROW(writeModelFile(fixtures::rootOnlyModel(), dir.file("DetModel/CCCP-0001.txt")), ModelFileError);
    // A name taken by a folder: the folder stays, no temporary file remains.
    std::filesystem::create_directory(dir.file("taken"));
    try {
        writeModelFile(fixtures::rootOnlyModel(), dir.file("taken"));
        ADD_FAILURE() << "wrote over a folder";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find(dir.file("taken")), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken")));
    // Both failed writes used this folder, so one entry, the folder "taken", means that neither
    // left a temporary file and that the missing folder was not created.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    // An existing file is replaced as a whole.
    fixtures::writeText(dir.file("m.txt"), std::string(100000, 'x'));
    // The new text is much shorter than the 100000 characters it replaces: 2 * 192 weights of 16
    // columns are about 6 kB. A tail of the old content would therefore show.
    writeModelFile(fixtures::rootOnlyModel(), dir.file("m.txt"));
    EXPECT_TRUE(fixtures::readFile(dir.file("m.txt")) == formatModelFile(fixtures::rootOnlyModel()));
}
