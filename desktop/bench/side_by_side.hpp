#pragma once
// The terminals the terminal benchmarks compare on one virtual display:
// xterm at the top left running `ssh -tt` to sshd on this computer (a port
// of its own, a key made for the run) or a shell of its own, and the app
// with a terminal tab on a machine served by `quorveld run`, opened on its
// command line. Each is ready once it has drawn and has the keyboard, the
// pointer over it.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/bench/openssh.hpp"
#include "desktop/bench/x_screen.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/tests/running_app.hpp"
#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop::bench {

// xterm at the top left with `args` after its geometry, once it has drawn,
// the pointer over it.
inline std::unique_ptr<quorvel::testing::Program> start_xterm(const testing::Display& display, XScreen& screen,
                                                               const std::filesystem::path& dir,
                                                               const std::string& geometry,
                                                               std::vector<std::string> args,
                                                               std::map<std::string, std::string> env = {}) {
  const auto blank = screen.pixels();
  args.insert(args.begin(), {"-geometry", geometry + "+0+0", "-e"});
  env["DISPLAY"] = display.name();
  auto xterm = std::make_unique<quorvel::testing::Program>(dir, args, env, "/usr/bin/xterm");
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (screen.pixels() == blank)
    if (Clock::now() > until) throw std::runtime_error("xterm drew nothing: " + xterm->err());
  screen.pointer_to(200, 150);
  return xterm;
}

class XtermOverSsh {
 public:
  // `geometry` as xterm takes it: columns x rows, e.g. "100x30".
  XtermOverSsh(const testing::Display& display, XScreen& screen, const std::string& geometry) {
    daemon::bench::sshd_ready(sshd_);
    xterm_ = start_xterm(display, screen, sshd_.dir.path(), geometry, sshd_.ssh(true));
  }
  ~XtermOverSsh() { xterm_->stop(); }
  pid_t pid() const { return xterm_->pid(); }

 private:
  daemon::bench::Sshd sshd_;
  std::unique_ptr<quorvel::testing::Program> xterm_;
};

// xterm with a shell of its own on this computer, as a person mostly runs
// it: only its terminal's buffer lies between a program and its screen.
class XtermOwnShell {
 public:
  XtermOwnShell(const testing::Display& display, XScreen& screen, const std::string& geometry)
      : xterm_(start_xterm(display, screen, dir_.path(), geometry, {"/bin/bash", "--norc"},
                           {{"HOME", dir_.path().string()}})) {}
  ~XtermOwnShell() { xterm_->stop(); }
  pid_t pid() const { return xterm_->pid(); }

 private:
  quorvel::testing::TempDir dir_;
  std::unique_ptr<quorvel::testing::Program> xterm_;
};

class AppWithTerminal {
 public:
  AppWithTerminal(const testing::Display& display, XScreen& screen) {
    if (auto problem = served_.start()) throw std::runtime_error(*problem);
    served_.app.reset();
    app_ = std::make_unique<testing::RunningApp>(dir_, display, served_.desk.state, std::string(),
                                                 std::vector<std::string>{
                                                     "--open", crypto::format_endpoint_id(served_.machine->id())},
                                                 std::map<std::string, std::string>{
                                                     {"SPDLOG_LEVEL", "error,quorvel=info,quorvel::window=debug"}});
    if (!app_->logged("the window has the keyboard focus")) throw std::runtime_error("no focus: " + app_->log());
    screen.pointer_to(screen.width() / 2, screen.height() / 2);
  }
  // Whatever the run came to: an app that does not end when asked is ended.
  ~AppWithTerminal() {
    (void)app_->program->stop(std::chrono::seconds(30));
    (void)served_.stop();
  }
  pid_t pid() const { return app_->program->pid(); }

 private:
  testing::ServedApp served_;
  quorvel::testing::TempDir dir_;
  std::unique_ptr<testing::RunningApp> app_;
};

}  // namespace quorvel::desktop::bench
