// Duplicate detection of mined placements, pruning of the store, threshold.
#include <gtest/gtest.h>

#include <cfloat>

#include "StoreFixture.h"
#include "train/Mining.h"
#include "train/Prune.h"

namespace partdet {
namespace {

using testing::OwnedPlacement;

// Googletest builds a new fixture for every test, so a test may fill the store, fake a full view
// or change the model threshold without affecting the next one. Tests open an example first, with
// startExample or negative, and only then attach placements to it with place.
class PruneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The model has to exist before the store, because the allocation takes it as input.
        model = testing::toyModel();
        testing::allocateToyStore(store, model, 16, 8, 4);
    }
    // Stores a placement with explicit alpha in example e and returns its slot.
    int place(int e, int component, double alpha, std::vector<int> parts = {}) {
        // The rec fields are overwritten before addOutput. An empty parts argument leaves the part
        // positions that OwnedPlacement set up, for tests where only alpha matters.
        OwnedPlacement p(model, component, std::vector<double>(6, 0.1), std::vector<double>(4, 0.0));
        p.rec.alpha = alpha;
        p.rec.loss = 1.0;
        if (!parts.empty()) p.rec.partPositions = parts;
        addOutput(store, model, e, p.rec, true);
        // The new slot is read from the end of the example's list, which relies on addOutput
        // appending there.
        return store.examples[static_cast<size_t>(e)].candidates.back();
    }
    // Opens example e with label -1 and sets its background alpha directly. Tests choose it so
    // that it and the placement alphas sum to about 1, as in 0.5 + 0.5.
    void negative(int e, double bgAlpha) {
        testing::startExample(store, e, -1, 0);
        store.backgroundAlpha[static_cast<size_t>(e)] = bgAlpha;
    }
    PartModel model;
    ExampleStore store;
    SolverOptions solver = testing::toySolver();
};

