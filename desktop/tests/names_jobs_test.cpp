// The names and exits page jobs that need no control plane: servers typed
// by name and looked up on this computer, and the sentences of exit rules.

#include <gtest/gtest.h>

#include <map>

#include "desktop/names_jobs.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::desktop {
namespace {

using p2p::testing::run;

// This computer's names, as a table; every lookup is counted.
struct Names {
  std::map<std::string, std::vector<proto::IpAddr>> table;
  int asked = 0;
  HostLookup lookup() {
    return [this](std::string host) -> Task<Result<std::vector<proto::IpAddr>>> {
      const std::string name = std::move(host);
      ++asked;
      const auto found = table.find(name);
      if (found == table.end()) co_return fail("no such host");
      co_return found->second;
    };
  }
};

TEST(ServerFromText, NamesAreLookedUpHere) {
  run([](auto) -> Task<void> {
    Names names;
    names.table["dns.example"] = {*proto::IpAddr::parse("192.0.2.53"), *proto::IpAddr::parse("2001:db8::53")};
    names.table["v6.example"] = {*proto::IpAddr::parse("::ffff:192.0.2.7")};
    names.table["empty.example"] = {};
    struct Case {
      const char* text;
      std::string outcome;
      int lookups;
    };
    const std::vector<Case> cases = {
        {"tls://dns.example", "tls://dns.example@192.0.2.53", 1},
        {"https://dns.example/q", "https://dns.example/q@192.0.2.53", 1},
        {"dns.example:5353", "192.0.2.53:5353", 1},
        {"v6.example", "192.0.2.7", 1},
        {"empty.example", "empty.example has no address", 1},
        {"nowhere.example", "this computer does not find nowhere.example: no such host", 1},
        {"tls://dns.example@nowhere", "nowhere is not the IP address of a server", 0},
        {"dns", "write the server's whole name, like dns.dns.example", 0},
        {"9.9.9.9", "9.9.9.9", 0},
    };
    for (const auto& c : cases) {
      names.asked = 0;
      const HostLookup lookup = names.lookup();
      std::string typed = c.text;
      auto server = co_await server_from_text(std::move(typed), lookup);
      EXPECT_EQ(server ? proto::dns::server_text(*server) : server.error().text(), c.outcome) << c.text;
      EXPECT_EQ(names.asked, c.lookups) << c.text;
    }
  });
}

TEST(ExitRules, Described) {
  namespace s = proto::selector;
  struct Case {
    mesh::rules::ExitRuleSpec spec;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{s::Any{}, s::Any{}}, "Everybody may leave through any exit"},
      {{s::Role{proto::Role::Member}, s::Device{"gateway"}}, "role:member may leave through gateway"},
      {{s::Role{proto::Role::Admin}, s::Any{}}, "role:admin may leave through any exit"},
      {{s::Any{}, s::Device{"gateway"}}, "Everybody may leave through gateway"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_exit_rule(c.spec), c.text);
}

}  // namespace
}  // namespace quorvel::desktop
