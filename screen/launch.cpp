#include "screen/launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "base/spawn.hpp"
#include "base/text.hpp"

extern char** environ;

namespace quorvel::screen {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The rest of the first line that begins with `key`, trimmed.
std::optional<std::string> line_value(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key)) return std::string(trim(std::string_view(line).substr(key.size())));
  return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> seat_user(const SessionPlaces& places) {
  auto seat = read_text(places.seats / "seat0");
  if (!seat) return std::nullopt;
  auto name = line_value(*seat, "ACTIVE=");
  if (!name || name->empty() || name->find('\0') != std::string::npos || name->find('/') != std::string::npos ||
      *name == "." || *name == "..")
    return std::nullopt;
  auto session = read_text(places.sessions / *name);
  if (!session) return std::nullopt;
  auto uid = line_value(*session, "UID=");
  if (!uid) return std::nullopt;
  return parse_u32(*uid);
}


std::optional<std::string> environ_value(const std::vector<std::string_view>& parts, std::string_view key) {
  for (auto p : parts)
    if (is_utf8(p) && p.starts_with(key)) return std::string(p.substr(key.size()));
  return std::nullopt;
}

std::optional<std::string> env_of_daemon(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

struct Candidate {
  std::string display;
  std::uint32_t uid = 0, gid = 0;
  std::optional<std::string> xauthority;
  auto key() const { return std::tie(display, uid, gid, xauthority); }
  bool operator<(const Candidate& o) const { return key() < o.key(); }
};

}  // namespace

SessionDisplay find_session_display(const SessionPlaces& places) {
  SessionDisplay out;
  const auto own_display = places.own_display ? *places.own_display : env_of_daemon("DISPLAY");
  if (own_display) {
    // Already inside a graphical session: its display, as the daemon's user.
    out.environment.emplace_back("DISPLAY", *own_display);
    const auto xauth = places.own_xauthority ? *places.own_xauthority : env_of_daemon("XAUTHORITY");
    if (xauth) out.environment.emplace_back("XAUTHORITY", *xauth);
    return out;
  }
  std::optional<std::uint32_t> own = places.own_uid;
  if (!own) {
    struct stat st{};
    if (::stat((places.proc / "self").c_str(), &st) == 0) own = st.st_uid;
  }
  const bool root = own && *own == 0;
  std::optional<std::uint32_t> target;
  if (own && *own != 0) target = own;
  if (root) target = seat_user(places);
  // Root shows only the display of a known person, and never as root.
  if (root && (!target || *target == 0)) {
    out.refused = true;
    return out;
  }

  std::map<Candidate, std::size_t> counts;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(places.proc, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (target && st.st_uid != *target) continue;
    auto env = read_text(it->path() / "environ");
    if (!env) continue;
    std::vector<std::string_view> parts;
    std::string_view rest(*env);
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      parts.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    auto display = environ_value(parts, "DISPLAY=");
    if (!display || display->empty() || !display->starts_with(':')) continue;
    Candidate c{*display, st.st_uid, st.st_gid, std::nullopt};
    if (auto xauth = environ_value(parts, "XAUTHORITY=")) {
      struct stat xs{};
      if (::stat(xauth->c_str(), &xs) == 0 && S_ISREG(xs.st_mode) && xs.st_uid == st.st_uid) c.xauthority = *xauth;
    }
    ++counts[c];
  }
  if (counts.empty()) {
    // A root daemon without the seat user's display would start the helper
    // as root: it starts none.
    out.refused = root;
    return out;
  }
  const Candidate* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& entry : counts) {
    const Candidate& c = entry.first;
    if (!best || entry.second > best_count || (entry.second == best_count && c.display < best->display)) {
      best = &c;
      best_count = entry.second;
    }
  }
  out.environment.emplace_back("DISPLAY", best->display);
  if (best->xauthority) out.environment.emplace_back("XAUTHORITY", *best->xauthority);
  if (root) {
    out.uid = best->uid;
    out.gid = best->gid;
  }
  return out;
}

std::vector<std::string> helper_arguments(bool view_only, std::optional<std::uint32_t> monitor) {
  std::vector<std::string> args{"screen-helper"};
  if (view_only) args.emplace_back("--view-only");
  if (monitor) {
    args.emplace_back("--monitor");
    args.push_back(std::to_string(*monitor));
  }
  return args;
}

Result<StartedHelper> start_screen_helper(const std::filesystem::path& program, bool view_only,
                                          std::optional<std::uint32_t> monitor, const SessionPlaces& places) {
  const SessionDisplay session = find_session_display(places);
  if (session.refused) return fail(std::string(no_seat_user_text));

  // Everything the child needs is made before the fork: after it, only
  // system calls run.
  std::vector<std::string> argv{program.string()};
  for (auto& a : helper_arguments(view_only, monitor)) argv.push_back(std::move(a));
  const bool switch_user = session.uid && session.gid;
  const uid_t uid = session.uid.value_or(0);
  const gid_t gid = session.gid.value_or(0);
  // The daemon's environment, with what the session found set over it. A
  // helper that runs as the seat's user gets that user's home and names
  // too: without XAUTHORITY, the display's cookie is in ~/.Xauthority.
  std::vector<std::pair<std::string, std::string>> set = session.environment;
  if (switch_user) {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found) {
      set.emplace_back("HOME", found->pw_dir);
      set.emplace_back("USER", found->pw_name);
      set.emplace_back("LOGNAME", found->pw_name);
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // The daemon's own authority file never goes with another display.
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& pair) { return pair.first == name; }) ||
                          (name == "XAUTHORITY" && !set.empty());
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "making a pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return fail(Error::from_errno(e, "making a pipe"));
  }
  // The child reports a failure before exec through this pipe: its errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return fail(Error::from_errno(e, "making a pipe"));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1], report[0], report[1]}) ::close(fd);
    return fail(Error::from_errno(e));
  }
  if (pid == 0) {
    auto die = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) die(errno);
    // Nothing else of the daemon's goes with the helper; the report pipe
    // stays, as descriptor 3, until the exec closes it.
    if (report[1] != 3) {
      if (::dup3(report[1], 3, O_CLOEXEC) < 0) die(errno);
      report[1] = 3;
    }
    close_descriptors_from(4);
    if (switch_user) {
      // Supplementary groups first: once the user is switched they can no
      // longer be dropped.
      if (::setgroups(0, nullptr) != 0) die(errno);
      if (::setgid(gid) != 0) die(errno);
      if (::setuid(uid) != 0) die(errno);
    }
    ::execve(argp[0], argp.data(), envp.data());
    die(errno);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::from_errno(child_errno));
  }
  return StartedHelper{pid, in[1], out[0]};
}

}  // namespace quorvel::screen
