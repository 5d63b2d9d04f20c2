// The runners of system programs and their texts, and the small helpers
// that work on their output and on network lists.

#include "net/system_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/networks.hpp"

namespace quorvel::net {
namespace {

// Runs real programs (`ip`, `sh`, `id`) through both runners, then checks the pure functions
// beside them. A failure's text is the command line, a colon and the program's complaint. The two
// runners differ in two ways: the system runner falls back to standard output for a complaint and
// returns output as it came, while the set-up runner leaves such a complaint empty and trims the
// final newline. Both are given the same arguments here to show that.
TEST(SystemCommands, FailuresCarryTheCommandAndItsComplaint) {
  auto missing_link = run_system_command("ip", {"link", "show", "nothere"});
  ASSERT_FALSE(missing_link);
  EXPECT_EQ(missing_link.error().text(), "ip link show nothere: Device \"nothere\" does not exist.");
  EXPECT_TRUE(missing_link.error().causes().empty());

  // A complaint on standard output only: the system runner shows it, the set-up runner does not.
  const std::vector<std::string> args = {"-c", "echo only here; exit 1"};
  auto system = run_system_command("sh", args);
  EXPECT_EQ(system ? "" : system.error().text(), "sh -c echo only here; exit 1: only here");
  auto setup = run_setup_command("sh", args);
  EXPECT_EQ(setup ? "" : setup.error().text(), "sh -c echo only here; exit 1: ");

  auto id = run_setup_command("id", {"-u", "root"});
  EXPECT_EQ(id ? *id : id.error().text(), "0");
  auto id_raw = run_system_command("id", {"-u", "root"});
  EXPECT_EQ(id_raw ? *id_raw : id_raw.error().text(), "0\n");

  // The search path is fixed, whatever the caller's is.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto not_found = run_system_command("qv-no-such-program", {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(), "running qv-no-such-program");
  auto locale = run_system_command("sh", {"-c", "echo $LC_ALL"});
  EXPECT_EQ(locale ? *locale : locale.error().text(), "C\n");
  ::unsetenv("LC_ALL");
}

TEST(SystemCommands, TheInstallerCommand) {
  // This only builds the command, nothing is installed. The environment is a list of pairs, so its
  // order is compared too.
  Command c = apt_install("/var/lib/quorvel-helper/update-1/quorvel.deb");
  EXPECT_EQ(c.program, "/usr/bin/apt-get");
  EXPECT_EQ(c.args, (std::vector<std::string>{"install", "-y", "/var/lib/quorvel-helper/update-1/quorvel.deb"}));
  const std::vector<std::pair<std::string, std::string>> env = {{"DEBIAN_FRONTEND", "noninteractive"},
                                                                {"NEEDRESTART_SUSPEND", "1"},
                                                                {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                                {"LC_ALL", ""}};
  EXPECT_EQ(c.env, env);
}

TEST(SystemCommands, LastNonEmptyLine) {
  // A line of blanks counts as empty, so the two spaces at the end are passed over and `b` is
  // found.
  EXPECT_EQ(last_nonempty_line("a\nb\n\n  "), "b");
  EXPECT_EQ(last_nonempty_line("x\r\n"), "x");
  EXPECT_EQ(last_nonempty_line("  E: broken  \r\n\n"), "E: broken");
  EXPECT_EQ(last_nonempty_line("\n \n\t\n"), std::nullopt);
  EXPECT_EQ(last_nonempty_line(""), std::nullopt);
}

TEST(Networks, CoveredOnesAreDropped) {
  // Each text is dereferenced unchecked, so only valid networks may be given here.
  auto parse_all = [](std::initializer_list<const char*> texts) {
    std::vector<IpNetwork> out;
    for (auto t : texts) out.push_back(*parse_network(t));
    return out;
  };
  EXPECT_EQ(drop_covered_networks(
                parse_all({"10.0.0.0/8", "10.1.0.0/16", "10.0.0.0/8", "192.168.1.0/24", "fd00::/8", "192.168.1.5/24"})),
            parse_all({"10.0.0.0/8", "192.168.1.0/24", "fd00::/8"}));
  EXPECT_EQ(drop_covered_networks(parse_all({"0.0.0.0/0", "::/0", "1.2.3.4"})), parse_all({"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(parse_network("10.9.9.9/8")->first().to_string(), "10.0.0.0");
  EXPECT_EQ(parse_network("2001:db8::1")->to_string(), "2001:db8::1");
  // An IPv4 prefix ends at 32, and an empty one is refused, not read as 0 or 32.
  EXPECT_EQ(parse_network("10.0.0.0/33"), std::nullopt);
  EXPECT_EQ(parse_network("10.0.0.0/"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::net
