#pragma once
// An environment variable of this process set (or unset) for one test or
// one case of it, and put back as it was when it ends.

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::desktop::testing {

class EnvFor {
 public:
  EnvFor(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;
  ~EnvFor() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quorvel::desktop::testing
