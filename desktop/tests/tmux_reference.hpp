#pragma once
// The reference screen for a byte stream: tmux replays the same bytes in a
// detached session of the same size, on a private server, and its
// capture-pane text is what the screen model must show.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/command.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::testing {

class TmuxReference {
 public:
  // Starts a server whose only pane prints `bytes` raw (no newline
  // translation) at cols x rows and waits until all of them are parsed.
  TmuxReference(const std::string& bytes, int cols, int rows) {
    static std::atomic<int> counter{0};
    socket_ = "qv-term-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    marker_ = socket_ + "-done";
    std::string file = (dir_ / "stream").string();
    {
      std::ofstream out(file, std::ios::binary);
      // The title is set after the last byte: once tmux shows it, tmux has
      // parsed everything before it.
      out << bytes << "\x1b]2;" << marker_ << "\x07";
    }
    started_ = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows),
                     "stty raw -echo; cat " + file + "; exec sleep 600"})
                   .has_value();
    if (started_) started_ = wait_for("#{pane_title}", marker_);
  }
  TmuxReference(const TmuxReference&) = delete;
  TmuxReference& operator=(const TmuxReference&) = delete;
  ~TmuxReference() { (void)tmux({"kill-server"}); }

  // For recording a program: a pane that runs `command` (a shell line).
  struct Program {};
  TmuxReference(Program, const std::string& command, int cols, int rows) {
    static std::atomic<int> counter{0};
    socket_ = "qv-rec-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    started_ = tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), command})
                   .has_value();
  }

  bool ready() const { return started_; }
  const TempDir& dir() const { return dir_; }

  // Types into the pane: each argument a tmux key name or literal text.
  bool send_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    return tmux(args).has_value();
  }

  // Waits (bounded) until the pane shows `text` somewhere.
  bool wait_for_text(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto captured = tmux({"capture-pane", "-p"});
      if (captured && captured->find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  // The pane's rows, each without trailing blanks.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    auto captured = tmux({"capture-pane", "-p"});
    if (!captured) return out;
    std::string line;
    for (char c : *captured) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }

  std::string format(const std::string& spec) {
    auto out = tmux({"display-message", "-p", spec});
    if (!out) return {};
    std::string text = *out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Resizes the window (tmux re-wraps its panes) and waits for the new size.
  bool resize(int cols, int rows) {
    if (!tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)})) return false;
    return wait_for("#{pane_width}x#{pane_height}", std::to_string(cols) + "x" + std::to_string(rows));
  }

 private:
  std::optional<std::string> tmux(std::vector<std::string> args) {
    std::vector<std::string> all = {"-L", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run_command(Command{.program = "tmux",
                                 .args = all,
                                 .env = {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}},
                                 .time_limit = std::chrono::seconds(10)});
    if (!r) return std::nullopt;
    return r->out;
  }

  bool wait_for(const std::string& spec, const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (format(spec) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir dir_;
  std::string socket_;
  std::string marker_;
  bool started_ = false;
};

}  // namespace quorvel::testing
