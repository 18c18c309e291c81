// Example store: slots, feature rows in the primary layout, kernel rows and
// slot usage.
#include <gtest/gtest.h>

#include <random>

#include "StoreFixture.h"
#include "core/Errors.h"
#include "train/ExampleStore.h"

namespace partdet {
namespace {

using testing::OwnedPlacement;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = testing::toyModel();
        testing::allocateToyStore(store, model, 16, 8, 4);
    }
    PartModel model;
    ExampleStore store;
};

TEST_F(StoreTest, MirrorPlacementIsStoredInPrimaryLayoutSoKernelIsPlainDot) {
    OwnedPlacement mirror(model, 1, {1, 2, 3, 4, 5, 6}, {-1, 2, -3, 4});
    OwnedPlacement primary(model, 0, {0.5, -1, 2, 0, 1, 3}, {1, 1, 1, 1});
    testing::startExample(store, 0, -1, 0);
    ASSERT_EQ(addOutput(store, model, 0, mirror.rec, true), 1);
    ASSERT_EQ(addOutput(store, model, 0, primary.rec, true), 1);
    const InstanceStore& v = store.views[0];

    // Appearance feature k of the mirror component sits at ToyHogMirror[k];
    // the dx term of the deformation features changes sign.
    const std::vector<double> flippedHog = {4, 3, 2, 1, 6, 5};
    const std::vector<double> flippedShape = {-1, -2, -3, 4};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v.hogRow(0)[k], flippedHog[static_cast<size_t>(k)]) << k;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v.shapeRow(0)[k], flippedShape[static_cast<size_t>(k)]) << k;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(v.hogRow(1)[k], primary.hog[static_cast<size_t>(k)]);

    // Kernel entries are ordinary dot products of the stored rows plus the
    // node-bias term.
    double dot = 1.0;  // Bias_Node^2
    for (int k = 0; k < 6; ++k) dot += flippedHog[static_cast<size_t>(k)] * primary.hog[static_cast<size_t>(k)];
    for (int k = 0; k < 4; ++k) dot += flippedShape[static_cast<size_t>(k)] * primary.shape[static_cast<size_t>(k)];
    EXPECT_DOUBLE_EQ(v.kernelRow(0)[1], dot);
    EXPECT_EQ(v.kernelRow(1)[0], v.kernelRow(0)[1]);
    EXPECT_DOUBLE_EQ(v.kernelRow(0)[0], 1.0 + 91.0 + 30.0);
    EXPECT_EQ(v.inUse[0], 1);
    EXPECT_EQ(v.slots[0].slot, 0);
    EXPECT_EQ(v.slots[0].appearanceFeatures, nullptr);
    EXPECT_EQ(store.examples[0].candidates, (std::vector<int>{0, 1}));
}

// The node-bias term of a kernel entry is the node bias squared in single
// precision, then widened: for 3.3 it is not the double square.
TEST_F(StoreTest, KernelBiasTermIsTheSinglePrecisionSquare) {
    store.nodeBias = 3.3f;
    OwnedPlacement a(model, 0, std::vector<double>(6, 0.0), std::vector<double>(4, 0.0));
    OwnedPlacement b(model, 1, std::vector<double>(6, 0.0), std::vector<double>(4, 0.0));
    testing::startExample(store, 0, -1, 0);
    addOutput(store, model, 0, a.rec, true);
    addOutput(store, model, 0, b.rec, true);
    const float square = 3.3f * 3.3f;
    const double wide = static_cast<double>(3.3f) * static_cast<double>(3.3f);
    ASSERT_NE(static_cast<double>(square), wide);
    const InstanceStore& v = store.views[0];
    EXPECT_EQ(v.kernelRow(0)[0], static_cast<double>(square));
    EXPECT_EQ(v.kernelRow(0)[1], static_cast<double>(square));
    EXPECT_EQ(v.kernelRow(1)[0], static_cast<double>(square));
}

TEST_F(StoreTest, BackgroundOutputSetsOnlyTheExampleDualAndLoss) {
    testing::startExample(store, 2, -1, 0);
    addOutput(store, model, 2, testing::backgroundOutput(1.0, 0.0), true);
    EXPECT_EQ(store.backgroundAlpha[2], 1.0);
    EXPECT_EQ(store.backgroundLoss[2], 0.0);
    EXPECT_TRUE(store.examples[2].candidates.empty());
    EXPECT_EQ(store.views[0].usedCount, 0);
}

