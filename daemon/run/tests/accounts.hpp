#pragma once
// Accounts, sudoers files and root-only files that tests of administrator
// files make on this machine (they need root), each named by the test
// process's id and removed at the end.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/command.hpp"

namespace quorvel::daemon::testing {

inline std::string unique(const std::string& what) { return "qv" + what + std::to_string(::getpid() % 100000); }

// An account of this machine with a password, removed at the end.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
  explicit Account(std::string n, const std::string& password) : name(std::move(n)) {
    home = std::filesystem::path("/tmp") / ("home-" + name);
    (void)run_command_unchecked(Command{"userdel", {"-r", name}});
    auto made = run_command(Command{"useradd", {"-M", "-d", home.string(), "-s", "/bin/sh", name}});
    if (!made) throw std::runtime_error(made.error().text());
    auto set = run_command(Command{"chpasswd", {}, {}, name + ":" + password + "\n"});
    if (!set) throw std::runtime_error(set.error().text());
    std::filesystem::create_directories(home);
    const passwd* pw = ::getpwnam(name.c_str());
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    (void)::chown(home.c_str(), uid, gid);
  }
  ~Account() {
    (void)run_command_unchecked(Command{"userdel", {"-f", name}});
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  // Starts a program as this account, with its own home folder.
  std::vector<std::string> launcher() const {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
            "--clear-groups",   "--",
            "/usr/bin/env",     "HOME=" + home.string()};
  }
};

// A sudoers file of this test process.
struct Sudoers {
  std::filesystem::path path = std::filesystem::path("/etc/sudoers.d") / unique("files");
  explicit Sudoers(const std::string& lines) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << lines;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  }
  ~Sudoers() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// A root-only file of the test.
struct Secret {
  std::filesystem::path dir = std::filesystem::path("/tmp") / unique("secret");
  std::filesystem::path file = dir / "only-root";
  Secret() {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(file) << "for root's eyes";
    ::chmod(file.c_str(), 0600);
  }
  ~Secret() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace quorvel::daemon::testing
