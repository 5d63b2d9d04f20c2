// The SSH host keys a machine hands to peers that forward to its SSH port:
// each host key file's one line, checked word by word, its comment dropped.

#include <gtest/gtest.h>

#include <fstream>

#include "base/tests/temp_dir.hpp"
#include "daemon/run/host_key_line.hpp"
#include "daemon/run/ports.hpp"

namespace quorvel::daemon {
namespace {

const std::string key16 = "AAAAC3NzaC1lZDI1";  // 16 base64 characters

TEST(HostKeyLine, OneLineOfKindAndKeyIsKeptWithoutItsComment) {
  struct Case {
    std::string text;
    std::optional<std::string> line;
  };
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIB+/=";
  const std::vector<Case> cases = {
      {"ssh-ed25519 " + key + " root@nas\n", "ssh-ed25519 " + key},
      {"ssh-ed25519\t" + key + " root@nas\n", "ssh-ed25519 " + key},
      {"\n\n ssh-ed25519 " + key + "\n\n", "ssh-ed25519 " + key},
      {"\xC2\xA0ssh-ed25519 " + key + "\xE2\x80\x83", "ssh-ed25519 " + key},  // Unicode white space at the ends
      {"ssh-ed25519  " + key, std::nullopt},                                   // two spaces: the key is empty
      {"ssh-ed25519 " + key16, "ssh-ed25519 " + key16},
      {"ssh-ed25519 " + key16.substr(1), std::nullopt},
      {"1ssh " + key, std::nullopt},
      {"Ssh-ed25519 " + key, std::nullopt},
      {"sk-ssh-ed25519@openssh.com " + key, "sk-ssh-ed25519@openssh.com " + key},
      {"ssh-ed25519", std::nullopt},
      {"ssh-ed25519 " + key + "\nanything", std::nullopt},
      {"ssh-ed25519 " + key + " comment\rmore", std::nullopt},
      {"ssh-ed25519 AAAA*AAAAAAAAAAAAAAA", std::nullopt},
      {"ssh-ed25519 AAAA-AAAAAAAAAAAAAAA", std::nullopt},
      {"ssh-\xC3\xA9" + std::string(" ") + key, std::nullopt},
      {"x " + std::string(4094, 'A'), "x " + std::string(4094, 'A')},
      {"x " + std::string(4095, 'A'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_host_key_line(c.text), c.line) << c.text.substr(0, 60);
}

TEST(HostKeyLine, TheFolderGivesTheLinesOfItsHostKeyFilesInNameOrder) {
  quorvel::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  };
  write("ssh_host_rsa_key.pub", "ssh-rsa " + key16 + "RSA user@host\n");
  write("ssh_host_ed25519_key.pub", "ssh-ed25519\t" + key16 + "\n");
  write("ssh_host_ecdsa_key.pub", "ecdsa-sha2-nistp256 " + key16 + "\nsecond line\n");
  write("ssh_host_bad_key.pub", "ssh-ed25519 " + key16 + " \xFF\n");
  write("ssh_host_ed25519_key", "private key\n");
  write("other_key.pub", "ssh-ed25519 " + key16 + "\n");
  const std::vector<std::string> expected = {"ssh-ed25519 " + key16, "ssh-rsa " + key16 + "RSA"};
  EXPECT_EQ(read_ssh_host_keys(dir.path()), expected);
}

}  // namespace
}  // namespace quorvel::daemon
