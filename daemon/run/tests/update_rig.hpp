#pragma once
// What `quorveld-testing` needs to update itself in a test: it trusts the
// test's release key and reads its build from a file; systemd-run is a
// stand-in that checks the package's SHA-256 the way the install script
// does and then "installs" it: the package is the build file that the next
// start reads. Releases go to the world's update service as a publish
// leaves them.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/tests/temp_dir.hpp"
#include "control/updates/tests/release_fixture.hpp"
#include "control/world/world.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/release_signatures.hpp"

namespace quorvel::daemon::testing {

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

struct UpdateRig {
  quorvel::testing::TempDir tools;
  std::map<std::string, std::string> env;
  explicit UpdateRig(const crypto::EndpointId& trusted) {
    std::filesystem::create_directories(tools.path() / "systemd");
    updates::testing::write_file(build_file(), "314\n");
    write_script(tools.path() / "systemd-run",
                 "echo \"${11}  ${10}\" | sha256sum -c - >&2 || exit 1\n"
                 "cp \"${10}\" '" + build_file().string() + "'\n"
                 "echo installed >> '" + (tools.path() / "runs").string() + "'");
    env = {{"QUORVELD_TEST_RELEASE_KEY", crypto::to_hex(trusted)},
           {"QUORVELD_TEST_BUILD_FILE", build_file().string()},
           {"QUORVELD_TEST_HELPER_PIPE", (tools.path() / "no-helper").string()},
           {"QUORVELD_TEST_SYSTEMD_RUN", (tools.path() / "systemd-run").string()},
           {"QUORVELD_TEST_SYSTEMD_DIR", (tools.path() / "systemd").string()},
           {"QUORVELD_TEST_RESTART_WAIT", "600"}};
  }
  std::filesystem::path build_file() const { return tools.path() / "build"; }
  bool installed() const { return std::filesystem::exists(tools.path() / "runs"); }
};

// Places a release of "linux-x86_64" with `payload` on the dev channel,
// signed by `key`; the stored package file is `stored` (the payload when
// empty).
inline void place_release(quorvel::testing::World& w, const crypto::SecretKey& key, std::uint64_t build,
                          const std::string& payload, const std::string& stored = {}) {
  const auto signed_release = mesh::sign_release(key, updates::testing::release_of("linux-x86_64", build, payload));
  const auto file = w.update_server()->releases().payload_path(signed_release.release);
  std::filesystem::create_directories(file.parent_path());
  updates::testing::write_file(file, stored.empty() ? payload : stored);
  updates::testing::write_bytes(file.parent_path() / "linux-x86_64.release", proto::encode_body(signed_release));
}

}  // namespace quorvel::daemon::testing
