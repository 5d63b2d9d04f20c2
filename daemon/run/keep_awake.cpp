#include "daemon/run/keep_awake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/shells/child_process.hpp"

namespace quorvel::daemon {
namespace {

constexpr auto hold_watch = std::chrono::milliseconds(700);
constexpr auto hold_poll = std::chrono::milliseconds(20);
constexpr std::size_t max_error_bytes = 2048;
constexpr const char* inhibit_program = "systemd-inhibit";

const Logger& log() {
  static const Logger l = log_for("quorveld::awake");
  return l;
}

}  // namespace

struct Awake::Hold {
  std::unique_ptr<ChildProcess> child;
  // cat's input: closing it ends the lock.
  int input = -1;
  ~Hold() {
    if (input >= 0) ::close(input);
    // Dropping the child kills and reaps it.
    child.reset();
  }
};

std::vector<std::string> inhibit_command(const std::string& what) {
  return {inhibit_program, "--what=" + what, "--who=Quorvel", "--why=Stay reachable", "--mode=block", "cat"};
}

namespace {

// What a failed child wrote on its error output, at most 2048 bytes, trimmed.
std::string read_error_text(int fd) {
  std::string text;
  char buf[512];
  while (text.size() < max_error_bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_error_bytes - text.size()));
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::string(trim(text));
}

}  // namespace

Awake::Awake(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
Awake::~Awake() = default;

namespace {

template <class Hold>
Result<std::unique_ptr<Hold>> start_inhibitor(const std::vector<std::string>& command) {
  auto input = QV_TRY(make_pipe());
  auto errors = make_pipe();
  if (!errors) {
    ::close(input.first);
    ::close(input.second);
    return fail(std::move(errors).error());
  }
  ChildSpec spec;
  spec.program = command.front();
  spec.argv = command;
  spec.stdin_fd = input.first;
  spec.stderr_fd = errors->second;
  auto pid = spawn_child(spec);
  ::close(input.first);
  ::close(errors->second);
  if (!pid) {
    ::close(input.second);
    ::close(errors->first);
    return fail(std::move(pid).error().context(fmt::format("{} could not be started", command.front())));
  }
  auto hold = std::make_unique<Hold>();
  hold->child = std::make_unique<ChildProcess>(*pid, false);
  hold->input = input.second;
  const auto until = std::chrono::steady_clock::now() + hold_watch;
  while (std::chrono::steady_clock::now() < until) {
    if (hold->child->try_reap()) {
      const std::string text = read_error_text(errors->first);
      ::close(errors->first);
      return fail(fmt::format("{} ended: {}", command.front(), text));
    }
    std::this_thread::sleep_for(hold_poll);
  }
  ::close(errors->first);
  return hold;
}

}  // namespace

Result<void> Awake::set(bool on) {
  if (file_) {
    std::error_code ec;
    if (on) {
      const int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return fail(Error::from_errno(errno).context("remembering the choice"));
      ::close(fd);
    } else if (!std::filesystem::remove(*file_, ec) && ec) {
      return fail(Error(ec.message()).context("remembering the choice"));
    }
  }
  apply(on);
  return {};
}

void Awake::apply(bool on) {
  std::lock_guard changing(changing_);
  std::unique_ptr<Hold> dropped;
  if (!on) {
    std::lock_guard now(now_mutex_);
    dropped = std::move(hold_);
    problem_.reset();
    on_ = false;
    return;
  }
  {
    std::lock_guard now(now_mutex_);
    if (hold_ && !hold_->child->try_reap()) return;
  }
  Result<std::unique_ptr<Hold>> started = fail("not started");
  for (const char* what : {"idle:sleep:handle-lid-switch", "idle:sleep", "idle"}) {
    started = start_inhibitor<Hold>(inhibit_command(what));
    if (started) break;
  }
  std::lock_guard now(now_mutex_);
  on_ = true;
  dropped = std::move(hold_);
  if (started) {
    hold_ = std::move(*started);
    problem_.reset();
  } else {
    problem_ = started.error().text();
    log().warn("the machine may go to sleep: {}", *problem_);
  }
}

void Awake::restore() {
  std::error_code ec;
  if (file_ && std::filesystem::symlink_status(*file_, ec).type() != std::filesystem::file_type::not_found && !ec)
    apply(true);
}

proto::AwakeState Awake::status() {
  std::lock_guard now(now_mutex_);
  if (hold_ && hold_->child->try_reap()) {
    hold_.reset();
    problem_ = "the system stopped it";
  }
  return proto::AwakeState{on_, problem_};
}

}  // namespace quorvel::daemon
