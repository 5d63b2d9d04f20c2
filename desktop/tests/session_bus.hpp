#pragma once
// A private session bus for one test: a dbus-daemon of its own on a socket
// in the test's temporary folder, named in DBUS_SESSION_BUS_ADDRESS of this
// process (and of the programs it starts) while the test runs. Stand-ins
// for the tray watcher and the notification service run on it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "control/cli/tests/program.hpp"

namespace quorvel::desktop::testing {

// The source tree: QV_SOURCE_DIR, else two folders above the test binary's.
inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QV_SOURCE_DIR"); dir && *dir) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

inline std::filesystem::path stand_in(const std::string& name) {
  return source_dir() / "desktop" / "tests" / "stand_ins" / name;
}

class SessionBus {
 public:
  SessionBus() {
    const auto socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<quorvel::testing::Program>(
        dir_.path(),
        std::vector<std::string>{"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--nopidfile"},
        std::map<std::string, std::string>{}, "/usr/bin/dbus-daemon");
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) old_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~SessionBus() {
    if (old_)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A Python stand-in on this bus, its output in the bus's folder.
  std::unique_ptr<quorvel::testing::Program> start(const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), stand_in(script).string());
    return std::make_unique<quorvel::testing::Program>(
        dir_.path(), std::move(args), std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_}},
        "/usr/bin/python3");
  }

 private:
  quorvel::testing::TempDir dir_;
  std::string address_;
  std::optional<std::string> old_;
  std::unique_ptr<quorvel::testing::Program> daemon_;
};

// A stand-in's JSON lines so far.
inline std::vector<nlohmann::json> events(const quorvel::testing::Program& p) {
  std::vector<nlohmann::json> out;
  std::istringstream in(p.out());
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// The last of them that is an event of `kind`.
inline std::optional<nlohmann::json> last_event(const quorvel::testing::Program& p, const std::string& kind) {
  std::optional<nlohmann::json> found;
  for (auto& e : events(p))
    if (e.is_object() && e.value("event", "") == kind) found = e;
  return found;
}

// The entry of a watcher's menu layout with `label`, at any depth.
inline const nlohmann::json* item_labelled(const nlohmann::json& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.value("label", "") == label) return &item;
    if (auto* inner = item_labelled(item["children"], label)) return inner;
  }
  return nullptr;
}

}  // namespace quorvel::desktop::testing
