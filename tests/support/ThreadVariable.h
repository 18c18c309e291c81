/*
 * The constructor saves the current value before overwriting it and the destructor puts that state
 * back, so nested objects must end in reverse order, as scopes do.
 */
#pragma once
// Sets PARTDET_THREADS for one scope and restores the earlier state.

#include <cstdlib>
#include <optional>
#include <string>

namespace partdet::testing {

class ThreadVariable {
public:
    explicit ThreadVariable(const std::string& value) {
        if (const char* old = std::getenv("PARTDET_THREADS")) saved_ = old;
        setenv("PARTDET_THREADS", value.c_str(), 1);
    }
    ~ThreadVariable() {
        if (saved_)
            setenv("PARTDET_THREADS", saved_->c_str(), 1);
        else
            unsetenv("PARTDET_THREADS");
    }
    ThreadVariable(const ThreadVariable&) = delete;
    ThreadVariable& operator=(const ThreadVariable&) = delete;

private:
    // Empty when the variable was unset before, which differs from set to an empty string.
    std::optional<std::string> saved_;
};

}  // namespace partdet::testing
