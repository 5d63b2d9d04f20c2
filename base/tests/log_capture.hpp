#pragma once
// The log events of one target, from a level on, while it lives: for tests
// that look at what a program part logged. Logging goes back to errors
// alone afterwards.

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace quorvel::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string target, std::string_view level = "debug") : target_(std::move(target)) {
    LogOptions options;
    options.to_stderr = false;
    options.filter_variables = {};
    options.show_event = [this](std::string_view target, std::string_view text) {
      std::lock_guard lock(mutex_);
      if (target == target_) lines_.emplace_back(text);
      return false;
    };
    ok_ = init_logging("error," + target_ + "=" + std::string(level), std::move(options)).has_value();
  }
  ~LogCapture() { (void)init_logging("error"); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return ok_; }
  // The events whose text holds `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  bool ok_ = false;
};

}  // namespace quorvel::testing