TEST_F(PruneTest, FindDuplicateKeys) {
    const std::vector<int> partsA = {10, 11, -1, -1, 20, 22, -1, -1};
    const std::vector<int> partsB = {10, 11, -1, -1, 21, 22, -1, -1};
    testing::startExample(store, 0, 1, 0);  // a positive with the same key is never a match
    store.examples[0].imageIndex = 7;
    store.examples[0].x = 3;
    store.examples[0].y = 4;
    store.examples[0].level = 2;
    place(0, 0, 1.0, partsA);
    negative(1, 0.5);
    TrainingExample& ex = store.examples[1];
    ex.imageIndex = 7;
    ex.x = 3;
    ex.y = 4;
    ex.level = 2;
    place(1, 0, 0.5, partsA);
    // Example 2 lists a mirror placement before a primary one: examining
    // its candidates stops at the first of another component.
    negative(2, 0.5);
    store.examples[2].imageIndex = 9;
    store.examples[2].x = 3;
    store.examples[2].y = 4;
    store.examples[2].level = 2;
    // The order of these two calls is the point: component 1 lands at position 0 and component 0
    // at position 1, with identical parts.
    place(2, 1, 0.25, partsA);
    place(2, 0, 0.25, partsA);

    struct Case {
        const char* name;
        int image, x, y, level, component;
        std::vector<int> parts;
        // Expected result. Both are -1 when no negative has the key; an example with position -1
        // means the key matched but no listed placement did; otherwise position indexes that
        // example's candidates, not the slots.
        int example, position;
    };
    const Case cases[] = {
        {"same key and parts", 7, 3, 4, 2, 0, partsA, 1, 0},
        {"same key, other parts", 7, 3, 4, 2, 0, partsB, 1, -1},
        {"same key, other component", 7, 3, 4, 2, 1, partsA, 1, -1},
        {"other picture", 8, 3, 4, 2, 0, partsA, -1, -1},
        {"other column", 7, 2, 4, 2, 0, partsA, -1, -1},
        {"other row", 7, 3, 5, 2, 0, partsA, -1, -1},
        {"other level", 7, 3, 4, 3, 0, partsA, -1, -1},
        {"behind a placement of another component", 9, 3, 4, 2, 0, partsA, 2, -1},
        {"first candidate of the same component", 9, 3, 4, 2, 1, partsA, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stored placements were built with 0.1 in the first vector and the probe has 0.0, so
        // a match must not depend on those values.
        OwnedPlacement o(model, c.component, std::vector<double>(6, 0.0), std::vector<double>(4, 0.0));
        o.rec.imageIndex = c.image;
        o.rec.x = c.x;
        o.rec.y = c.y;
        o.rec.level = c.level;
        o.rec.partPositions = c.parts;
        const DuplicateResult r = findDuplicate(store, model, o.rec);
        EXPECT_EQ(r.example, c.example);
        EXPECT_EQ(r.position, c.position);
    }

    // A full view refuses before any key is compared.
    InstanceStore& v = store.views[0];
    // The view is made to look full: no slots left beyond usedCount and none on the free list.
    // This probe equals the first case, which gave position 0, so getting -2 shows that the
    // capacity check wins over a real duplicate.
    v.usedCount = v.capacity;
    v.freeSlots.clear();
    OwnedPlacement o(model, 0, std::vector<double>(6, 0.0), std::vector<double>(4, 0.0));
    o.rec.imageIndex = 7;
    o.rec.x = 3;
    o.rec.y = 4;
    o.rec.level = 2;
    o.rec.partPositions = partsA;
    EXPECT_EQ(findDuplicate(store, model, o.rec).position, -2);
}

// Settled negatives leave, the last unlisted example fills the first gap
// (the very last example is itself settled and is skipped), dead placements
// are released and the rest renormalised.
TEST_F(PruneTest, ShrinkStoreCompactsAroundAListedLastExample) {
    testing::startExample(store, 0, 1, 0);
    // Slot numbers are kept because pruning moves example entries, not placements: the lists
    // checked afterwards must still hold the same slots.
    const int sPos = place(0, 0, 1.0);
    store.backgroundLoss[0] = 1.0;
    negative(1, 1.0);  // settled
    const int sA = place(1, 0, 0.0);
    negative(2, 0.5);  // keeps one placement, loses a dead one
    const int sB1 = place(2, 1, 0.3);
    const int sB2 = place(2, 0, 5e-6);
    negative(3, 0.5);  // moves into entry 1
    // The image index and the loss mark this example, so that it can be recognised once it sits in
    // entry 1.
    store.examples[3].imageIndex = 33;
    store.backgroundLoss[3] = 0.25;
    const int sC = place(3, 0, 0.5);
    // Background alpha need not be exactly 1 to count as settled. The placement below holds the
    // remaining 1e-6.
    negative(4, 1.0 - 1e-6);  // settled, and the last example
    const int sD = place(4, 0, 1e-6);
    ASSERT_EQ(store.exampleCount, 5);

    shrinkStore(store, model, solver);

    EXPECT_EQ(store.exampleCount, 3);
    EXPECT_EQ(store.examples[0].candidates, (std::vector<int>{sPos}));
    const TrainingExample& moved = store.examples[1];
    EXPECT_EQ(moved.imageIndex, 33);
    EXPECT_EQ(moved.candidates, (std::vector<int>{sC}));
    EXPECT_EQ(moved.label, -1);
    EXPECT_EQ(moved.state, 1);
    // Exact comparison works here: 0.5 for the background and 0.5 for the placement already sum to
    // 1, so renormalising changes nothing.
    EXPECT_EQ(store.backgroundAlpha[1], 0.5);
    EXPECT_EQ(store.backgroundLoss[1], 0.25);
    const TrainingExample& kept = store.examples[2];
    EXPECT_EQ(kept.candidates, (std::vector<int>{sB1}));
    // Dropping the 5e-6 placement leaves 0.5 + 0.3 = 0.8, so the background becomes 0.5 / 0.8 =
    // 0.625 and the placement 0.3 / 0.8 = 0.375.
    EXPECT_DOUBLE_EQ(store.backgroundAlpha[2], 0.5 / (0.8 + 5e-6 - 5e-6 + 0.0));
    EXPECT_DOUBLE_EQ(store.views[0].slots[static_cast<size_t>(sB1)].alpha, 0.3 / 0.8);
    // The view holds each alpha twice, in the slot and in the alphas array, and renormalising must
    // update both.
    EXPECT_EQ(store.views[0].alphas[static_cast<size_t>(sB1)], store.views[0].slots[static_cast<size_t>(sB1)].alpha);
    // Entry 3 was vacated by the move and entry 4 was settled; both must be reset, not just cut
    // off by the lower exampleCount.
    for (int i = 3; i < 5; ++i) {
        const TrainingExample& gone = store.examples[static_cast<size_t>(i)];
        EXPECT_EQ(gone.state, -1) << i;
        EXPECT_EQ(gone.label, 0) << i;
        EXPECT_TRUE(gone.candidates.empty()) << i;
        EXPECT_EQ(store.backgroundAlpha[static_cast<size_t>(i)], 0.0) << i;
    }
    // Released slots are free; the slot usage follows the remaining lists.
    const InstanceStore& v = store.views[0];
    for (int s : {sA, sB2, sD}) EXPECT_EQ(v.inUse[static_cast<size_t>(s)], 0) << s;
    for (int s : {sPos, sB1, sC}) EXPECT_EQ(v.inUse[static_cast<size_t>(s)], 1) << s;
    // usedCount is one past the highest slot still listed, so it drops once the last placement is
    // released. Gaps below it remain, but the free list may not name a slot at or beyond it.
    EXPECT_EQ(v.usedCount, sC + 1);
    for (int s : v.freeSlots) EXPECT_LT(s, v.usedCount);
}

// Both values would trigger pruning in a negative: a background alpha of 1.0 marks it as settled,
// and 1e-7 is below the 5e-6 placement released in the previous test.
TEST_F(PruneTest, PositivesAreNeverPruned) {
    testing::startExample(store, 0, 1, 0);
    place(0, 0, 1e-7);
    store.backgroundAlpha[0] = 1.0;
    shrinkStore(store, model, solver);
    EXPECT_EQ(store.exampleCount, 1);
    EXPECT_EQ(store.examples[0].candidates.size(), 1u);
}

TEST_F(PruneTest, ThresholdIsTheSmallestPositiveScoreInSinglePrecision) {
    // With no positives there is no score to take a minimum of, so the threshold stays at the
    // largest float.
    updateThreshold(store, model);
    EXPECT_EQ(model.threshold, static_cast<double>(FLT_MAX));

    const double scores[] = {0.7, -0.3, 0.1};
    for (int e = 0; e < 3; ++e) {
        testing::startExample(store, e, 1, 0);
        const int s = place(e, 0, 1.0);
        // The score is written straight into the slot, since place has no parameter for it.
        store.views[0].slots[static_cast<size_t>(s)].score = scores[e];
    }
    negative(3, 0.5);
    store.views[0].slots[static_cast<size_t>(place(3, 0, 0.5))].score = -5.0;  // negatives do not count
    updateThreshold(store, model);
    // The minimum of 0.7, -0.3 and 0.1 is rounded to float and widened again. That differs from
    // the double -0.3, so the exact comparison would fail if the rounding were dropped.
    EXPECT_EQ(model.threshold, static_cast<double>(-0.3f));
}

}  // namespace
}  // namespace partdet
