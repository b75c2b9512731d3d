#ifndef PR1_TESTS_SCOPED_ENV_H
#define PR1_TESTS_SCOPED_ENV_H

#include <cstdlib>
#include <optional>
#include <string>

// Sets an environment variable, or unsets it for std::nullopt, for the life
// of the object; puts back what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* before = getenv(name)) {
            previous_ = before;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> previous_;
};

#endif
