#include "control/cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

namespace quorvel::control {
namespace {

std::mutex print_mutex;

[[noreturn]] void die_printing(const char* stream, int errno_value) {
  const std::string text = fmt::format("failed printing to {}: {}\n", stream, std::strerror(errno_value));
  // The other stream may still work; nothing more can be done if it does not.
  const int other = std::strcmp(stream, "stdout") == 0 ? STDERR_FILENO : STDOUT_FILENO;
  [[maybe_unused]] auto n = ::write(other, text.data(), text.size());
  std::_Exit(exit_fatal);
}

void write_line(int fd, const char* name, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(print_mutex);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die_printing(name, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
}

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    out += '\n';
    out += indent;
    start = nl + 1;
  }
}

}  // namespace

void print_out(std::string_view line) { write_line(STDOUT_FILENO, "stdout", line); }
void print_err(std::string_view line) { write_line(STDERR_FILENO, "stderr", line); }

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
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

}  // namespace quorvel::control
