// quorvel/network/2 from real peers: settings reach watchers at once, the
// second of two Sets of one revision is refused, machines read no settings
// and watch empty ones, and records are checked against the devices.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "control/services/dns_records.hpp"
#include "control/services/dns_validation.hpp"
#include "control/services/tests/frames.hpp"

namespace quorvel::services {
namespace {

using namespace quorvel::services::testing;
namespace dns = proto::dns;
using proto::ControlErrorCode;

// Tests the DNS settings in layers: reads, writes and watches over real connections first, then
// the plain check functions for record targets, for the settings by themselves and for their fit
// with the network. The check functions are called directly, without a server, and answer with a
// refusal text or with nothing to object to. The settings built here name a server along with the
// search domain, because a search domain that nothing answers is refused.
dns::DnsSettings with_search(std::string name) {
  dns::DnsSettings s;
  s.servers = {dns::upstream::Plain{*proto::SocketAddr::parse("192.0.2.53:53")}};
  s.search = {std::move(name)};
  return s;
}

// A Set names the revision its writer last saw and is accepted only while that is still the
// current one. So of two admins who start from the same state the later one is turned away instead
// of overwriting the first.
TEST(DnsService, SettingsReachWatchersAndTheSecondSetOfARevisionIsRefused) {
  run([](auto ex) -> Task<void> {
    World w(ex, deny_all());
    auto first_admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto second_admin = co_await join_peer(w, proto::DeviceKind::Client, proto::Role::Admin);
    auto watcher = co_await join_peer(w, proto::DeviceKind::Client);
    auto machine = co_await join_peer(w, proto::DeviceKind::Agent);

    auto wc = co_await w.connect(watcher, dns_protocol);
    const dns::DnsRequest watch_request = dns::dns_request::Watch{};
    auto watch = co_await open_watch(*wc, watch_request);
    // A watch begins with the current state. Reading it before any Set gives the starting revision
    // and makes sure that the next answer on the stream is a change.
    auto start = co_await next_as<dns::DnsAnswer>(watch);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::State>(start));
    const auto revision = std::get<dns::dns_answer::State>(start).state.revision;

    auto one = co_await w.connect(first_admin, dns_protocol);
    auto two = co_await w.connect(second_admin, dns_protocol);
    const dns::DnsRequest first_set = dns::dns_request::Set{revision, with_search("corp.example")};
    // Built on the same revision as the first Set. If the watch began at 4, the first Set moves
    // the settings to 5, and this one still says 4 when it arrives.
    const dns::DnsRequest second_set = dns::dns_request::Set{revision, with_search("lab.example")};
    auto written = co_await ask_as<dns::DnsAnswer>(*one, first_set);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::State>(written));
    EXPECT_EQ(std::get<dns::dns_answer::State>(written).state.revision, revision + 1);
    auto refused = co_await ask_as<dns::DnsAnswer>(*two, second_set);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::Error>(refused));
    EXPECT_EQ(std::get<dns::dns_answer::Error>(refused).error.message,
              "somebody else changed the DNS settings in the meantime; look at them and try again");

    // The watcher gets the whole new state, not a difference, and it holds the first admin's
    // domain.
    auto seen = co_await next_as<dns::DnsAnswer>(watch);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::State>(seen));
    EXPECT_EQ(std::get<dns::dns_answer::State>(seen).state.revision, revision + 1);
    EXPECT_EQ(std::get<dns::dns_answer::State>(seen).state.settings.search,
              std::vector<std::string>{"corp.example"});

