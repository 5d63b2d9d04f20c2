// The six programs as people run them with a command line they cannot use:
// one line that names the program and the mistake, one that names the help
// to read, status 2, and nothing made on the way.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::control {
namespace {

struct Mistake {
  std::string program;
  std::vector<std::string> args;
  std::string said;     // after "<program>: "
  std::string command;  // whose help the second line names
};

TEST(UsageErrors, EveryProgramSaysWhatWasWrongInOneLineAndExitsWithTwo) {
  quorvel::testing::TempDir dir;
  const auto state = dir.path() / "state";
  // The programs' state folders, wherever each looks for its own.
  const std::map<std::string, std::string> env = {{"QUORVEL_CONTROL_DIR", state.string()},
                                                  {"QUORVEL_AGENT_DIR", state.string()},
                                                  {"QUORVEL_DESKTOP_DIR", state.string()},
                                                  {"QUORVEL_RELAY_DIR", state.string()},
                                                  {"HOME", (dir.path() / "home").string()}};
  const std::vector<Mistake> mistakes = {
      {"quorvel-control", {"--bogus"}, "unknown option '--bogus'", "quorvel-control"},
      {"quorveld", {"--bogus"}, "unknown option '--bogus'", "quorveld"},
      {"quorvel-network", {"--bogus"}, "unknown option '--bogus'", "quorvel-network"},
      {"quorvel-net", {"--bogus"}, "unknown option '--bogus'", "quorvel-net"},
      {"quorvel-relay", {"--bogus=1"}, "unknown option '--bogus'", "quorvel-relay"},
      {"quorvel", {"--bogus"}, "unknown option '--bogus'", "quorvel"},
      {"quorvel-control", {"bogus"}, "unknown command 'bogus'", "quorvel-control"},
      {"quorvel-control", {"key", "bogus"}, "unknown command 'bogus'", "quorvel-control key"},
      {"quorvel-net", {"helper", "bogus"}, "unknown command 'bogus'", "quorvel-net helper"},
      {"quorveld", {"trust", "one", "two"}, "unexpected argument 'two'", "quorveld trust"},
      {"quorvel-control", {"key", "create"}, "NETWORK is required", "quorvel-control key create"},
      {"quorvel-network", {"--state-dir"}, "--state-dir needs a value", "quorvel-network"},
      {"quorvel-network", {}, "--state-dir is required", "quorvel-network"},
      {"quorvel-net", {"--state-dir"}, "--state-dir needs a value", "quorvel-net"},
      {"quorvel-net", {"run", "--service-user", "x"}, "invalid value 'x' for --service-user", "quorvel-net run"},
      {"quorvel-relay", {"--cert", "c.pem"}, "--cert requires --key", "quorvel-relay"},
      {"quorvel", {"--page", "zz"}, "--page: unknown page zz", "quorvel"},
      {"quorvel",
       {"--agent-subnet", "10.0.0.0/99"},
       "--agent-subnet: /99 is not possible; the longest is /32",
       "quorvel"},
      {"quorveld",
       {"subnet", "offer", "office"},
       "SUBNET: office is not a network; write it as 192.168.1.0/24, or as one address",
       "quorveld subnet offer"},
      // Values whose text alone is wrong, which the commands once took and
      // refused after they had opened the state folder.
      {"quorvel-control",
       {"key", "create", "office", "--ttl", "5q"},
       "--ttl: invalid duration \"5q\" (try 30m, 12h or 7d)",
       "quorvel-control key create"},
      {"quorvel-control",
       {"network", "create", "lab", "--domain", "../../evil"},
       "--domain: ../../evil cannot be the network's domain: use one word of letters, digits and dashes, like office",
       "quorvel-control network create"},
      {"quorvel-control",
       {"network", "domain", "lab", "quorvel"},
       "TO: the network's domain cannot be quorvel itself",
       "quorvel-control network domain"},
      {"quorvel-control",
       {"relay", "set", "--network", "lab", "https://r.example.net:65536/#Key1"},
       "URLS: invalid relay URL https://r.example.net:65536/: the port is not a number from 1 to 65535",
       "quorvel-control relay set"},
      {"quorveld", {"join", "garbage"}, "TICKET: not a join ticket (expected qvj…)", "quorveld join"},
      {"quorvel-net", {"install", "--owner", "abc"}, "--owner: abc is not the ID of a user", "quorvel-net install"},
      // What people typed comes back with its control characters written out.
      {"quorvel-control", {"--bo\x1b[2Jgus"}, "unknown option '--bo\\u{1b}[2Jgus'", "quorvel-control"},
  };
  for (const auto& m : mistakes) {
    std::string shown = m.program;
    for (const auto& a : m.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const auto r = quorvel::testing::run(dir.path(), m.args, env, m.program);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, m.program + ": " + m.said + "\nTry '" + m.command + " --help' for more information.\n");
    EXPECT_FALSE(std::filesystem::exists(state)) << "a refused command line makes no state folder";
  }
}

}  // namespace
}  // namespace quorvel::control
