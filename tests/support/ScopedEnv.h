#pragma once
// Sets or removes one environment variable for the life of the object and puts back what was there
// before (also when the test fails).

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvel::test {

class ScopedEnv {
public:
    // value nullopt removes the variable.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ~ScopedEnv()
    {
        if (previous_) setenv(name_.c_str(), previous_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Removes every proxy setting of the machine for the life of the object, so that a client under
// test reaches the test's loopback servers directly.
class NoProxyEnv {
private:
    ScopedEnv vars_[7] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},  {"all_proxy", std::nullopt},
                          {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt}};
};

}  // namespace tarvel::test
