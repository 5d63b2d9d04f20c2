/*
 * Opens an address in the desktop's browser and reads the `state` value out of a request target.
 * Both ways of opening go through start_opener, which starts the program detached from this one's
 * terminal streams and process group. Success there means that the program started, not that a
 * page was shown. The query reader decodes names and values with form_decode and then replaces
 * what is not valid UTF-8.
 */
#include "mesh/control/browser_address.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/hex_digit.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

extern char** environ;

namespace quorvel::mesh {

namespace {

// Form data decoded; what is not UTF-8 afterwards shows as U+FFFD.
std::string form_value(std::string_view text) { return utf8_lossy(form_decode(text)); }

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must exist and be hexadecimal, otherwise the percent sign is kept as it stands:
    // "a%20b+c%4" becomes "a b c%4".
    const int hi = c == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (c == '+') {
      out += ' ';
    } else if (lo >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<void> start_opener(const std::string& program, const std::string& argument) {
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0)
    return fail(Error::from_errno(e, "preparing " + program));
  // File actions run in the order they were added, so the standard streams are replaced first.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  close_other_descriptors(actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own: a signal to the program's group does not
  // take the browser with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The address is one argument and passes through no shell here, so an "&" in it has no special
  // meaning at this step. The pointers borrow from the two strings, which outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  // Returns the error number itself and does not report through errno; a name without a slash is
  // looked up in PATH.
  const int e = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return fail(Error::from_errno(e, fmt::format("`{}`", program)));
  // Someone must wait for the child or it stays a zombie after it exits. A detached thread does so
  // without blocking the caller, and its exit status is dropped.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<void> open_sign_in_address(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return fail(Error(url.error().message()).context("the sign-in address"));
  // Checked before anything is started, so an address of another scheme launches no program.
  const auto scheme = url->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return fail(fmt::format("not a web address: {}", address));
  auto started = start_opener(std::string(desktop_opener), std::string(address));
  if (!started) return fail(std::move(started).error().context("starting the browser"));
  return {};
}

Result<void> open_browser(std::string_view address) {
  auto started = start_opener(std::string(desktop_opener), std::string(address));
  if (!started) return fail(std::move(started).error().context("no browser opened"));
  return {};
}

// The first parameter named `state` wins: "/cb?code=1&state=a%2Bb" gives "a+b". A bare "state"
// gives an empty string, while a missing one gives nullopt.
std::optional<std::string> sign_in_state_param(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      // The name is decoded before it is compared, so "st%61te" matches too.
      if (form_value(piece.substr(0, eq)) == "state")
        return eq == std::string_view::npos ? std::string() : form_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// Adds the port and a likely reason as context on top of the cause, which is kept.
Error listener_failure(Error cause, std::uint16_t port) {
  return std::move(cause).context(
      fmt::format("listening on 127.0.0.1:{} for the browser; is another sign-in running on this computer?", port));
}

}  // namespace quorvel::mesh
