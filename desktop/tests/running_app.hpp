#pragma once
// quorvel started as a process on a test's virtual display, with a state
// folder and a home of its own; its log read as it grows.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/private_file.hpp"
#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"
#include "desktop/tests/display.hpp"

namespace quorvel::desktop::testing {

namespace fs = std::filesystem;

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::string file_or_empty(const fs::path& path) {
  auto text = read_text_file(path);
  return text ? *text : "";
}

// One started quorvel with its own state folder on a display.
struct RunningApp {
  RunningApp(const quorvel::testing::TempDir& dir, const Display& display, const fs::path& state,
             const std::string& bus = {}, std::vector<std::string> args = {},
             const std::map<std::string, std::string>& more_env = {})
      : state(state), dir_(dir.path()), display_(display.name()) {
    args.insert(args.begin(), {"--state-dir", state.string()});
    std::map<std::string, std::string> env{{"DISPLAY", display.name()},
                                           {"HOME", dir.path().string()},
                                           {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                           {"QUORVEL_DEVICE_NAME", "desk"}};
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.empty() ? std::string("\x01unset") : bus;
    // No file chooser on the display, whatever this computer has installed:
    // a zenity in front of PATH that fails as one that can show no dialog
    // does. A test that wants a chooser gives the app a portal on its bus.
    const fs::path bin = dir.path() / "no-chooser";
    fs::create_directories(bin);
    if (!fs::exists(bin / "zenity")) {
      std::ofstream(bin / "zenity") << "#!/bin/sh\nexit 255\n";
      fs::permissions(bin / "zenity", fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    // In the sanitizer build: the OpenGL driver and the D-Bus library are
    // unloaded before the leak check and leave blocks without a name that a
    // suppression could match; the app's windowed runs skip that check (the
    // one-shot runs and the in-process tests keep it).
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    for (const auto& [name, value] : more_env) env[name] = value;
    // The log file goes on from an earlier app of this state folder: this
    // app's lines are those after it.
    log_from_ = file_or_empty(state / "logs" / "app.log").size();
    program = std::make_unique<quorvel::testing::Program>(dir.path(), args, env, "quorvel");
  }
  // What this app logged.
  std::string log() const {
    auto text = file_or_empty(state / "logs" / "app.log");
    return text.size() >= log_from_ ? text.substr(log_from_) : text;
  }
  bool logged(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // Asks the app to quit as `quorvel --quit` run by the person does, and
  // waits for it to end: what the request gave, and the app's exit status.
  std::pair<quorvel::testing::Ran, int> quit() {
    auto ran = quorvel::testing::run(
        dir_, {"--state-dir", state.string(), "--quit"},
        {{"DISPLAY", display_}, {"HOME", dir_.string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}}, "quorvel");
    return {std::move(ran), program->wait()};
  }
  fs::path state;
  std::unique_ptr<quorvel::testing::Program> program;

 private:
  fs::path dir_;
  std::string display_;
  std::size_t log_from_ = 0;
};

}  // namespace quorvel::desktop::testing
