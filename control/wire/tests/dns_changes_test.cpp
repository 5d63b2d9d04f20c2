/*
 * Fixes the exact sentences, and their order, that describe_dns_changes gives for the step from
 * one set of DNS settings to another. Small settings objects are built first, then a table pairs
 * them up. Several objects serve as the old side in one row and the new side in another, which
 * pins both directions of a change. Two short tests after the table cover the domain shown for a
 * network and the text of a single record.
 */
#include "control/wire/dns_changes.hpp"

#include <gtest/gtest.h>

#include "control/store/networks.hpp"
#include "proto/address.hpp"

namespace quorvel::wire {
namespace {

namespace dns = proto::dns;
using Lines = std::vector<std::string>;

// The text has to be a valid address with its port, because the parse result is dereferenced
// without a check.
dns::UpstreamServer plain(const char* at) { return dns::upstream::Plain{*proto::SocketAddr::parse(at)}; }

dns::DnsSettings with_servers(std::vector<dns::UpstreamServer> servers) {
  dns::DnsSettings s;
  s.servers = std::move(servers);
  return s;
}

TEST(DescribeDnsChanges, SentencesInOrder) {
  const auto a = plain("10.0.0.53:53");
  const auto b = plain("1.1.1.1:53");
  dns::DnsSettings none;

  dns::DnsSettings office, lab;
  office.domains = {{"office", {a}}};
  lab.domains = {{"lab", {a}}};

  dns::DnsSettings three = with_servers({a});
  three.search = {"corp"};
  three.encrypted = true;

  // Nothing but this flag differs from none, and the table expects no sentence for it, so an empty
  // description does not prove that two settings are equal.
  dns::DnsSettings older = none;
  older.older.value = true;

  dns::DnsSettings home;
  home.domain = "home";
  dns::DnsSettings away;
  away.domain = "away";

  // Both sides keep the label home and differ in the number alone. Nothing counts as added or
  // removed, so the expected line is the general one about order.
  dns::DnsSettings kept_five, kept_six;
  kept_five.old_domains = {{"home", 5}};
  kept_six.old_domains = {{"home", 6}};

  dns::DnsSettings nas, printer;
  nas.records = {{"nas", dns::target::Machine{"box"}}};
  printer.records = {{"printer", dns::target::Behind{"box", "printer"}}};

  dns::DnsSettings listed;
  listed.only_listed = true;
  listed.lists = {"https://lists.lan/ads"};
  listed.allowed = {"good.lan"};

  // Port 853 is left out of the expected text for this tls server, just as 53 is for a plain one;
  // the plain server on 5353 shows its port.
  dns::DnsSettings tls = with_servers({dns::upstream::Tls{"dns.lan", *proto::SocketAddr::parse("10.0.0.1:853")}});

  // The settings are held by reference. Temporaries such as with_servers({b, a}) live as long as
  // the array only because aggregate brace initialization binds them; a constructor on this struct
  // would leave the references dangling. Repeats depend on the old side: from {a} to {a, a}
  // nothing is new, so the order sentence is expected, while from no servers to {a, a} the same
  // line comes twice.
  const struct {
    const char* what;
    const dns::DnsSettings& old_settings;
    const dns::DnsSettings& new_settings;
    Lines lines;
  } cases[] = {
      {"equal", three, three, {}},
      {"only older differs", none, older, {}},
      {"new order", with_servers({a, b}), with_servers({b, a}), {"changed the order of DNS servers or search domains"}},
      {"repeated", with_servers({a}), with_servers({a, a}), {"changed the order of DNS servers or search domains"}},
      {"twice new", none, with_servers({a, a}), {"added DNS server 10.0.0.53", "added DNS server 10.0.0.53"}},
      {"moved between domains",
       office,
       lab,
       {"added DNS server 10.0.0.53 for lab", "removed DNS server 10.0.0.53 for office"}},
      {"an earlier domain's end", kept_five, kept_six, {"changed the order of DNS servers or search domains"}},
      {"three at once",
       none,
       three,
       {"added DNS server 10.0.0.53", "added search domain corp", "required encrypted DNS"}},
      {"encryption off", three, with_servers({a}), {"removed search domain corp", "no longer required encrypted DNS"}},
      {"domain set", none, home, {"renamed the network's domain to home.quorvel"}},
      {"domain changed", home, away, {"renamed the network's domain to away.quorvel"}},
      {"domain cleared", home, none, {"let the network's domain follow its name again"}},
      {"earlier domain added", none, kept_five, {"added earlier domain that keeps working home.quorvel"}},
      {"record added", none, nas, {"added DNS record nas -> box"}},
      {"record removed", printer, none, {"removed DNS record printer -> printer via box"}},
      {"port shown", none, with_servers({plain("10.0.0.53:5353")}), {"added DNS server 10.0.0.53:5353"}},
      {"lists and own servers",
       none,
       listed,
       {"added block list https://lists.lan/ads", "added name that is never blocked good.lan",
        "let computers keep their own DNS servers for names that the network does not list"}},
      {"own servers replaced",
       listed,
       none,
       {"removed block list https://lists.lan/ads", "removed name that is never blocked good.lan",
        "let the network's DNS servers replace those of the computers"}},
      {"tls server", tls, none, {"removed DNS server tls://dns.lan@10.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_dns_changes(c.old_settings, c.new_settings), c.lines) << c.what;
}

TEST(NetworkDomain, OwnDomainOrTheLabelOfTheName) {
  dns::DnsSettings s;
  EXPECT_EQ(network_domain(s, "My Office"), proto::label_from_name("My Office"));
  s.domain = "home";
  EXPECT_EQ(network_domain(s, "My Office"), "home");
}

// The sink starts with text in it, so a record_text that assigned or cleared instead of appending
// would lose the "> " and fail.
TEST(RecordText, AppendsToTheSink) {
  std::string out = "> ";
  record_text({"nas", dns::target::Address{*proto::IpAddr::parse("10.0.0.5")}}, out);
  EXPECT_EQ(out, "> nas -> 10.0.0.5");
}

}  // namespace
}  // namespace quorvel::wire
