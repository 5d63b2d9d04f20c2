#pragma once
// A machine for the helper's tests: a network namespace of the test's own,
// with a private /etc/resolv.conf, in which the real `quorvel-net run` of
// this build serves its pipe as root, and whose addresses, routes, rules and
// nftables ruleset the test reads back as `ip -j` and `nft -j` give them.
// Needs root.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "control/cli/tests/program.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::net::testing {

using quorvel::testing::Program;

using p2p::testing::command_output;

// Waits for what the helper does after an event it does not answer (a
// caller that left); the bound only keeps a hung helper from hanging the test.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class HelperWorld {
 public:
  explicit HelperWorld(const std::string& name, std::string resolv_conf = "nameserver 192.0.2.53\n")
      : ns_(name), pipe_(dir_ / "pipe"), state_(dir_ / "state"), resolv_(dir_ / "resolv.conf") {
    std::ofstream(resolv_) << resolv_conf;
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  }
  ~HelperWorld() { stop(); }

  const p2p::testing::Netns& ns() const { return ns_; }
  const std::filesystem::path& pipe() const { return pipe_; }
  const std::filesystem::path& state() const { return state_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string resolv_conf() const { return quorvel::testing::file_text(resolv_); }

  // Starts `quorvel-net run` and waits until it serves its pipe.
  bool start(const std::vector<std::string>& allow = {}, const std::map<std::string, std::string>& env = {}) {
    std::string args = "run --pipe '" + pipe_.string() + "' --state-dir '" + state_.string() + "'";
    for (const auto& a : allow) args += " --allow " + a;
    return start_with(args, pipe_, env);
  }
  // The same with other arguments, serving `serves`.
  bool start_with(const std::string& args, const std::filesystem::path& serves,
                  const std::map<std::string, std::string>& env = {}, const std::string& mounts = "") {
    const std::string line = mounts + "mount --bind '" + resolv_.string() + "' /etc/resolv.conf && exec " + net() +
                             " " + args;
    helper_ = std::make_unique<Program>(
        dir_.path(), std::vector<std::string>{"netns", "exec", ns_.name(), "sh", "-c", line}, env, "/usr/sbin/ip");
    return eventually([&] { return helper_->err().find("serving " + serves.string()) != std::string::npos; });
  }
  // A one-shot command of quorvel-net in the namespace.
  quorvel::testing::Ran command(const std::string& args, const std::map<std::string, std::string>& env = {}) const {
    const std::string line = "mount --bind '" + resolv_.string() + "' /etc/resolv.conf && exec " + net() + " " + args;
    return quorvel::testing::run(dir_.path(), {"netns", "exec", ns_.name(), "sh", "-c", line}, env, "/usr/sbin/ip");
  }
  static std::string net() { return "'" + quorvel::testing::program_path("quorvel-net").string() + "'"; }

  // SIGTERM, and the exit status.
  int stop() {
    if (!helper_) return -1;
    helper_->signal(SIGTERM);
    const int status = helper_->wait();
    helper_.reset();
    return status;
  }
  void kill9() {
    if (!helper_) return;
    helper_->signal(SIGKILL);
    helper_->wait();
    helper_.reset();
  }
  std::string log() const { return helper_ ? helper_->err() : std::string(); }
  // The running server's process (it execs in place of the namespace's shell).
  pid_t pid() const { return helper_ ? helper_->pid() : -1; }

  // A command's output inside the namespace.
  std::string in_ns(const std::string& command) const {
    return command_output("ip netns exec " + ns_.name() + " " + command);
  }
  // The same for a program that resolves names as any program there does:
  // through the namespace's resolv.conf, the one the helper changes.
  std::string in_ns_resolving(const std::string& command) const {
    return command_output("ip netns exec " + ns_.name() + " sh -c \"mount --bind '" + resolv_.string() +
                          "' /etc/resolv.conf && exec " + command + "\"");
  }
  // What the helper may change, as the tools print it.
  std::string snapshot() const {
    return in_ns("ip -j addr") + in_ns("ip -j -4 route show table all") + in_ns("ip -j -6 route show table all") +
           in_ns("ip -j -4 rule") + in_ns("ip -j -6 rule") + in_ns("nft -j list ruleset") + resolv_conf();
  }

 private:
  p2p::testing::Netns ns_;
  quorvel::testing::TempDir dir_;
  std::filesystem::path pipe_, state_, resolv_;
  std::unique_ptr<Program> helper_;
};

}  // namespace quorvel::net::testing
