// quorveld-testing: quorveld for the end-to-end tests of self-update and of
// what peers run as its own program. It is the same program, but it takes
// from its environment what the tests cannot give quorveld: the release key
// their releases are signed with, the build it runs (read from a file, which
// the tests' installer replaces), that it was installed by the package, the
// places of the helper and systemd, and a stand-in for its own program.
// It is built for the tests only and never shipped.
//
//   QUORVELD_TEST_RELEASE_KEY    64 hexadecimal digits
//   QUORVELD_TEST_BUILD_FILE     a file holding the build number
//   QUORVELD_TEST_HELPER_PIPE    the helper's pipe
//   QUORVELD_TEST_SYSTEMD_RUN    the systemd-run program
//   QUORVELD_TEST_SYSTEMD_DIR    the folder that says systemd runs
//   QUORVELD_TEST_RESTART_WAIT   seconds an installed update waits for the restart
//   QUORVELD_TEST_OWN_PROGRAM    the program that commands named quorveld run

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "daemon/cli/daemon_main.hpp"
#include "daemon/run/updates.hpp"
#include "daemon/shells/own_program.hpp"
#include "proto/release_signatures.hpp"

namespace {

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

void adjust(quorvel::daemon::upgrade::Options& o) {
  o.installer = quorvel::daemon::InstalledPackage{"linux-x86_64", "quorvel.deb"};
  if (const char* key = setting("QUORVELD_TEST_RELEASE_KEY")) {
    auto parsed = quorvel::proto::parse_release_key(key);
    if (!parsed) {
      std::cerr << parsed.error().text() << "\n";
      std::exit(2);
    }
    o.key = *parsed;
  }
  if (const char* file = setting("QUORVELD_TEST_BUILD_FILE")) {
    std::ifstream in(file);
    std::uint64_t build = 0;
    if (in >> build) {
      o.build = build;
      o.version = "0.5." + std::to_string(build);
    }
  }
  if (const char* pipe = setting("QUORVELD_TEST_HELPER_PIPE")) o.install.helper_pipe = pipe;
  if (const char* run = setting("QUORVELD_TEST_SYSTEMD_RUN")) o.install.systemd_run = run;
  if (const char* dir = setting("QUORVELD_TEST_SYSTEMD_DIR")) o.install.systemd_dir = dir;
  if (const char* wait = setting("QUORVELD_TEST_RESTART_WAIT")) o.restart_wait = std::chrono::seconds(std::atoi(wait));
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::daemon::set_update_test_options(adjust);
  if (const char* own = setting("QUORVELD_TEST_OWN_PROGRAM")) quorvel::daemon::set_own_program(own);
  return quorvel::daemon::daemon_main(argc, argv);
}
