// The names and exits page jobs that need no control plane: servers typed
// by name and looked up on this computer, the add form's checks, and the
// sentences of exit rules.

#include <gtest/gtest.h>

#include <map>

#include "desktop/names_jobs.hpp"
#include "desktop/privnet/dns_form.hpp"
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

// A form that cannot apply is refused with its reason before anything is
// sent; a sound one gives the one change it asks for.
TEST(DnsForm, BadFormsAreRefusedWithTheirReason) {
  proto::dns::DnsSettings settings;
  settings.records.push_back({"nas.office.quorvel", proto::dns::target::Machine{"nas"}});
  auto record = [](std::string name, DnsTarget target, std::string address = "") {
    DnsForm form;
    form.name = std::move(name);
    form.address = std::move(address);
    form.machine = "nas";
    form.target = target;
    return form;
  };
  auto server = [](DnsProtocol protocol, std::string address, std::string host = "") {
    DnsForm form;
    form.kind = DnsFormKind::server;
    form.address = std::move(address);
    form.host = std::move(host);
    form.protocol = protocol;
    return form;
  };
  struct Case {
    DnsForm form;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {record("web.home.quorvel", DnsTarget::machine),
       "web.home.quorvel is not a name of this network: those end in office.quorvel"},
      {record("web", DnsTarget::address, "printer.lan"),
       "printer.lan is not an IP address; for a name in the network behind a machine, choose \u201cBehind a "
       "machine\u201d"},
      {record("web", DnsTarget::address, "10.0.0.300"),
       "10.0.0.300 is not an IP address; for a name in the network "
       "behind a machine, choose \u201cBehind a machine\u201d"},
      {record("nas", DnsTarget::machine), "nas.office.quorvel nas is already there"},
      {server(DnsProtocol::plain, ""), "enter the server\u2019s IP address"},
      {server(DnsProtocol::https, "9.9.9.9", "http://dns.example/q"),
       "http://dns.example/q is not a web address that starts with https://"},
      {server(DnsProtocol::https, "", "http://dns.example/q"),
       "http://dns.example/q is not a web address that starts with https://"},
      {server(DnsProtocol::https, "9.9.9.9", "dns example"), "dns example is not a domain name"},
      {server(DnsProtocol::tls, "9.9.9.9"), "enter the server\u2019s name"},
      {server(DnsProtocol::tls, "dns.example", "dns.quad9.net"), "dns.example is not the IP address of a server"},
  };
  for (const auto& c : cases) {
    auto outcome = checked_dns_change(c.form, settings, "office", "Office");
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.refused;
    EXPECT_EQ(std::get<std::string>(outcome), c.refused);
    EXPECT_FALSE(dns_server_by_name(c.form)) << c.refused << ": nothing is looked up either";
  }
  const std::vector<std::pair<DnsForm, std::string>> sound = {
      {record("web", DnsTarget::address, "10.0.0.7"), "web.office.quorvel"},
      {record("printer.example.com", DnsTarget::machine), "printer.example.com"},
  };
  for (const auto& [form, name] : sound) {
    auto outcome = checked_dns_change(form, settings, "office", "Office");
    ASSERT_TRUE(std::holds_alternative<mesh::names::DnsChange>(outcome)) << std::get<std::string>(outcome);
    const auto* added = std::get_if<mesh::names::dns_change::AddRecord>(&std::get<mesh::names::DnsChange>(outcome));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->record.name, name);
  }
  auto doh = checked_dns_change(server(DnsProtocol::https, "9.9.9.9", "https://dns.quad9.net/dns-query"), settings,
                                "office", "Office");
  ASSERT_TRUE(std::holds_alternative<mesh::names::DnsChange>(doh)) << std::get<std::string>(doh);
  const auto* added = std::get_if<mesh::names::dns_change::AddServer>(&std::get<mesh::names::DnsChange>(doh));
  ASSERT_TRUE(added);
  EXPECT_EQ(proto::dns::server_text(added->server), "https://dns.quad9.net/dns-query@9.9.9.9");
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