    // The same settings again change nothing: the revision stays.
    const dns::DnsRequest same = dns::dns_request::Set{revision + 1, with_search("corp.example")};
    auto unchanged = co_await ask_as<dns::DnsAnswer>(*one, same);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::State>(unchanged));
    EXPECT_EQ(std::get<dns::dns_answer::State>(unchanged).state.revision, revision + 1);

    auto mc = co_await w.connect(machine, dns_protocol);
    // Get and Watch treat a machine differently: the question is refused with an error, while the
    // watch opens normally and shows nothing.
    const dns::DnsRequest get = dns::dns_request::Get{};
    auto machine_get = co_await ask_as<dns::DnsAnswer>(*mc, get);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::Error>(machine_get));
    EXPECT_EQ(std::get<dns::dns_answer::Error>(machine_get).error.message, "machines cannot read the DNS settings");
    auto machine_watch = co_await open_watch(*mc, watch_request);
    auto empty = co_await next_as<dns::DnsAnswer>(machine_watch);
    CO_ASSERT_TRUE(std::holds_alternative<dns::dns_answer::State>(empty));
    // Even the revision is the default one, although the stored settings have moved on by now. The
    // machine cannot tell from this that settings exist.
    EXPECT_EQ(std::get<dns::dns_answer::State>(empty).state, dns::DnsState{});

    // The requests have indexes 0 to 2, so 3 is one the server does not know. It is sent as raw
    // bytes because no request type here would encode to it.
    std::vector<std::uint8_t> unknown{0x03};
    auto newer = proto::decode_body<dns::DnsAnswer>(co_await ask(*mc, unknown));
    // The refusal has to decode as a DnsAnswer, since that is the form in which the sender reads
    // replies.
    CO_ASSERT_TRUE(newer && std::holds_alternative<dns::dns_answer::Error>(*newer));
    EXPECT_EQ(std::get<dns::dns_answer::Error>(*newer).error.code, ControlErrorCode::UnsupportedVersion);
    co_await w.stop();
  });
}

// Sets just the name and the kind, which are what the rows below vary; everything else keeps its
// default.
proto::Device named(std::string name, proto::DeviceKind kind) {
  proto::Device d;
  d.name = std::move(name);
  d.kind = kind;
  return d;
}

dns::Record record(std::string name, dns::Target to) { return dns::Record{std::move(name), std::move(to)}; }

// Targets are checked against the devices only for records that differ from the stored ones. An
// old record whose machine has since gone therefore does not block saving the settings again.
TEST(DnsRecordTargets, NamesAndMachinesAreCheckedOnlyWhenNew) {
  const std::vector<proto::Device> devices{named("web", proto::DeviceKind::Client),
                                           named("nas", proto::DeviceKind::Client),
                                           named("box", proto::DeviceKind::Agent)};
  const dns::Target address = dns::target::Address{*proto::IpAddr::parse("10.0.0.5")};
  struct Case {
    dns::Record record;
    // Empty when the record is accepted.
    std::optional<std::string> refusal;
  };
  // Having the name is not enough to be a machine: nas exists but is a client, so it is refused
  // like a name nobody has, while box is an agent and passes. For a host behind a machine it is
  // the machine's name that is looked up, here gone and not printer.
  const std::vector<Case> cases{
      {record("web.office.quorvel", address), "web.office.quorvel is already the name of a device"},
      {record("web.example", address), std::nullopt},
      {record("files.example", dns::target::Machine{"nas"}), "there is no machine called nas"},
      {record("files.example", dns::target::Behind{"gone", "printer"}), "there is no machine called gone"},
      {record("files.example", dns::target::Machine{"box"}), std::nullopt},
  };
  for (const auto& c : cases) {
    dns::DnsSettings next;
    next.records = {c.record};
    // The empty second argument stands for the settings stored before, so here every record counts
    // as new.
    EXPECT_EQ(check_dns_record_targets(next, {}, devices), c.refusal) << c.record.name;
    // Stored unchanged before: never refused again.
    EXPECT_EQ(check_dns_record_targets(next, next, devices), std::nullopt) << c.record.name;
  }
}

