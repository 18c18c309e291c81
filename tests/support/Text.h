#pragma once
// Text edits of the tests' fixtures.

#include <gtest/gtest.h>

#include <string>

namespace partdet::testing {

// The text with the first occurrence of `from` replaced by `to`; a text
// without `from` is a test failure (and comes back unchanged).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace partdet::testing
