/*
 * Fills an empty image with 3 * 2 * 1 * 3 = 18 values; first index 3 is refused.
 */
#include <gtest/gtest.h>

#include "features/Image.h"

TEST(Image, EmptyAndAssign) {
    partdet::Image img;
    EXPECT_TRUE(img.empty());
    img.assign(3, 2, 1, 3, 7.0);
    EXPECT_EQ(img.size(), 18u);
    EXPECT_EQ(img(2, 1, 0, 2), 7.0);
    EXPECT_THROW(img.at(3, 0), partdet::ImageRangeError);
}