// The check gives back either the settings in their normal form or the text of the refusal. The
// table covers the refusals, and the part after it covers the normal form.
TEST(DnsValidation, RefusalsAndNormalForms) {
  // The parse result is used without a check, so the text must be a valid address with a port.
  auto plain = [](std::string_view at) {
    return dns::UpstreamServer(dns::upstream::Plain{*proto::SocketAddr::parse(at)});
  };
  struct Case {
    std::string what;
    // Each edit starts from default settings, so a row adds just what leads to its own refusal.
    std::function<void(dns::DnsSettings&)> edit;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"five servers",
       [&](auto& s) {
         // One more than the four allowed for the same job.
         for (int i = 1; i <= 5; ++i) s.servers.push_back(plain(fmt::format("192.0.2.{}:53", i)));
       },
       "at most 4 servers can have the same job"},
      {"seventeen servers",
       [&](auto& s) {
         // These also break the limit of four, yet the expected text is the one about the total.
         // That check must therefore come first.
         for (int i = 1; i <= 17; ++i) s.servers.push_back(plain(fmt::format("192.0.2.{}:53", i)));
       },
       "that is far too much for the DNS settings of one network"},
      {"a loopback server", [&](auto& s) { s.servers.push_back(plain("127.0.0.1:53")); },
       "127.0.0.1 cannot be a server: it stands for this computer or for nobody"},
      {"two parts under quorvel",
       [&](auto& s) {
         s.records.push_back(record("home.quorvel", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")}));
       },
       "home.quorvel must have three parts, like wiki.home.quorvel"},
      {"a name without a dot",
       [&](auto& s) { s.records.push_back(record("wiki", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")})); },
       "wiki must be a whole name with a dot, like wiki.home.quorvel"},
      {"a machine name with another address",
       [&](auto& s) {
         // A machine has to be the only target of its name. Two plain addresses under one name are
         // fine, as the last row shows with one IPv4 and one IPv6 address.
         s.records.push_back(record("a.example", dns::target::Machine{"box"}));
         s.records.push_back(record("a.example", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")}));
       },
       "a name that leads to a machine, or to a host behind one, leads nowhere else"},
      {"a search domain nothing answers", [&](auto& s) { s.search.push_back("corp.example"); },
       "nothing answers names under corp.example; add servers for it first"},
      {"block lists without servers", [&](auto& s) { s.lists.push_back("https://lists.example/ads"); },
       "block lists need the network's servers to answer all names: otherwise questions do not pass through Quorvel"},
      {"an earlier domain that is the domain",
       [&](auto& s) {
         // The current domain and the earlier one are equal here, which is refused just like an
         // earlier domain listed twice.
         s.domain = "office";
         s.old_domains.push_back({"office", 5});
       },
       "an earlier domain is there twice, or is the domain itself"},
      {"two addresses for one name",
       [&](auto& s) {
         s.records.push_back(record("a.example", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")}));
         s.records.push_back(record("a.example", dns::target::Address{*proto::IpAddr::parse("fd00::1")}));
       },
       ""},
  };
  for (const auto& c : cases) {
    dns::DnsSettings s;
    c.edit(s);
    auto checked = validate_dns_settings(s);
    // Success is turned into an empty text, so an accepted row and a refused one go through the
    // same comparison.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.what;
  }

  dns::DnsSettings s;
  // Covers what the normal form changes: capitals become small, the closing dot of the name goes,
  // and so does port 443, which https uses anyway.
  s.records.push_back(record("Wiki.Office.Quorvel.", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")}));
  s.lists = {"https://Lists.Example:443/ads"};
  // Without a server that answers all names the block list above would be refused, and there would
  // be no normal form to look at.
  s.servers = {plain("192.0.2.1:53")};
  auto normal = validate_dns_settings(s);
  ASSERT_TRUE(normal) << normal.error();
  EXPECT_EQ(normal->records[0].name, "wiki.office.quorvel");
  EXPECT_EQ(normal->lists[0], "https://lists.example/ads");
  auto again = validate_dns_settings(*normal);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *normal) << "a checked result passes unchanged";
}

// These rules need the network's address ranges and its name, which validate_dns_settings does not
// receive.
TEST(DnsValidation, SettingsMustFitTheNetwork) {
  store::NetworkRanges ranges;
  ranges.v4 = {100, 70, 16, 0};
  ranges.v6 = {0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a};
  dns::DnsSettings own;
  // This address belongs to the range set above: it lies 15 * 256 + 254 = 4094 addresses after
  // 100.70.16.0. Changing the base without changing this line would make the case test something
  // else.
  own.servers = {dns::upstream::Plain{*proto::SocketAddr::parse("100.70.31.254:53")}};
  EXPECT_EQ(check_dns_in_network(own, ranges, "office"),
            "100.70.31.254 is Quorvel's own answer to names, so it would ask itself");
  dns::DnsSettings foreign;
  // No domain is set yet, so names under quorvel have to end in the network's own name, office.
  foreign.records = {record("wiki.home.quorvel", dns::target::Address{*proto::IpAddr::parse("10.0.0.1")})};
  EXPECT_EQ(check_dns_in_network(foreign, ranges, "office"),
            "wiki.home.quorvel is not a name of this network: those end in office.quorvel");
  // A domain in the settings takes the place of the network's name, and the same record is now in
  // order.
  foreign.domain = "home";
  EXPECT_EQ(check_dns_in_network(foreign, ranges, "office"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::services
