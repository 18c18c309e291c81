// The in-memory image: storage order, plane access, checked access and the
// empty state that failed loads leave.

#include <gtest/gtest.h>

#include <array>

#include "features/Image.h"

namespace partdet {
namespace {

// Pins down how four indices map to flat storage, which indices the checked accessor rejects, and
// how a non-positive size leads to the empty image. The tests are independent: each builds its own
// small images and compares element values, exceptions or sizes.
TEST(ImageLayout, ColumnFastestThenRowDepthPlane) {
    Image img(4, 3, 2, 5);
    for (int c = 0; c < 5; ++c)
        for (int z = 0; z < 2; ++z)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x) img(x, y, z, c) = x + 10 * y + 100 * z + 1000 * c;
    for (std::size_t i = 0; i < img.size(); ++i) {
        // Undoes the storage order by dividing out 4 columns, 3 rows and 2 depth slices, so a
        // plane spans 24 values. For i = 30 this gives x = 2, y = 1, z = 0, c = 1 and the expected
        // value 1012.
        const std::size_t x = i % 4, y = (i / 4) % 3, z = (i / 12) % 2, c = i / 24;
        ASSERT_EQ(img.data()[i], x + 10.0 * y + 100.0 * z + 1000.0 * c) << i;
    }
    EXPECT_EQ(img.plane(3)[4 * 1 + 2], img(2, 1, 0, 3));
    EXPECT_EQ(img.plane(3) - img.data(), 3 * 4 * 3 * 2);
}

TEST(ImageLayout, CheckedAccessRefusesEveryOutOfRangeIndex) {
    Image img(4, 3, 1, 3, 0.0);
    const int bad[][4] = {{-1, 0, 0, 0}, {4, 0, 0, 0}, {0, -1, 0, 0}, {0, 3, 0, 0},
                          {0, 0, 1, 0},  {0, 0, -1, 0}, {0, 0, 0, 3}, {0, 0, 0, -1}};
    for (const auto& i : bad) EXPECT_THROW(img.at(i[0], i[1], i[2], i[3]), ImageRangeError);
    EXPECT_NO_THROW(img.at(3, 2, 0, 2));
    const Image& constImg = img;
    EXPECT_THROW(constImg.at(0, 0, 0, 3), ImageRangeError);
}

TEST(ImageLayout, NonPositiveSizesGiveTheEmptyImage) {
    for (const auto& s : {std::array<int, 4>{0, 3, 1, 3}, {3, 0, 1, 3}, {3, 3, 0, 3}, {3, 3, 1, 0}, {-2, 3, 1, 3}}) {
        Image img(5, 5, 1, 1, 1.0);
        img.assign(s[0], s[1], s[2], s[3], 2.0);
        EXPECT_TRUE(img.empty());
        EXPECT_EQ(img.width() + img.height() + img.depth() + img.spectrum(), 0);
    }
}

}  // namespace
}  // namespace partdet
