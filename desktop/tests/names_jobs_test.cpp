// The names and exits page jobs that need no control plane: servers typed
// by name and looked up on this computer, the add form's checks, and the
// sentences of exit rules.

#include <gtest/gtest.h>

#include <map>

#include "desktop/privnet/names_jobs.hpp"
#include "desktop/privnet/dns_form.hpp"
#include "crypto/encoding.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::desktop {
namespace {

using p2p::testing::run;

// This computer's names, as a table; every lookup is counted.
struct Names {
  // A name mapped to an empty list differs from a name that is missing: the first is found but has
  // no address, the second makes the look-up itself fail. The cases below expect a different
  // sentence for each.
  std::map<std::string, std::vector<proto::IpAddr>> table;
  int asked = 0;
  // The returned function keeps a pointer to this object, so the object must outlive it. The table
  // is read when the look-up runs, not when the function is made.
  HostLookup lookup() {
    return [this](std::string host) -> Task<Result<std::vector<proto::IpAddr>>> {
      const std::string name = std::move(host);
      // Counted before the table is searched, so a look-up that finds nothing counts too:
      // nowhere.example expects 1.
      ++asked;
      const auto found = table.find(name);
      if (found == table.end()) co_return fail("no such host");
      co_return found->second;
    };
  }
};

TEST(ServerFromText, NamesAreLookedUpHere) {
  // The body is a coroutine, so only EXPECT checks fit in it: a failing ASSERT would need a plain
  // return, which a coroutine cannot contain.
  run([](auto) -> Task<void> {
    Names names;
    // Two addresses, of which the first is the one expected in the server's text.
    names.table["dns.example"] = {*proto::IpAddr::parse("192.0.2.53"), *proto::IpAddr::parse("2001:db8::53")};
    // An IPv4 address in its IPv6-mapped form; the outcome expected is the plain 192.0.2.7.
    names.table["v6.example"] = {*proto::IpAddr::parse("::ffff:192.0.2.7")};
    names.table["empty.example"] = {};
    struct Case {
      const char* text;
      // Either the server's text or the error's text, whichever the call gives.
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
      // The table and its counter serve all cases, so the count starts again for each.
      names.asked = 0;
      // Kept in a variable until the call is done: the look-up is a coroutine that reaches its
      // captured pointer through this object.
      const HostLookup lookup = names.lookup();
      std::string typed = c.text;
      auto server = co_await server_from_text(std::move(typed), lookup);
      EXPECT_EQ(server ? proto::dns::server_text(*server) : server.error().text(), c.outcome) << c.text;
      EXPECT_EQ(names.asked, c.lookups) << c.text;
    }
  });
}

proto::Device machine_named(std::string name, std::uint8_t first) {
  proto::Device d;
  d.name = std::move(name);
  // Repeats one byte through the whole id, so machines given different bytes have different ids.
  d.id.fill(first);
  d.kind = proto::DeviceKind::Agent;
  return d;
}

// A form that cannot apply is refused with its reason before anything is
// sent; a sound one gives the one change it asks for.
TEST(DnsForm, BadFormsAreRefusedWithTheirReason) {
  const std::vector<proto::Device> machines = {machine_named("nas", 1), machine_named("vm-3", 3)};
  const std::string nas = crypto::to_hex(machines[0].id);
  proto::dns::DnsSettings settings;
  // The record already there, which makes the later case that adds "nas" to the office network a
  // duplicate.
  settings.records.push_back({"nas.office.quorvel", proto::dns::target::Machine{"nas"}});
  // Target 0 leads to a machine, 1 to an address and 2 to a host behind a machine. The machine is
  // filled in beforehand, so a case is refused for its own fault and not for a missing machine.
  auto record = [&](std::string name, std::uint8_t target, std::string address = "") {
    DnsForm form;
    form.main_text = std::move(name);
    form.address_text = std::move(address);
    form.machine_id = nas;
    form.entry_target = target;
    return form;
  };
  // Protocol 0 is a plain server, 1 is TLS with the certificate's name in the detail, and 2 is
  // HTTPS with the web address in the detail.
  auto server = [](std::uint8_t protocol, std::string address, std::string detail = "") {
    DnsForm form;
    form.form_kind = DnsFormKind::server;
    form.address_text = std::move(address);
    form.detail_text = std::move(detail);
    form.server_protocol = protocol;
    return form;
  };
  auto gone = record("web", 0);
  // Long enough for an id, but it belongs to neither machine in the list.
  gone.machine_id = std::string(64, 'f');
  auto no_machine = record("web", 2);
  // The host is filled in so that the missing machine is the one thing left to refuse; blanks
  // count as no machine.
  no_machine.detail_text = "printer.lan";
  no_machine.machine_id = "  ";
  auto no_domain = server(0, "9.9.9.9");
  // Scope 1 limits the server to one domain, and main_text, which would carry it, is still empty.
  no_domain.server_scope = 1;
  struct Case {
    DnsForm form;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {record("  ", 0), "enter the name"},
      {record("web.home.quorvel", 0), "web.home.quorvel is not a name of this network: those end in office.quorvel"},
      {record("web", 1), "enter the address"},
      {record("web", 1, "printer.lan"),
       "\"printer.lan\" is not an IP address; for a name in the network behind a machine, choose \u201cBehind a "
       "machine\u201d"},
      {record("web", 1, "10.0.0.300"),
       "\"10.0.0.300\" is not an IP address; for a name in the network behind a machine, choose \u201cBehind a "
       "machine\u201d"},
      {record("web", 2), "enter the name or address of the host"},
      {no_machine, "choose a machine"},
      {gone, "choose a machine"},
      {record("nas", 0), "nas.office.quorvel nas is already there"},
      {server(0, ""), "enter the server\u2019s IP address"},
      {no_domain, "enter the domain"},
      {server(2, "9.9.9.9", "http://dns.example/q"), "http://dns.example/q is not a web address that starts with https://"},
      {server(2, "", "http://dns.example/q"), "http://dns.example/q is not a web address that starts with https://"},
      {server(2, "9.9.9.9"), "enter the server\u2019s web address"},
      {server(2, "9.9.9.9", "dns example"), "dns example is not a domain name"},
      {server(1, "9.9.9.9"), "enter the server\u2019s name"},
      {server(1, "dns.example", "dns.other.example"), "dns.example is not the IP address of a server"},
  };
  for (const auto& c : cases) {
    auto outcome = checked_dns_change(c.form, machines, settings, "office");
    // Must hold before the std::get below, which throws if the outcome is a change.
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.refused;
    EXPECT_EQ(std::get<std::string>(outcome), c.refused);
    EXPECT_FALSE(dns_server_by_name(c.form)) << c.refused << ": nothing is looked up either";
  }
  // The machine picker stores the machine's id; the record names the machine.
  auto on_vm = record(" web ", 0);
  on_vm.machine_id = crypto::to_hex(machines[1].id);
  // A short name gets the network's ending, so "web" becomes web.office.quorvel, while
  // printer.example.com stays as typed. Blanks around a name are dropped.
  const std::vector<std::pair<DnsForm, proto::dns::Record>> sound = {
      {record("web", 1, "10.0.0.7"), {"web.office.quorvel", proto::dns::target::Address{*proto::IpAddr::parse("10.0.0.7")}}},
      {record("printer.example.com", 0), {"printer.example.com", proto::dns::target::Machine{"nas"}}},
      {on_vm, {"web.office.quorvel", proto::dns::target::Machine{"vm-3"}}},
  };
  for (const auto& [form, wanted] : sound) {
    auto outcome = checked_dns_change(form, machines, settings, "office");
    // The reason is read only if the check fails; on success that std::get would throw.
    ASSERT_TRUE(std::holds_alternative<mesh::names::DnsChange>(outcome)) << std::get<std::string>(outcome);
    const auto* added = std::get_if<mesh::names::dns_change::AddRecord>(&std::get<mesh::names::DnsChange>(outcome));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->record.name, wanted.name);
    EXPECT_EQ(added->record.to, wanted.to);
  }
  auto doh = server(2, "9.9.9.9", "https://dns.example.net/dns-query");
  doh.server_scope = 1;
  // For a server, main_text holds the domain it answers for; for a record it holds the name.
  doh.main_text = "corp.example";
  auto outcome = checked_dns_change(doh, machines, settings, "office");
  ASSERT_TRUE(std::holds_alternative<mesh::names::DnsChange>(outcome)) << std::get<std::string>(outcome);
  const auto* added = std::get_if<mesh::names::dns_change::AddServer>(&std::get<mesh::names::DnsChange>(outcome));
  ASSERT_TRUE(added);
  EXPECT_EQ(proto::dns::server_text(added->server), "https://dns.example.net/dns-query@9.9.9.9");
  EXPECT_EQ(added->domain, "corp.example");
}

