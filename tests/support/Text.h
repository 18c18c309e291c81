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

// The text with every occurrence of `from` (non-empty) replaced by `to`, left
// to right, the replacements not searched again; a text without `from` is a
// test failure.
inline std::string replacedAll(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t at = 0, found = text.find(from);
    EXPECT_NE(found, std::string::npos) << from;
    for (; found != std::string::npos; found = text.find(from, at)) {
        out += text.substr(at, found - at) + to;
        at = found + from.size();
    }
    return out + text.substr(at);
}

}  // namespace partdet::testing
