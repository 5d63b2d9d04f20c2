/*
 * Checks the rules for DNS settings, the text forms of servers and record targets, and which
 * subnets a machine may offer. Settings pass through validate_dns_settings, which judges them on
 * their own and returns a normal form, and through check_dns_in_network or scope_dns_settings,
 * which judge them against the address ranges and domain of one network. Refusals are compared as
 * whole sentences, so both the wording and the order in which rules are tried are part of what is
 * pinned. Texts that parse are printed and parsed again, and must give an equal value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/dns_checks.hpp"
#include "proto/dns_text.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::proto::dns {
namespace {

// The parse result is used unchecked, so callers must pass an address that parses, without
// brackets or port.
SocketAddr at(std::string_view ip, std::uint16_t port = 53) { return SocketAddr{*IpAddr::parse(ip), port}; }
UpstreamServer plain(std::string_view ip, std::uint16_t port = 53) { return upstream::Plain{at(ip, port)}; }
// Port 853 is the one server_text leaves out for tls, so these servers show without a port in the
// expected sentences.
UpstreamServer tls(std::string host, std::string_view ip) { return upstream::Tls{std::move(host), at(ip, 853)}; }
Record address_record(std::string name, std::string_view ip) {
  return Record{std::move(name), target::Address{*IpAddr::parse(ip)}};
}
Record machine_record(std::string name, std::string machine) {
  return Record{std::move(name), target::Machine{std::move(machine)}};
}

// A pass gets a text of its own, so settings that wrongly pass show up as a mismatch instead of
// reading an error that is not there.
std::string error_of(const Result<DnsSettings>& r) { return r ? std::string("(passed)") : r.error().message(); }

TEST(DnsChecks, SettingsBreakingOneRuleFailWithItsSentence) {
  struct Case {
    const char* what;
    DnsSettings settings;
    std::string error;
  };
  // Starts from settings with one good server and applies a single edit, so a refusal can only
  // come from what the case changed.
  const auto with = [](auto edit) {
    DnsSettings s;
    s.servers = {plain("9.9.9.9")};
    edit(s);
    return s;
  };
  // The addresses must differ: equal servers are merged before they are counted, so five copies of
  // one address would not exceed the limit of 4.
  std::vector<UpstreamServer> five;
  for (int i = 1; i <= 5; ++i) five.push_back(plain("9.9.9." + std::to_string(i)));
  // Seventeen servers break the limit of 4 too. The expected sentence is the one about the overall
  // amount, which shows that this limit is tried first.
  std::vector<UpstreamServer> seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back(plain("9.9.9." + std::to_string(i)));
  // Where a case breaks more than one rule, the sentence tells which is tried first. The five
  // earlier domains are all equal and no valid labels, yet the answer is about their number.
  const std::vector<Case> cases = {
      {"five servers", with([&](DnsSettings& s) { s.servers = five; }), "at most 4 servers can have the same job"},
      {"seventeen servers", with([&](DnsSettings& s) { s.servers = seventeen; }),
       "that is far too much for the DNS settings of one network"},
      {"loopback server", with([](DnsSettings& s) { s.servers = {plain("127.0.0.1")}; }),
       "127.0.0.1 cannot be a server: it stands for this computer or for nobody"},
      {"mapped loopback", with([](DnsSettings& s) { s.servers = {plain("::ffff:127.0.0.1")}; }),
       "::ffff:127.0.0.1 cannot be a server: it stands for this computer or for nobody"},
      {"two-part name under quorvel",
       with([](DnsSettings& s) { s.records = {address_record("home.quorvel", "10.0.0.1")}; }),
       "home.quorvel must have three parts, like wiki.home.quorvel"},
      {"name without dot", with([](DnsSettings& s) { s.records = {address_record("wiki", "10.0.0.1")}; }),
       "wiki must be a whole name with a dot, like wiki.home.quorvel"},
      {"machine and address for one name",
       with([](DnsSettings& s) {
         s.records = {address_record("a.b.quorvel", "10.0.0.1"), machine_record("a.b.quorvel", "nas")};
       }),
       "a name that leads to a machine, or to a host behind one, leads nowhere else"},
      {"search domain nothing answers",
       with([](DnsSettings& s) {
         s.search = {"corp.example"};
         s.only_listed = true;
       }),
       "nothing answers names under corp.example; add servers for it first"},
      {"public plain server for a domain while encrypted",
       with([](DnsSettings& s) {
         // Replaces the plain server that every case starts with, so that the one for corp.example
         // is the only unencrypted server left to complain about.
         s.servers = {tls("dns.example", "1.1.1.1")};
         s.encrypted = true;
         s.domains = {DomainServers{"corp.example", {plain("8.8.8.8")}}};
       }),
       "8.8.8.8, which answers corp.example, is on the internet and not encrypted"},
      {"https path with #",
       with([](DnsSettings& s) { s.servers = {upstream::Https{"dns.example", "/q#x", at("1.1.1.1", 443)}}; }),
       "/q#x is not a path of a web address"},
      {"block list path with >", with([](DnsSettings& s) { s.lists = {"https://lists.example/a>b"}; }),
       "https://lists.example/a>b is not a web address that starts with https://"},
      {"earlier domain equal to domain",
       with([](DnsSettings& s) {
         // The same label as current and earlier domain is refused although the list of earlier
         // ones has no repeat in itself.
         s.domain = "office";
         s.old_domains = {OldDomain{"office", 1}};
       }),
       "an earlier domain is there twice, or is the domain itself"},
      {"five earlier domains",
       with([](DnsSettings& s) { s.old_domains = std::vector<OldDomain>(5, OldDomain{"BAD LABEL", 1}); }),
       "at most 4 earlier domains can keep working"},
      {"domain under quorvel",
       with([](DnsSettings& s) { s.domains = {DomainServers{"x.quorvel", {plain("9.9.9.9")}}}; }),
       "names under .quorvel are always answered by quorvel itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(validate_dns_settings(c.settings)), c.error) << c.what;
}

TEST(DnsChecks, NormalFormIsStableAndNamesAreLowered) {
  DnsSettings s;
  s.servers = {plain("9.9.9.9"), plain("9.9.9.8"), plain("9.9.9.9"), plain("9.9.9.7"), plain("9.9.9.6")};
  // Names are lowered and lose their final dot, then records are sorted by name. For the two nas
  // records the IPv4 address comes before the IPv6 one, the reverse of the order given here.
  s.records = {address_record("Wiki.Home.QUORVEL.", "10.0.0.2"), address_record("nas.home.quorvel", "fd00::1"),
               address_record("nas.home.quorvel", "10.0.0.1")};
  // Both become corp.example once lowered and without the final dot, so one remains.
  s.search = {"Corp.Example", "corp.example."};
  // 443 is the standard port of https and is dropped; 8443 has to stay, as the address would
  // otherwise lead elsewhere.
  s.lists = {"https://Lists.Example:443/x", "https://lists.example:8443/y"};
  s.encrypted = false;
  auto checked = validate_dns_settings(s);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->servers.size(), 4u);
  EXPECT_EQ(checked->records.front().name, "nas.home.quorvel");
  EXPECT_TRUE(std::get<target::Address>(checked->records.front().to).ip.is_v4());
  EXPECT_EQ(checked->records.back().name, "wiki.home.quorvel");
  EXPECT_EQ(checked->search, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(checked->lists, (std::vector<std::string>{"https://lists.example/x", "https://lists.example:8443/y"}));
  // Checking the normal form again must change nothing, or stored settings would differ after each
  // pass.
  auto again = validate_dns_settings(*checked);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *checked);
}

TEST(DnsChecks, EncryptedPlainServerInsidePrivateRangePasses) {
  DnsSettings s;
  s.servers = {tls("dns.example", "1.1.1.1")};
  s.encrypted = true;
  s.domains = {DomainServers{"corp.example", {plain("192.168.1.53")}}};
  EXPECT_TRUE(validate_dns_settings(s));
}

TEST(DnsChecks, NetworkRules) {
  Ranges ranges;
  ranges.v4.octets = {100, 64, 16, 0};
  ranges.v6.octets = {0xfd, 0x7a, 1, 2, 3, 4};
  struct Case {
    const char* what;
    DnsSettings settings;
    std::string error;  // empty: passes
  };
  const auto with = [](auto edit) {
    DnsSettings s;
    edit(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"own v4 answer", with([](DnsSettings& s) { s.servers = {plain("100.64.31.254")}; }),
       "100.64.31.254 is Quorvel's own answer to names, so it would ask itself"},
      {"own answer as mapped v6 for one domain",
       with([](DnsSettings& s) { s.domains = {DomainServers{"corp.example", {plain("::ffff:100.64.31.254")}}}; }),
       "100.64.31.254 is Quorvel's own answer to names, so it would ask itself"},
      {"inside the range, not encrypted", with([](DnsSettings& s) { s.servers = {plain("100.64.16.9")}; }), ""},
      {"inside the range, encrypted",
       with([](DnsSettings& s) {
         s.servers = {tls("dns.example", "100.64.16.9")};
         s.encrypted = true;
       }),
       "tls://dns.example@100.64.16.9 is inside the private network, and there would be no names before it is "
       "connected"},
      {"name of another network",
       with([](DnsSettings& s) { s.records = {address_record("a.home.quorvel", "10.0.0.1")}; }),
       "a.home.quorvel is not a name of this network: those end in office.quorvel"},
      {"earlier label is the current one", with([](DnsSettings& s) { s.old_domains = {OldDomain{"office", 5}}; }),
       "office.quorvel is the network's domain, and cannot be an earlier one too"},
  };
  for (const auto& c : cases) {
    auto r = check_dns_in_network(c.settings, ranges, "office");
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.what;
  }
}

TEST(DnsChecks, ScopingDropsOnlyNamesOutsideTheZone) {
  Ranges ranges;
  ranges.v4.octets = {100, 64, 16, 0};
  ranges.v6.octets = {0xfd, 0x7a, 1, 2, 3, 4};
  DnsSettings s;
  // The domain in the settings wins over the label "office" passed below, so the zone is that of
  // "home" and names under office fall out.
  s.domain = "home";
  // The suffix counts only as a whole last label: quorvelx and a.xquorvel merely contain its
  // letters and are kept, while the bare suffix itself is dropped.
  s.records = {address_record("printer.office.quorvel", "10.0.0.1"), address_record("printer.home.quorvel", "10.0.0.2"),
               address_record("quorvelx", "10.0.0.3"), address_record("a.xquorvel", "10.0.0.4"),
               address_record("quorvel", "10.0.0.5")};
  // The repeated name is reported once in the dropped list, after the sentences for the records.
  // What is kept stays in the order given.
  s.search = {"corp", "office.quorvel", "office.quorvel", "home.quorvel"};
  auto scoped = scope_dns_settings(s, ranges, "office");
  ASSERT_TRUE(scoped) << scoped.error().text();
  std::vector<std::string> kept;
  for (const auto& r : scoped->settings.records) kept.push_back(r.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"printer.home.quorvel", "quorvelx", "a.xquorvel"}));
  EXPECT_EQ(scoped->settings.search, (std::vector<std::string>{"corp", "home.quorvel"}));
  EXPECT_EQ(scoped->dropped, (std::vector<std::string>{
                                 "printer.office.quorvel is not a name of this network: those end in home.quorvel",
                                 "quorvel is not a name of this network: those end in home.quorvel",
                                 "office.quorvel is not a name of this network: those end in home.quorvel"}));
  // What is left must still pass the network's rules; a refusal is then the only answer.
  s.servers = {plain("100.64.31.254")};
  auto refused = scope_dns_settings(s, ranges, "office");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "100.64.31.254 is Quorvel's own answer to names, so it would ask itself");
}

TEST(DnsText, ServersReadFromText) {
  struct Case {
    const char* text;
    std::string shown;  // server_text of the result, or the error
  };
  const std::vector<Case> cases = {
      {" 9.9.9.9 ", "9.9.9.9"},
      {"2001:db8::53", "2001:db8::53"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"9.9.9.9:5353", "9.9.9.9:5353"},
      {"tls://Dns.Example@2001:db8::53", "tls://dns.example@2001:db8::53"},
      {"tls://a@b@1.1.1.1", "a@b is not a domain name"},
      {"https://dns.example@1.1.1.1", "https://dns.example/dns-query@1.1.1.1"},
      {"https://dns.example/@1.1.1.1", "https://dns.example/@1.1.1.1"},
      {"tls://dns.example", "add the server's IP address at the end, like tls://dns.example@192.0.2.1"},
      {"TLS://dns.example@1.1.1.1", "a server is an IP address, or starts with tls:// or https://"},
      {"quic://dns.example@1.1.1.1", "a server is an IP address, or starts with tls:// or https://"},
      {"tls://dns.example@nowhere", "nowhere is not the IP address of a server"},
      {"dns.example", "dns.example is not the IP address of a server"},
  };
  for (const auto& c : cases) {
    auto r = parse_dns_server(c.text);
    EXPECT_EQ(r ? server_text(*r) : r.error().message(), c.shown) << c.text;
    if (r) {
      // What is shown must be readable again, so that a person can copy a server from a listing
      // and enter it unchanged.
      auto back = parse_dns_server(server_text(*r));
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(*back, *r) << c.text;
    }
  }
}

TEST(DnsText, TargetsReadFromText) {
  struct Case {
    const char* text;
    std::string shown;
  };
  // A name without a dot is taken for a machine, and "via" puts a host behind one. The part after
  // "via" must be a machine, so nas.lan is refused there though printer.lan is fine before it. A
  // dotted name alone is not enough, and the answer suggests the missing part.
  const std::vector<Case> cases = {
      {"10.0.0.5", "10.0.0.5"},
      {"fd00::5", "fd00::5"},
      {" NAS ", "nas"},
      {"Printer.LAN via NAS", "printer.lan via nas"},
      {"printer.lan via nas.lan", "nas.lan is not the name of a machine"},
      {"wiki.example", "wiki.example is a name outside of the network: add the machine that looks it up, like "
                       "\"wiki.example via mini\""},
      {"not a name", "not a name is neither an IP address nor the name of a machine"},
  };
  for (const auto& c : cases) {
    auto r = check_record_target(c.text);
    EXPECT_EQ(r ? target_text(*r) : r.error().message(), c.shown) << c.text;
    if (r) {
      auto back = check_record_target(target_text(*r));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *r);
    }
  }
}

TEST(OfferChecks, RangesThatCannotBeOffered) {
  struct Case {
    const char* subnet;
    std::string reason;  // empty: may be offered
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", ""},
      {"192.168.1.0/24", ""},
      {"2001:db8:1::/48", ""},
      {"169.254.169.254", "link-local addresses only count on one cable"},
      {"168.63.129.16", "cloud providers hand out credentials there"},
      {"168.63.129.0/24", ""},
      {"0.0.0.0/0", "its addresses stand for the machine itself"},
      {"224.0.0.0/3", "its addresses stand for many computers at once"},
      {"::ffff:10.0.0.0/104", "its addresses stand for IPv4 addresses; offer those"},
      {"64:ff9b::/96", "its addresses stand for IPv4 addresses; offer those"},
      {"2001:db8:5:6::/128", "its addresses stand for the machine itself"},
      {"2001:db8:5:6::1", ""},
      {"fd00:ec2::254", "cloud providers hand out credentials there"},
      {"fd00:ec2::/64", ""},
      {"255.255.255.255", "its addresses are not in use"},
      {"127.0.0.1", "its addresses stand for the machine itself"},
  };
  for (const auto& c : cases) {
    // Built from parts: the check judges ranges that Subnet::make refuses too (/0, /3).
    const std::string_view text = c.subnet;
    // Without a slash find gives npos, and substr then takes the whole text as the address.
    const auto slash = text.find('/');
    const IpAddr ip = *IpAddr::parse(text.substr(0, slash));
    // A bare address means a range of one, so it gets the full length: 32 bits for IPv4 and 128
    // for IPv6.
    const auto length =
        slash == std::string_view::npos ? (ip.is_v4() ? 32 : 128) : std::stoi(std::string(text.substr(slash + 1)));
    const auto subnet = std::optional<Subnet>(Subnet{ip, static_cast<std::uint8_t>(length)});
    auto r = subnet_offer_problem(*subnet);
    // The range in the sentence is printed by to_string and not copied from the case, so a bare
    // address is expected in whatever form that gives it.
    const std::string expected =
        c.reason.empty() ? std::string() : subnet->to_string() + " cannot be offered: " + c.reason;
    EXPECT_EQ(r ? std::string() : r.error().message(), expected) << c.subnet;
  }
}

TEST(OfferChecks, OverlapWithOwnRanges) {
  Ranges ranges;
  ranges.v4.octets = {100, 64, 0, 0};
  // These six bytes are the prefix fd7a:102:304::/48; the rest of the address is zero.
  ranges.v6.octets = {0xfd, 0x7a, 1, 2, 3, 4};
  // Overlap counts in both directions: the offered range may contain the network's own one, like
  // the /10 and the /32, or lie within it, like the /24 and the /64.
  for (const char* text : {"100.64.0.0/10", "100.64.3.0/24", "fd7a:102:304::/64", "fd7a:102::/32"})
    EXPECT_TRUE(overlaps_own_ranges(*Subnet::parse(text), ranges)) << text;
  for (const char* text : {"100.64.16.0/24", "10.0.0.0/8", "fd7a:102:305::/48"})
    EXPECT_FALSE(overlaps_own_ranges(*Subnet::parse(text), ranges)) << text;
}

}  // namespace
}  // namespace quorvel::proto::dns
