#include "base/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/log_file.hpp"
#include "base/private_file.hpp"

namespace quorvel {
namespace detail {

struct LogTarget {
  std::string name;
  std::atomic<int> level;
};

}  // namespace detail
namespace {

constexpr std::string_view log_pattern = "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v";

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Plain lines into a RotatingLog. The sink's lock guards its formatter, which
// keeps state between lines; the log serialises writes and rotation itself.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::shared_ptr<RotatingLog> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A log that cannot be written has nowhere to say so.
    (void)file_->write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<RotatingLog> file_;
};

std::shared_ptr<spdlog::logger> make_logger(const LogOptions& options, std::string* file_error,
                                            std::shared_ptr<RotatingLog> rotating = nullptr) {
  std::vector<spdlog::sink_ptr> sinks;
  if (rotating) sinks.push_back(std::make_shared<RotatingSink>(std::move(rotating)));
  if (options.to_stderr || options.to_stdout) {
    std::shared_ptr<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>> sink;
    if (options.to_stdout) {
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    } else {
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    }
    const char* no_color = std::getenv("NO_COLOR");
    const bool color = options.color.value_or(!(no_color && *no_color));
    // Automatic mode still leaves colours off when standard error is no terminal.
    sink->set_color_mode(color ? (options.color ? spdlog::color_mode::always : spdlog::color_mode::automatic)
                               : spdlog::color_mode::never);
    sinks.push_back(sink);
  }
  if (options.file) {
    const auto& path = *options.file;
    auto made = make_private_dir(path.parent_path());
    if (made) {
      // spdlog would create the file with the umask's mode; make it private first.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string()));
      } catch (const std::exception& e) {
        *file_error = fmt::format("opening the log file {}: {}", path.string(), e.what());
      }
    } else {
      *file_error = "opening the log file: " + made.error().text();
    }
  }
  auto logger = std::make_shared<spdlog::logger>("quorvel", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(std::string(log_pattern),
                                                                    spdlog::pattern_time_type::utc));
  // Filtering is ours, per target; the logger passes everything it is given.
  logger->set_level(spdlog::level::trace);
  // Every line reaches the file at once: the registry is never destroyed, so
  // nothing would flush a buffer at exit, and a crash must not eat the lines
  // that explain it.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

using LogShow = std::shared_ptr<const std::function<bool(std::string_view, std::string_view)>>;

class Registry {
 public:
  static Registry& get() {
    static Registry* registry = new Registry();  // never destroyed: loggers may log during exit
    return *registry;
  }

  detail::LogTarget* target(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(name);
    if (it == targets_.end()) {
      auto entry = std::make_unique<detail::LogTarget>();
      entry->name = std::string(name);
      entry->level.store(static_cast<int>(filter_.level_for(name)), std::memory_order_relaxed);
      it = targets_.emplace(entry->name, std::move(entry)).first;
    }
    return it->second.get();
  }

  void configure(LogFilter filter, std::shared_ptr<spdlog::logger> logger, LogShow show) {
    std::lock_guard lock(mutex_);
    filter_ = std::move(filter);
    show_ = std::move(show);
    for (auto& [name, entry] : targets_) {
      entry->level.store(static_cast<int>(filter_.level_for(name)), std::memory_order_relaxed);
    }
    if (logger_) logger_->flush();
    logger_ = std::move(logger);
  }

  std::shared_ptr<spdlog::logger> logger() {
    std::lock_guard lock(mutex_);
    return logger_;
  }
  std::pair<std::shared_ptr<spdlog::logger>, LogShow> output() {
    std::lock_guard lock(mutex_);
    return {logger_, show_};
  }

 private:
  Registry() : logger_(make_logger({}, nullptr)) {}

  std::mutex mutex_;
  LogFilter filter_;
  std::map<std::string, std::unique_ptr<detail::LogTarget>, std::less<>> targets_;
  std::shared_ptr<spdlog::logger> logger_;
  LogShow show_;
};

}  // namespace

std::string effective_log_filter(std::string_view default_filter, const std::vector<std::string>& variables) {
  for (const auto& name : variables) {
    const char* value = std::getenv(name.c_str());
    if (value && *value) return value;
  }
  return std::string(default_filter);
}

Result<void> init_logging(std::string_view default_filter, LogOptions options) {
  return init_logging(default_filter, std::move(options), nullptr);
}

Result<void> init_logging(std::string_view default_filter, LogOptions options, std::shared_ptr<RotatingLog> file) {
  if (file) options.file.reset();
  auto fallback = LogFilter::parse(default_filter);
  if (!fallback) return fail(std::move(fallback).error().context("reading the default log filter"));
  const auto text = effective_log_filter(default_filter, options.filter_variables);
  auto filter = LogFilter::parse(text);
  std::string file_error;
  LogShow show;
  if (options.show_event)
    show = std::make_shared<const std::function<bool(std::string_view, std::string_view)>>(options.show_event);
  Registry::get().configure(filter ? *filter : *fallback, make_logger(options, &file_error, std::move(file)),
                            std::move(show));
  static const Logger log = log_for("quorvel_base::log");
  if (!filter) log.warn("ignoring the log filter \"{}\": {}", text, filter.error().text());
  if (!file_error.empty()) log.warn("{}", file_error);
  return {};
}

void flush_logs() { Registry::get().logger()->flush(); }

bool Logger::enabled(LogLevel level) const {
  return level != LogLevel::off && static_cast<int>(level) >= target_->level.load(std::memory_order_relaxed);
}

std::string_view Logger::target() const { return target_->name; }

void Logger::write(LogLevel level, fmt::string_view format, fmt::format_args args) const {
  std::string line;
  try {
    line = fmt::vformat(format, args);
  } catch (const std::exception& e) {
    line = fmt::format("(log text could not be formatted: {})", e.what());
  }
  auto [logger, show] = Registry::get().output();
  if (show && !(*show)(target_->name, line)) return;
  logger->log(to_spdlog(level), "{}: {}", target_->name, line);
}

Logger log_for(std::string_view target) { return Logger(Registry::get().target(target)); }

}  // namespace quorvel
