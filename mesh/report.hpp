#pragma once
// Crash records: when a thread fails beyond recovery (an uncaught exception,
// a broken invariant), the failure hook writes one record to
// `<state>/reports/crash.toml`, replacing the one before, so that the next
// start can offer a problem report. The record (proto::Crash) says which
// program failed, on which system, where, what it was doing, and the last
// lines of its log.
//
// Stack lines are written in the program's own terms: own functions by name
// and offset, own code without a name as a distance from a fixed anchor
// function (the same in every run whatever address the program was loaded
// at), and runs of library frames as one "… {n} frames of other code" line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/toml_records.hpp"

namespace quorvel::mesh::report {

inline constexpr std::size_t max_message_chars = 4000;
inline constexpr std::size_t max_stack_lines = 64;
inline constexpr std::size_t max_log_lines = 300;
inline constexpr std::size_t log_tail_lines = 1200;
inline constexpr std::size_t log_tail_bytes = 1024 * 1024;
// Source paths of the tree's own folders contain this.
inline constexpr std::string_view own_sources_prefix = "quorvel/";

struct Frame {
  std::optional<std::string> name;  // demangled
  std::uintptr_t address = 0;
  std::optional<std::uintptr_t> function_start;
};

struct Failure {
  std::optional<std::string> message;  // absent: the failure carried no text
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::vector<Frame> frames;  // innermost first
};

// `<state>/reports/crash.toml`; starts the "os-version" thread once.
std::filesystem::path crash_path(const std::filesystem::path& state_dir);

// Keeps ASCII letters, digits and " ._-:+<>()[]/,'#&*", at most 300 of them.
std::string keep_report_chars(std::string_view text);

// "{PRETTY_NAME}, kernel {release}", cleaned; computed once per process.
std::string os_version_text();
std::string os_version_text(const std::filesystem::path& os_release, const std::filesystem::path& kernel_release);

// What the program is doing, for the next record: process-wide, or for the
// current thread (which wins while set). Empty texts clear.
void set_gpu(std::string text);
void set_doing(std::string text);
// The current thread does `text` while the scope lives (a request's work
// on the thread that runs it now); the thread's earlier text comes back at
// its end. Only around work that does not wait: a task that waits may go on
// on another thread.
class ThreadDoing {
 public:
  explicit ThreadDoing(std::string_view text);
  ~ThreadDoing();
  ThreadDoing(const ThreadDoing&) = delete;
  ThreadDoing& operator=(const ThreadDoing&) = delete;

 private:
  std::string before_;
};
// While set, a failure of the current thread writes no record: it happened
// while a problem report was being built.
void set_thread_reporting(bool on);

std::string location_text(std::string_view file, std::uint32_t line, std::uint32_t column);
std::vector<std::string> stack_lines(const std::vector<Frame>& frames, std::uintptr_t anchor);
// The last records of a log tail without the continuation lines of a failure
// already told by the hook's own line.
std::string crash_log_text(std::string_view tail);
std::string crash_toml(const proto::Crash& crash);

// This process's frames, innermost first, and the anchor they are measured from.
std::vector<Frame> stack();
std::uintptr_t anchor_address();

proto::Crash crash_record(std::string_view program, const std::optional<std::filesystem::path>& log_path,
                          const Failure& failure);
// Writes the record; every failure becomes one note on standard error.
void record(const std::filesystem::path& path, std::string_view program,
            const std::optional<std::filesystem::path>& log_path, const Failure& failure);

// On an uncaught exception: logs "{thread} the program failed: {message}",
// writes the record when a path is given, then runs the hook it replaced.
// The hook itself, installed by install_failure_hook.
[[noreturn]] void on_terminate();

// "the program received the signal SIGSEGV (Segmentation fault) at address
// 0x10": the message of a fatal signal; the address only for a fault
// (`code` above 0), not for a signal sent by a process.
std::string signal_text(int signal, int code, const void* address);

// The hook also takes the fatal signals (a bad address, an illegal
// instruction, an abort that did not pass it): their failure is logged and
// recorded the same way, once per process, and the signal then ends the
// program as it would have without the hook.
void install_failure_hook(std::optional<std::filesystem::path> path, std::string program,
                          std::optional<std::filesystem::path> log_path);

}  // namespace quorvel::mesh::report
