/*
 * Writes whole lines straight to the standard descriptors and formats the report of a failed
 * command. Both printers go through one function, which lets one line out at a time and sets a
 * flag on failure that is never cleared, so the process can still ask at its end whether output
 * was lost.
 */
#include "control/cli/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "base/clean_text.hpp"

namespace quorvel::control {
namespace {

std::mutex print_mutex;
std::atomic<bool> print_failed{false};

Result<void> write_line(int fd, const char* name, std::string_view line) {
  std::string text(line);
  text += '\n';
  // The newline is already part of the text and the lock covers the whole loop, so lines from two
  // threads do not mix even when a write is cut short.
  std::lock_guard lock(print_mutex);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO instead of being tried again forever.
    if (n <= 0) {
      print_failed.store(true);
      return fail(fmt::format("failed printing to {}: {}", name, std::strerror(n < 0 ? errno : EIO)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Each line of an error's text, with its control characters written as
// escapes: names in errors come from people and devices.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.append(escape_controls(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) return;
    out += '\n';
    out += indent;
    start = nl + 1;
  }
}

}  // namespace

Result<void> print_out(std::string_view line) { return write_line(STDOUT_FILENO, "stdout", line); }
Result<void> print_err(std::string_view line) { return write_line(STDERR_FILENO, "stderr", line); }
bool printing_failed() { return print_failed.load(); }

std::string error_report(const Error& error) {
  std::string out;
  append_indented(out, error.message(), "");
  const auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0], "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // Five columns for the number plus ": " make seven, which is the indent given to the cause's
    // further lines.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace quorvel::control
