// Whole numbers of the input files and command lines.

#include <gtest/gtest.h>

#include <string>

#include "core/Numbers.h"

using namespace partdet;

// Both limits of int are tested together with their nearest neighbour outside. The lowest int is
// written as a subtraction because the literal 2147483648 does not fit int, so negating it would
// give a wider type. A text of digits too long for a wider integer must still count as out of
// range, not as unreadable.
TEST(WholeNumber, SignAndDigitsWithinInt) {
    struct Case {
        std::string text;
        WholeNumberFault fault;
        int value;  // when no fault
    };
    const Case cases[] = {
        {"0", WholeNumberFault::None, 0},
        {"007", WholeNumberFault::None, 7},
        {"+12", WholeNumberFault::None, 12},
        {"-2147483648", WholeNumberFault::None, -2147483647 - 1},
        {"2147483647", WholeNumberFault::None, 2147483647},
        {"2147483648", WholeNumberFault::OutOfRange, 0},
        {"-2147483649", WholeNumberFault::OutOfRange, 0},
        {"4294967301", WholeNumberFault::OutOfRange, 0},  // atoi would wrap it to 5
        {"99999999999999999999999", WholeNumberFault::OutOfRange, 0},
        {"", WholeNumberFault::NotWhole, 0},
        {"-", WholeNumberFault::NotWhole, 0},
        {"+-1", WholeNumberFault::NotWhole, 0},
        {" 1", WholeNumberFault::NotWhole, 0},
        {"1 ", WholeNumberFault::NotWhole, 0},
        {"8px", WholeNumberFault::NotWhole, 0},
        {"3.5", WholeNumberFault::NotWhole, 0},
        {"1e3", WholeNumberFault::NotWhole, 0},
        {"0x10", WholeNumberFault::NotWhole, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        // No case expects -77, so finding it afterwards proves that a refused text leaves the
        // caller's variable untouched.
        int value = -77;
        EXPECT_EQ(parseWholeNumber(c.text, value), c.fault);
        EXPECT_EQ(value, c.fault == WholeNumberFault::None ? c.value : -77);
    }
}
