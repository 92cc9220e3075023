#pragma once
// An environment variable set for one test and put back (or unset again)
// when the object goes. Not thread-safe: setenv is not, so a test sets its
// variables before it starts threads that read the environment.
#include <cstdlib>
#include <optional>
#include <string>

namespace platform::testing {

class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace platform::testing
