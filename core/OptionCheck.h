#pragma once
// Checks of option structs. Every stage's options struct has a check()
// that lists each violated constraint (all of them, not the first only) as
// "<Struct>::<member> = <value>. Violated constraint: <constraint>".

#include <sstream>
#include <string>
#include <vector>

namespace partdet {

class OptionCheck {
public:
    explicit OptionCheck(const char* structName) : structName_(structName) {}

    // Records the violation unless `holds`.
    template <typename T>
    void require(bool holds, const char* member, const T& value, const char* constraint) {
        if (holds) return;
        std::ostringstream m;
        m << structName_ << "::" << member << " = " << value << ". Violated constraint: " << constraint;
        messages_.push_back(m.str());
    }
    // Adds the violations of a nested struct's check.
    void include(const std::vector<std::string>& nested) {
        messages_.insert(messages_.end(), nested.begin(), nested.end());
    }
    const std::vector<std::string>& messages() const { return messages_; }

private:
    const char* structName_;
    std::vector<std::string> messages_;
};

}  // namespace partdet
