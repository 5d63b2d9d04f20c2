/*
 * Tests three small rule helpers that share no state: whether SSH access is switched on in a
 * folder, the order of run-as uses, and which devices count as machines. The SSH tests build real
 * files in a temporary folder, as the helper reads the file system. The other two work on values
 * in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/ed25519.hpp"
#include "mesh/rules/machine_endpoints.hpp"
#include "mesh/rules/run_as_order.hpp"
#include "mesh/rules/ssh_access.hpp"

namespace quorvel::mesh::rules {
namespace {

namespace fs = std::filesystem;

// Owns a new folder for the length of a scope, so a test that stops early at an ASSERT still
// cleans up.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qv-ssh-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Binary mode keeps "\r\n" as written. The temporary stream is flushed and closed at the end of
// the statement, so the file is complete before it is read.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Access is on when the config has the exact Include line, after optional tabs or spaces and with
// an optional carriage return, and the included file exists. A missing config is a plain "off",
// not an error.
TEST(SshAccess, TheIncludeLineAndTheIncludedFileBothCount) {
  struct Case {
    std::string name;
    std::optional<std::string> config;  // none: no config file
    bool included_file;
    bool on;
  };
  const std::vector<Case> cases = {
      {"tabs and carriage return", "Host x\n\t\tInclude quorvel/config\r\n", true, true},
      {"last line without line feed", "Include quorvel/config", true, true},
      {"small first letter", "include quorvel/config\n", true, false},
      {"two spaces", "Include  quorvel/config\n", true, false},
      {"more after config", "Include quorvel/config2\n", true, false},
      {"vertical tab is no blank", "\vInclude quorvel/config\n", true, false},
      {"no included file", "Include quorvel/config\n", false, false},
      {"no config", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps files of the case before from counting.
    TempDir dir;
    if (c.config) write(dir.path / "config", *c.config);
    if (c.included_file) {
      fs::create_directory(dir.path / "quorvel");
      write(dir.path / "quorvel" / "config", "Host *\n");
    }
    auto on = ssh_access_is_on(dir.path);
    ASSERT_TRUE(on) << c.name << ": " << on.error().text();
    EXPECT_EQ(*on, c.on) << c.name;
  }
}

TEST(SshAccess, FoldersAndLinks) {
  TempDir dir;
  write(dir.path / "config", "Include quorvel/config\n");
  fs::create_directories(dir.path / "quorvel" / "config");
  EXPECT_EQ(ssh_access_is_on(dir.path).value(), true);  // a folder counts

  // The folder named config has to go first, as the link takes its place.
  fs::remove_all(dir.path / "quorvel");
  fs::create_directory(dir.path / "quorvel");
  // The link's target does not exist, and a dangling link counts as no file.
  fs::create_symlink(dir.path / "missing", dir.path / "quorvel" / "config");
  EXPECT_EQ(ssh_access_is_on(dir.path).value(), false);

  // A config that is there but is a folder gives an error, in contrast to a missing one, which
  // gives false.
  TempDir odd;
  fs::create_directory(odd.path / "config");
  EXPECT_FALSE(ssh_access_is_on(odd.path));
}

TEST(RunAsOrder, ScopesThenProgramsByTheirBytes) {
  using namespace proto::run_as_scope;
  // The braces zero both ids, so they differ in the first byte alone. Machine{low} with "b" before
  // Machine{high} with "a" then shows that the scope decides before the programs.
  proto::EndpointId low{}, high{};
  high[0] = 1;
  using Programs = std::vector<std::string>;
  struct Use {
    proto::RunAsScope scope;
    Programs programs;
  };
  // Each strictly before the next.
  const std::vector<Use> ascending = {
      {All{}, {}},
      {All{}, {"a"}},
      {All{}, {"a", "b"}},
      {Tag{"Web"}, {}},
      {Tag{"web"}, {}},
      {Tag{"web"}, {"z"}},
      {Tag{"webs"}, {}},
      {Tag{"\xc3\xa9"}, {}},
      {Machine{low}, {"b"}},
      {Machine{high}, {"a"}},
  };
  // Compares all 100 ordered pairs, equal indexes included, so the order is also checked to be
  // strict: no use is less than itself, and no pair is less both ways. The byte 0xC3 after "webs"
  // needs bytes compared as unsigned.
  for (std::size_t i = 0; i < ascending.size(); ++i)
    for (std::size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(run_as_use_less(ascending[i], ascending[j]), i < j) << i << " " << j;
}

}  // namespace
}  // namespace quorvel::mesh::rules

namespace quorvel::mesh::rules {
namespace {

// Each rejected device is a copy of the good one with one property changed besides its key, so the
// reason for leaving it out is clear.
TEST(MachineEndpoints, OnlyApprovedAgentsWithAValidKeyAreMachines) {
  auto key = [](std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return crypto::SecretKey::from_seed(seed).public_key();
  };
  proto::Device good;
  good.id = key(3);
  good.kind = proto::DeviceKind::Agent;
  good.status = proto::DeviceStatus::Active;
  proto::Device small_order = good;
  small_order.id = {};  // the identity point: refused by strict verification
  small_order.id[0] = 1;
  proto::Device client = good;
  client.id = key(4);
  client.kind = proto::DeviceKind::Client;
  proto::Device pending = good;
  pending.id = key(5);
  pending.status = proto::DeviceStatus::Pending;
  proto::Device expired = good;  // no access, but still a machine to show
  expired.id = key(6);
  expired.status = proto::DeviceStatus::Expired;
  // The kept devices stand between rejected ones, with expired before good. The result is expected
  // in that same order.
  const std::vector<proto::Device> all{small_order, expired, pending, good, client};
  const auto machines = machine_endpoints(all);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].id, expired.id);
  EXPECT_EQ(machines[1].id, good.id);
}

}  // namespace
}  // namespace quorvel::mesh::rules
