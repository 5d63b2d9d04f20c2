#pragma once
// A machine for the set-up commands of quorvel-net: each command runs as a
// real process in a mount namespace of its own, where the machine's places
// are folders of the test (/etc/systemd/system, /var/lib, /run/systemd,
// /usr/local, /opt, /etc/passwd and /etc/group) and systemctl,
// useradd and userdel are stand-ins that write their command lines to
// `calls`. systemd is not PID 1 here; the unit files are read as text.
// A place the computer lacks (a fresh system where systemd never ran has no
// /run/systemd, nor systemctl) is made in the namespace alone, under a layer
// of the test's own over its folder, so the computer itself stays as it was.
// Needs root.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/tests/temp_dir.hpp"
#include "control/cli/tests/program.hpp"

namespace quorvel::net::testing {

class SetupWorld {
 public:
  SetupWorld() {
    namespace fs = std::filesystem;
    for (const char* d : {"systemd", "varlib", "run-systemd/system", "usrlocal", "opt", "bin", "out"}) {
      fs::create_directories(dir_ / d);
    }
    fs::copy_file("/etc/passwd", dir_ / "passwd");
    fs::copy_file("/etc/group", dir_ / "group");
    std::ofstream(dir_ / "passwd", std::ios::app) << "alice:x:61000:61000::/nonexistent:/bin/sh\n"
                                                  << "bob:x:61001:61001::/nonexistent:/bin/sh\n";
    std::ofstream(dir_ / "group", std::ios::app) << "alice:x:61000:\nbob:x:61001:\nwheel:x:61100:alice\n";
    const std::string calls = (dir_ / "calls").string();
    stand_in("systemctl", "case \"$1\" in show) echo active;; esac\n");
    stand_in("useradd",
             "echo 'quorvel:x:61998:61998::/nonexistent:/usr/sbin/nologin' >> /etc/passwd\n"
             "echo 'quorvel:x:61998:' >> /etc/group\n");
    stand_in("userdel", "grep -v '^quorvel:' /etc/passwd > " + (dir_ / "passwd.new").string() + "; cat " +
                            (dir_ / "passwd.new").string() + " > /etc/passwd\n");
  }

  // The machine without systemd.
  void without_systemd() { std::filesystem::remove_all(dir_ / "run-systemd" / "system"); }
  // Runs on a computer that lacks the places the test mounts over, as a
  // fresh system where systemd never ran: they are hidden in the namespace
  // before the test's own go over them.
  void on_a_bare_computer() { bare_ = true; }

  struct Ran {
    int status = 0;
    std::string out, err;
  };
  // Runs quorvel-net (or `program`) with `args` on this machine.
  Ran run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::string& program = quorvel::testing::program_path("quorvel-net").string()) const {
    // The layers' upper folders live on a tmpfs of the namespace: an
    // overlay takes no upper folder on another overlay.
    const std::string layers = (dir_ / "layers").string();
    std::string mounts = "set -e; mount --make-rprivate /; mkdir -p '" + layers + "'; mount -t tmpfs layers '" +
                         layers + "'";
    int layer_count = 0;
    // The commands that put a layer over `folder`; its upper folder is `upper`.
    auto layer_over = [&](const std::string& folder, std::string& upper) {
      const std::string top = layers + "/" + std::to_string(++layer_count);
      upper = top + "/u";
      return "mkdir -p '" + upper + "' '" + top + "/w'; mount -t overlay overlay -o 'lowerdir=" + folder +
             ",upperdir=" + upper + ",workdir=" + top + "/w' " + folder;
    };
    if (bare_) {
      // A character device 0:0 in an overlay's upper folder hides the name.
      for (const char* lacking : {"/run/systemd", "/usr/bin/systemctl"}) {
        const std::filesystem::path place = lacking;
        std::string upper;
        mounts += "; " + layer_over(place.parent_path().string(), upper);
        mounts += "; mknod '" + upper + "/" + place.filename().string() + "' c 0 0";
      }
    }
    auto bind = [&](const std::string& from, const std::string& to) {
      const std::filesystem::path place = to;
      const bool folder = std::filesystem::is_directory(dir_ / from);
      std::string upper;
      mounts += "; if [ ! -e " + to + " ]; then " + layer_over(place.parent_path().string(), upper) + "; " +
                (folder ? "mkdir " : ": > ") + to + "; fi";
      mounts += "; mount --bind '" + (dir_ / from).string() + "' " + to;
    };
    bind("systemd", "/etc/systemd/system");
    bind("varlib", "/var/lib");
    bind("run-systemd", "/run/systemd");
    bind("usrlocal", "/usr/local");
    bind("opt", "/opt");
    bind("passwd", "/etc/passwd");
    bind("group", "/etc/group");
    bind("bin/systemctl", "/usr/bin/systemctl");
    bind("bin/useradd", "/usr/sbin/useradd");
    bind("bin/userdel", "/usr/sbin/userdel");
    std::vector<std::string> argv = {"--mount", "sh", "-c", mounts + "; exec \"$0\" \"$@\"", program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> environment = {{"SUDO_UID", "\x01unset"}, {"PKEXEC_UID", "\x01unset"}};
    for (const auto& [k, v] : env) environment[k] = v;
    auto r = quorvel::testing::run(dir_ / "out", argv, environment, "/usr/bin/unshare");
    return {r.status, r.out, r.err};
  }

  std::string text(const std::string& relative) const { return quorvel::testing::file_text(dir_ / relative); }
  std::filesystem::path path(const std::string& relative) const { return dir_ / relative; }
  std::string calls() const { return text("calls"); }
  void forget_calls() const { std::filesystem::remove(dir_ / "calls"); }

 private:
  void stand_in(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << (dir_ / "calls").string() << "'\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
  }

  quorvel::testing::TempDir dir_;
  bool bare_ = false;
};

}  // namespace quorvel::net::testing
