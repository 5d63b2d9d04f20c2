#pragma once
// Keeping the machine awake for the devices that reach it: a systemd
// inhibitor lock held by a `systemd-inhibit` child for as long as its own
// child `cat` runs, which is as long as the daemon holds the write end of
// cat's input. The choice lives in the empty marker file "keep_awake" of the
// state folder and is taken up again when `run` starts.
//
//   systemd-inhibit --what=<kinds> --who=Quorvel "--why=Stay reachable" --mode=block cat
//
// The kinds are tried in the order "idle:sleep:handle-lid-switch",
// "idle:sleep", "idle"; a child that ends within 700 ms did not take the lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon {

class ChildProcess;

inline constexpr std::string_view keep_awake_file_name = "keep_awake";

// The command line for one text of sleep kinds, the program first.
std::vector<std::string> inhibit_command(const std::string& what);

class Awake {
 public:
  explicit Awake(std::optional<std::filesystem::path> file);
  ~Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

  // Remembers the choice, then applies it; fails only with "remembering the
  // choice: {}". Blocks up to 2.1 s: run on the blocking pool.
  Result<void> set(bool on);
  // Never fails: a hold that cannot be taken becomes the problem. Blocking.
  void apply(bool on);
  // At start: on when the marker file is there. Blocking.
  void restore();
  // Notices a hold the system ended.
  proto::AwakeState status();

 private:
  struct Hold;
  const std::optional<std::filesystem::path> file_;
  std::mutex changing_;
  std::mutex now_mutex_;
  std::unique_ptr<Hold> hold_;
  std::optional<std::string> problem_;
  bool on_ = false;
};

}  // namespace quorvel::daemon