TEST_F(StoreTest, SlotsComeFromTheFrontOfTheFreeListThenGrowAndRefuseWhenFull) {
    InstanceStore& v = store.views[0];
    v.usedCount = 6;
    v.freeSlots = {4, 1};
    EXPECT_EQ(takeSlot(v), 4);
    EXPECT_EQ(takeSlot(v), 1);
    EXPECT_EQ(takeSlot(v), 6);
    EXPECT_EQ(takeSlot(v), 7);
    EXPECT_EQ(takeSlot(v), -1);  // capacity 8 reached
    EXPECT_EQ(v.usedCount, 8);

    OwnedPlacement p(model, 0, std::vector<double>(6, 1.0), std::vector<double>(4, 0.0));
    testing::startExample(store, 0, -1, 0);
    EXPECT_EQ(addOutput(store, model, 0, p.rec, true), 0);
    EXPECT_TRUE(store.examples[0].candidates.empty());
}

TEST_F(StoreTest, RebuildSlotUsageFollowsTheListedSlotsAndPrunesFreeOnes) {
    InstanceStore& v = store.views[0];
    testing::startExample(store, 0, 1, 0);
    store.examples[0].candidates = {0};
    testing::startExample(store, 1, -1, 0);
    store.examples[1].candidates = {3, 5};
    testing::startExample(store, 2, -1, 0);
    store.examples[2].candidates = {7};
    store.examples[2].state = -1;  // entries out of use do not count
    v.usedCount = 8;
    v.inUse.assign(8, 1);
    v.freeSlots = {6, 1, 7, 2};
    rebuildSlotUsage(store);
    EXPECT_EQ(v.usedCount, 6);
    EXPECT_EQ(v.inUse, (std::vector<int>{1, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(std::vector<int>(v.freeSlots.begin(), v.freeSlots.end()), (std::vector<int>{1, 2}));
}

// The unrolled dot products must agree bit for bit with the plain loop of
// the same summation order.
TEST(KernelEntry, FastPathEqualsReferenceOverSizes) {
    std::mt19937 gen(5);
    const int hogSizes[] = {0, 1, 3, 4, 5, 7, 8, 33, 1000, 4099};
    const int shapeSizes[] = {0, 4, 13};
    for (int h : hogSizes) {
        for (int s : shapeSizes) {
            InstanceStore v;
            v.capacity = 2;
            v.hogLength = h;
            v.shapeLength = s;
            v.hogRows.allocate(2 * static_cast<size_t>(h) + 1);
            v.shapeRows.allocate(2 * static_cast<size_t>(s) + 1);
            for (size_t i = 0; i < 2 * static_cast<size_t>(h); ++i) v.hogRows.data()[i] = testing::randomVector(gen, 1)[0];
            for (size_t i = 0; i < 2 * static_cast<size_t>(s); ++i) v.shapeRows.data()[i] = testing::randomVector(gen, 1)[0];
            const double b = static_cast<float>(0.3f * 0.3f);
            EXPECT_EQ(kernelEntry(v, 0, 1, b), kernelEntryReference(v, 0, 1, b)) << h << " " << s;
            EXPECT_EQ(kernelEntry(v, 1, 1, b), kernelEntryReference(v, 1, 1, b)) << h << " " << s;
        }
    }
}

// A row large enough to be split over threads equals the reference entry by
// entry; free slots get 0 in both the row and the column.
TEST(KernelRow, SplitRowEqualsReferenceAndZeroesFreeSlots) {
    ExampleStore store;
    PartModel m = testing::toyModel();
    m.viewHogLength[0] = 6001;
    m.viewShapeLength[0] = 4;
    testing::allocateToyStore(store, m, 4, 420, 1);
    store.threads = 4;
    InstanceStore& v = store.views[0];
    std::mt19937 gen(11);
    v.usedCount = 420;
    for (int s = 0; s < 420; ++s) {
        v.inUse[static_cast<size_t>(s)] = s % 7 == 3 ? 0 : 1;
        std::vector<double> h = testing::randomVector(gen, 6001), sh = testing::randomVector(gen, 4);
        std::copy(h.begin(), h.end(), v.hogRow(s));
        std::copy(sh.begin(), sh.end(), v.shapeRow(s));
    }
    computeKernelRow(store, 0, 17);
    for (int i = 0; i < 420; ++i) {
        const double want = v.inUse[static_cast<size_t>(i)] ? kernelEntryReference(v, i, 17, 1.0) : 0.0;
        ASSERT_EQ(v.kernelRow(17)[i], want) << i;
        ASSERT_EQ(v.kernelRow(i)[17], want) << i;
    }
}

TEST(ExampleStoreSize, EstimateGrowsWithTheSquareOfTheSlotCount) {
    PartModel m = testing::toyModel(2);
    const double small = exampleStoreBytes(m, 100, 1000, 10);
    const double large = exampleStoreBytes(m, 100, 2000, 10);
    EXPECT_GT(small, 2 * 8.0 * 1000 * 1000);
    EXPECT_GT(large - small, 2 * 8.0 * 3 * 1000 * 1000);
}

TEST(ExampleStoreSize, ImpossibleAllocationThrowsAnErrorNamingTheStore) {
    PartModel m = testing::toyModel();
    ExampleStore store;
    try {
        allocateExampleStore(store, m, 10, 2000000000, 1);
        FAIL() << "allocation of a 2e9-slot kernel did not fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.exitStatus, 1);
        EXPECT_NE(std::string(e.what()).find("example store"), std::string::npos);
    }
}

// Several rows at once (listed slots in use sharing pairs, free slots, a
// listed duplicate, listed in rising or falling order) equal the reference
// entries, symmetric, split or not (one thread of the pool or five), with
// 4-wide and with 2-wide register blocks. The sizes leave partial tiles, odd rows, columns beyond the
// register blocks and feature tails beyond the lane sums.
TEST(KernelRow, RowsOfManySlotsAtOnceEqualReference) {
    struct Case {
        int hog, shape, used;
        int step;  // listed slots: every step-th slot, from the top when step < 0
    };
    const Case cases[] = {
        {7, 4, 297, -3}, {1203, 4, 297, -3}, {6001, 4, 297, -3}, {130, 3, 131, 1},
        {2, 0, 67, 2},   {4099, 5, 203, 1},  {257, 4, 64, -1},   {512, 4, 5, 1},
    };
    for (const Case& c : cases) {
        for (int variant = 0; variant < 4; ++variant) {
            const bool wide = variant % 2 == 0;
            SCOPED_TRACE(::testing::Message() << c.hog << " " << c.used << " " << c.step << " " << wide << " "
                                              << (variant < 2 ? 1 : 5) << " threads");
            ExampleStore store;
            PartModel m = testing::toyModel();
            m.viewHogLength[0] = c.hog;
            m.viewShapeLength[0] = c.shape;
            testing::allocateToyStore(store, m, 4, c.used + 3, 1);
            store.nodeBias = 2.0f;
            store.threads = variant < 2 ? 1 : 5;
            InstanceStore& v = store.views[0];
            std::mt19937 gen(static_cast<unsigned>(c.hog + c.used));
            v.usedCount = c.used;
            for (int s = 0; s < c.used; ++s) {
                v.inUse[static_cast<size_t>(s)] = s % 11 == 5 ? 0 : 1;
                std::vector<double> hv = testing::randomVector(gen, c.hog), sv = testing::randomVector(gen, c.shape);
                std::copy(hv.begin(), hv.end(), v.hogRow(s));
                std::copy(sv.begin(), sv.end(), v.shapeRow(s));
            }
            std::vector<int> slots;
            if (c.step < 0) {
                for (int s = c.used - 1; s >= 0; s += c.step)
                    if (v.inUse[static_cast<size_t>(s)]) slots.push_back(s);
            } else {
                for (int s = 0; s < c.used; s += c.step)
                    if (v.inUse[static_cast<size_t>(s)]) slots.push_back(s);
            }
            slots.push_back(slots.front());
            computeKernelRows(store, 0, slots, wide);
            for (int a : slots)
                for (int i = 0; i < c.used; ++i) {
                    const double want = v.inUse[static_cast<size_t>(i)] ? kernelEntryReference(v, i, a, 4.0) : 0.0;
                    ASSERT_EQ(v.kernelRow(a)[i], want) << a << " " << i;
                    ASSERT_EQ(v.kernelRow(i)[a], want) << a << " " << i;
                }
        }
    }
}

}  // namespace
}  // namespace partdet
