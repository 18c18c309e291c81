// The refusal of a first relabelling that places no positive: its text for
// the causes it tells apart, and that relabelling throws it exactly when no
// positive was placed (after its console line), in the first iteration only.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/Errors.h"
#include "detect/Scan.h"
#include "features/ImageIO.h"
#include "model/ModelSetup.h"
#include "tests/support/ModelBuilders.h"
#include "tests/support/TempDir.h"
#include "train/ExampleStore.h"
#include "train/Relabel.h"

namespace partdet {
namespace {

// A roots-only model: one view per entry of `sizes` (width, height in
// cells), two components each, all weights zero.
PartModel rootModel(const std::vector<std::pair<int, int>>& sizes) {
    // View v owns components 2v and 2v + 1, so two sizes give four components. Each component is a
    // single root node, which is why node and component counts are equal and node c can serve as
    // the root of component c.
    PartModel m;
    m.componentCount = 2 * static_cast<int>(sizes.size());
    m.nodeCount = m.componentCount;
    m.levelCount = 1;
    m.levelOctave = {0};
    m.maxOctave = 0;
    m.nodes.resize(static_cast<size_t>(m.nodeCount));
    m.groups.resize(1);
    m.groups[0].scanGroup = 0;
    for (int c = 0; c < m.componentCount; ++c) {
        // Integer division pairs the components: 0 and 1 take the first size, 2 and 3 the second.
        const std::pair<int, int>& size = sizes[static_cast<size_t>(c / 2)];
        m.nodes[static_cast<size_t>(c)] = testing::makeNode(c, 0, c, size.first, size.second);
        m.componentView.push_back(c / 2);
        m.groups[0].nodeIds.push_back(c);
    }
    // Both calls work on the finished model, so they come after the loop has filled the nodes and
    // the group.
    computeWeightLayout(m);
    computeMirrorTables(m);
    return m;
}

// Right and bottom are exclusive: the width is right - left. The sample holds no pixels and no
// path; a test that reads pictures must set imagePath itself.
FeaturePyramid positive(int index, int left, int top, int right, int bottom) {
    FeaturePyramid p;
    p.imageIndex = index;
    p.label = 1;
    p.boxLeft = left;
    p.boxTop = top;
    p.boxRight = right;
    p.boxBottom = bottom;
    return p;
}

class NoPlacementTest : public ::testing::Test {
protected:
    // Two levels per octave at cell size 8, three cells at the coarsest
    // level, node bias 1, overlap 0.7.
    static PlacementOptions placementOptions() {
        PlacementOptions o;
        // The cell size turns root sizes into the pixel figures of the messages: 13 x 5 cells
        // become 104 x 40 pixels, area 4160. The minimum overlap appears there as Overlap_Root
        // 0.7.
        o.scan.pyramid.interval = 2;
        o.scan.pyramid.cellSize = 8;
        o.scan.pyramid.minCells = 3;
        o.scan.nodeBias = 1.0f;
        o.minOverlap = 0.7f;
        o.hogPlanes = 32;
        return o;
    }
    const PlacementOptions options = placementOptions();
};

// Each expected piece is searched for on its own, so a case may give the whole message or just the
// part that sets it apart.
struct TextCase {
    const char* name;
    std::vector<std::pair<int, int>> roots;  // cells per view
    std::vector<std::vector<int>> boxes;     // left, top, right, bottom
    // Handed to explainNoPlacement as a plain count; no file is opened for it.
    int unreadable;
    std::vector<std::string> expected;  // pieces the text must hold
};

// The explanation is worked out from root sizes, box sizes and the unreadable count alone, so the
// samples need neither pictures nor paths.
TEST_F(NoPlacementTest, TextNamesTheCause) {
    const std::string advice = "; lower MaxDetectSize or use larger crops";
    const std::string overlapAdvice = "; lower Overlap_Root or MaxDetectSize, or use larger crops";
    // The area cause needs the smallest root to exceed the largest box strictly: 4160 against 4000
    // qualifies, but a 104 x 40 box equals the root and moves the text on to the overlap cause. A
    // 12 x 5 root covers 96 x 40 = 3840, below 4000, and also gives the overlap cause, unless all
    // pictures were unreadable, which is reported instead.
    const std::vector<TextCase> cases = {
        {"root area above every box (a 100 x 40 crop filled by its box, 13 x 5 root)",
         {{13, 5}},
         {{0, 0, 100, 40}, {0, 0, 100, 40}},
         0,
         {"no positive sample was placed in the first iteration: the root filter of 13 x 5 cells (104 x 40 pixels, "
          "area 4160) is larger than every positive box (the largest is 100 x 40 pixels, area 4000)" +
          advice}},
        {"the smallest root of several views decides",
         {{13, 5}, {14, 6}},
         {{0, 0, 100, 40}, {3, 2, 60, 40}},
         0,
         {"the root filters of at least 13 x 5 cells (104 x 40 pixels, area 4160) are larger than every positive box "
          "(the largest is 100 x 40 pixels, area 4000)"}},
        {"one box as large as the root: the size test is not the cause",
         {{13, 5}},
         {{0, 0, 100, 40}, {0, 0, 104, 40}},
         0,
         {"the root filter of 13 x 5 cells (104 x 40 pixels, area 4160) gives no placement overlapping a positive box "
          "by Overlap_Root 0.7 (the largest box is 104 x 40 pixels)" +
          overlapAdvice}},
        {"root smaller than the boxes",
         {{12, 5}},
         {{0, 0, 100, 40}},
         0,
         {"gives no placement overlapping a positive box by Overlap_Root 0.7", overlapAdvice}},
        {"no picture readable",
         {{12, 5}},
         {{0, 0, 100, 40}, {0, 0, 100, 40}},
         2,
         {"no positive sample was placed in the first iteration: none of the 2 positive pictures could be read"}},
    };
    for (const TextCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        PartModel model = rootModel(tc.roots);
        DetectorWorkspace ws;
        prepareWorkspace(ws, model);
        TrainingSet set;
        for (const std::vector<int>& b : tc.boxes)
            set.positives.push_back(positive(static_cast<int>(set.positives.size()), b[0], b[1], b[2], b[3]));
        // The count is a field of its own beside the vector, so it is set once all samples are in.
        set.positiveCount = static_cast<int>(set.positives.size());
        const std::string text = explainNoPlacement(model, ws, set, tc.unreadable, options);
        for (const std::string& piece : tc.expected) EXPECT_NE(text.find(piece), std::string::npos) << text;
        // The text must stay on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }

    // With no positives there is nothing to explain, and the text is empty.
    PartModel model = rootModel({{13, 5}});
    DetectorWorkspace ws;
    prepareWorkspace(ws, model);
    EXPECT_EQ(explainNoPlacement(model, ws, TrainingSet(), 0, options), "");
}

struct RunCase {
    const char* name;
    int rootW, rootH;
    bool pictures;  // false: the sample pictures are missing
    int placed;     // expected PosCnt
    const char* refusal;  // expected piece of the error, or nullptr for none
};

// Relabelling the first iteration over two 80 x 60 noise pictures, each with a
// 40 x 30 box (area 1200): a 3 x 2 root (384) places both, a 6 x 4 root (1536)
// none, and missing pictures none.
TEST_F(NoPlacementTest, FirstRelabellingRefusesWhenNothingIsPlaced) {
    const testing::TempDir dir("noplace");
    // A fixed seed gives the same noise pictures on every run.
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> px(0.0, 255.0);
    std::vector<std::string> paths;
    for (int k = 0; k < 2; ++k) {
        Image img(80, 60, 1, 3);
        for (size_t i = 0; i < img.size(); ++i) img.data()[i] = px(gen);
        paths.push_back((dir / ("pos" + std::to_string(k) + ".png")).string());
        ASSERT_TRUE(saveImageFile(paths.back(), img));
    }

    // A 48 x 32 root covering the whole 40 x 30 box would overlap it by 1200 / 1536 = 0.78, above
    // the required 0.7. The second case is therefore refused by the area test, not by the overlap.
    const std::vector<RunCase> cases = {
        {"root inside the boxes", 3, 2, true, 2, nullptr},
        {"root larger than the boxes", 6, 4, true, 0,
         "no positive sample was placed in the first iteration: the root filter of 6 x 4 cells "
         "(48 x 32 pixels, area 1536) is larger than every positive box (the largest is 40 x 30 pixels, area 1200)"
         "; lower MaxDetectSize or use larger crops; nothing is trained and no model file is written"},
        {"pictures missing", 3, 2, false, 0, "none of the 2 positive pictures could be read"},
    };
    for (const RunCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        PartModel model = rootModel({{rc.rootW, rc.rootH}});
        TrainingSet set;
        for (int k = 0; k < 2; ++k) {
            FeaturePyramid p = positive(k, 16, 16, 56, 46);
            // Nothing is ever written under the missing name, so both samples fail to load in that
            // case.
            p.imagePath = rc.pictures ? paths[static_cast<size_t>(k)] : (dir / "missing.png").string();
            set.positives.push_back(p);
        }
        set.positiveCount = 2;
        set.positiveValid.assign(2, 1);
        ExampleStore store;
        // Room for 16 examples and 16 slots, far more than the two positives need, so a count of 0
        // cannot come from a full store.
        allocateExampleStore(store, model, 16, 16, 1);
        store.nodeBias = store.negativeBias = 1.0f;
        prepareWorkspace(store.workspace, model);

        std::ostringstream console, log;
        // The old buffer must be put back before `console` goes out of scope, or std::cout would
        // keep pointing at a destroyed buffer.
        std::streambuf* old = std::cout.rdbuf(console.rdbuf());
        ::testing::internal::CaptureStderr();
        // Stays empty when relabelling returns normally, which is how the checks below tell a
        // refusal from a success.
        std::string refusal;
        try {
            relabelPositives(store, model, set, 0, options, log);
        } catch (const Error& e) {
            refusal = e.what();
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::cout.rdbuf(old);

        // Checked for refused cases too, which proves that the count is printed before the error
        // is thrown.
        EXPECT_NE(console.str().find("PosCnt: " + std::to_string(rc.placed) + "\n"), std::string::npos)
            << console.str();
        // The refusal travels in the exception alone; relabelling must not print it to stderr as
        // well.
        EXPECT_EQ(err.find("no positive sample"), std::string::npos) << err;
        if (rc.refusal == nullptr)
            EXPECT_EQ(refusal, "");
        else
            EXPECT_NE(refusal.find(rc.refusal), std::string::npos) << refusal;
        // Later iterations go on even when nothing is placed.
        if (rc.placed == 0) {
            old = std::cout.rdbuf(console.rdbuf());
            // Same store and samples, but iteration 1. The macro catches whatever is thrown, so
            // the line restoring std::cout runs even if this check fails.
            EXPECT_NO_THROW(relabelPositives(store, model, set, 1, options, log));
            std::cout.rdbuf(old);
        }
        releaseExampleStore(store);
    }
}

}  // namespace
}  // namespace partdet
