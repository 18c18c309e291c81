#pragma once
// Whole numbers as the input files and command lines write them: an optional
// sign ('+' or '-') and one or more decimal digits, nothing else (no white
// space, no point, no exponent, no other base). Such a text is a number of
// int when its value lies in INT_MIN ... INT_MAX.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace partdet {

enum class WholeNumberFault {
    None,        // a whole number within int
    NotWhole,    // not a sign and digits
    OutOfRange,  // a sign and digits beyond int
};

// Sets `value` to the number `text` writes and returns None; leaves it
// unchanged and returns the fault otherwise.
inline WholeNumberFault parseWholeNumber(const std::string& text, int& value) {
    const std::size_t sign = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (text.size() == sign || text.find_first_not_of("0123456789", sign) != std::string::npos)
        return WholeNumberFault::NotWhole;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return WholeNumberFault::OutOfRange;
    value = static_cast<int>(v);
    return WholeNumberFault::None;
}

}  // namespace partdet