// A server named without its address goes to the look-up with what the
// form says of it; one with its address, or whose parts disagree, does not.
TEST(DnsForm, AServerByNameIsLookedUpWithItsScheme) {
  auto server = [](std::uint8_t protocol, std::string address, std::string detail = "", std::string domain = "") {
    DnsForm form;
    form.form_kind = DnsFormKind::server;
    form.address_text = std::move(address);
    form.detail_text = std::move(detail);
    form.server_protocol = protocol;
    // Must come before the next line, which moves the domain away and would leave nothing reliable
    // to test.
    form.server_scope = domain.empty() ? 0 : 1;
    form.main_text = std::move(domain);
    return form;
  };
  struct Case {
    DnsForm form;
    // Empty when the form must not go to the look-up.
    std::optional<std::string> text;
    std::optional<std::string> domain = std::nullopt;
  };
  const std::vector<Case> cases = {
      {server(0, " dns.example:5353 "), "dns.example:5353"},
      {server(0, "dns.example", "", "corp.example"), "dns.example", "corp.example"},
      {server(1, "dns.example"), "tls://dns.example"},
      {server(1, "dns.example", "dns.example"), "tls://dns.example"},
      {server(2, "", "https://dns.example/dns-query"), "https://dns.example/dns-query"},
      {server(2, "dns.example", "dns.example/q"), "https://dns.example/q"},
      {server(0, "192.0.2.1"), std::nullopt},
      {server(0, ""), std::nullopt},
      {server(1, "dns.example", "other.example"), std::nullopt},
      {server(2, "other.example", "https://dns.example/q"), std::nullopt},
      {server(2, "", "http://dns.example/q"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = dns_server_by_name(c.form);
    // Once both sides agree, a found server also means that the case has a text, so reading
    // *c.text below is sound.
    ASSERT_EQ(found.has_value(), c.text.has_value()) << c.form.address_text << " " << c.form.detail_text;
    if (!found) continue;
    EXPECT_EQ(found->text, *c.text);
    EXPECT_EQ(found->domain, c.domain);
  }
}

TEST(DnsForm, NamesAndNewDomainsAsTheFormShowsThem) {
  EXPECT_EQ(full_name("wiki", "home"), "wiki.home.quorvel");
  EXPECT_EQ(full_name("printer.example.com", "home"), "printer.example.com");
  // The ending is removed even when repeated, and if nothing is left the label falls back to
  // "office".
  const std::pair<const char*, const char*> labels[] = {
      {" home ", "home"}, {"home.quorvel", "home"}, {"home.quorvel.quorvel", "home"}, {".quorvel", "office"}, {"", "office"}};
  for (const auto& [typed, label] : labels) EXPECT_EQ(new_domain_label(typed), label) << typed;
  EXPECT_EQ(chosen_machine("  ").error().text(), "choose a machine");
  // Just blanks are dropped here; whether such a machine exists is checked in checked_dns_change,
  // as the unknown id above shows.
  EXPECT_EQ(*chosen_machine(" ab01 "), "ab01");
}

TEST(ExitRules, Described) {
  namespace s = proto::selector;
  struct Case {
    mesh::rules::ExitRuleSpec spec;
    const char* text;
  };
  // The first selector says who may leave and the second through which exit, so Any reads
  // "Everybody" in one place and "any exit" in the other.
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
