// The DNS settings client against a real control server: without signed
// rules through quorvel/network/2 and its revision, with signed rules as
// edits of the rules; the change operations and the domain's renaming.

#include <gtest/gtest.h>

#include "mesh/names/dns_change.hpp"
#include "mesh/names/dns_client.hpp"
#include "mesh/names/tests/links.hpp"
#include "proto/dns_text.hpp"

namespace quorvel::mesh::names {
namespace {

using namespace testing;
namespace dns = proto::dns;
namespace c = dns_change;

// For literals only, as the parse result is dereferenced unchecked.
dns::UpstreamServer server_of(std::string_view text) { return *dns::parse_dns_server(text); }

TEST(DnsClient, WithoutSignedRulesTheControlPlaneKeepsTheRevision) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    (void)co_await n.join_machine("gw");
    const Link link = link_of(n, o.alice);
    auto read = co_await get_dns_settings(link);
    CO_ASSERT_TRUE(read);
    // Works on the settings just read and sends nothing. The change reaches the control plane with
    // set_dns_settings, which also carries the revision it was based on.
    auto changed = apply_dns_change(read->settings, c::AddServer{server_of("9.9.9.9"), std::nullopt});
    CO_ASSERT_TRUE(changed);
    auto set = co_await set_dns_settings(link, *changed, read->revision);
    CO_ASSERT_TRUE(set);
    // Only the fact that the revision moved is checked, since its value is up to the control
    // plane.
    EXPECT_NE(set->revision, read->revision);
    auto again = co_await get_dns_settings(link);
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(again->settings.servers, changed->servers);
    // The revision read first is stale now: the control plane's own text.
    auto stale = co_await set_dns_settings(link, *changed, read->revision);
    CO_ASSERT_FALSE(stale);
    // The wording is left open here, unlike with signed rules below, where the client's own
    // dns_changed_text is compared.
    EXPECT_FALSE(stale.error().message().empty());
    co_await n.stop();
  });
}

TEST(DnsClient, AControlPlaneWithoutTheProtocolIsNamed) {
  run([](auto ex) -> Task<void> {
    // The same office, but on a control plane started without topics. The client has to turn the
    // missing protocol into a sentence a person can act on.
    World n(ex, without_topics());
    Office o = co_await office(n);
    (void)co_await n.join_machine("gw");
    auto read = co_await get_dns_settings(link_of(n, o.alice));
    CO_ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "the control plane does not answer questions about DNS; it may need an update");
    co_await n.stop();
  });
}

TEST(DnsClient, WithSignedRulesAChangeIsAnEditOfTheRules) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    (void)co_await n.join_machine("gw");
    // From here on a change of the settings is a new version of the rules, which is why the test
    // counts stored versions as well as revisions.
    co_await n.sign(o.alice);
    const Link alice = link_of(n, o.alice);
    auto read = co_await get_dns_settings(alice);
    CO_ASSERT_TRUE(read);
    // The baseline for the counts below: one real change may add exactly one version, and repeated
    // or refused ones none.
    const std::uint64_t first = n.newest_stored();

    auto changed = apply_dns_change(read->settings,
                                    c::AddRecord{dns::Record{"wiki.office.quorvel", dns::target::Machine{"nas"}}});
    CO_ASSERT_TRUE(changed);
    auto set = co_await set_dns_settings(alice, *changed, read->revision);
    // Prints the error's text first, because the assertion after it ends the test and shows only
    // that the call failed.
    if (!set) ADD_FAILURE() << set.error().text();
    CO_ASSERT_TRUE(set);
    EXPECT_EQ(n.newest_stored(), first + 1);
    auto after = co_await get_dns_settings(alice);
    CO_ASSERT_TRUE(after);
    // The revision returned by the change is the one a fresh read gives, so a client can base its
    // next change on it without reading again.
    EXPECT_EQ(after->revision, set->revision);
    EXPECT_EQ(after->settings.records, changed->records);
    // The same settings again: nothing to propose.
    auto same = co_await set_dns_settings(alice, after->settings, after->revision);
    CO_ASSERT_TRUE(same);
    EXPECT_EQ(same->revision, after->revision);
    EXPECT_EQ(n.newest_stored(), first + 1);

    // A stale revision is refused before anything is signed, even for equal settings.
    auto stale = co_await set_dns_settings(alice, after->settings, read->revision);
    CO_ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text(), dns_changed_text);
    EXPECT_EQ(n.newest_stored(), first + 1);

    // Checks against the draft: an app is no machine; a member's device is no admin.
    auto to_app = apply_dns_change(after->settings,
                                   c::AddRecord{dns::Record{"a.office.quorvel", dns::target::Machine{"alice-laptop"}}});
    // Applying succeeds because it sees the settings alone. That alice-laptop is not a machine
    // comes out only when set_dns_settings holds the change against the rules.
    CO_ASSERT_TRUE(to_app);
    auto refused = co_await set_dns_settings(alice, *to_app, after->revision);
    EXPECT_EQ(refused ? std::string() : refused.error().text(), "there is no machine called alice-laptop");
    // Settings and revision are both current, so the role of this device is the only reason left
    // for a refusal.
    auto by_member = co_await set_dns_settings(link_of(n, o.carol), after->settings, after->revision);
    EXPECT_EQ(by_member ? std::string() : by_member.error().text(), "only admin devices can do this");
    co_await n.stop();
  });
}

TEST(DnsChange, OperationsAndTheirRefusals) {
  // One server, one domain with a single server and one record: enough for each operation below to
  // find, or miss, an entry of its kind.
  dns::DnsSettings base;
  base.servers = {server_of("9.9.9.9")};
  base.domains = {dns::DomainServers{"corp.example", {server_of("10.0.0.53")}}};
  base.records = {dns::Record{"nas.office.quorvel", dns::target::Address{*proto::IpAddr::parse("10.0.0.5")}}};
  struct Case {
    const char* what;
    DnsChange change;
    std::string error;  // empty: applies
  };
  // Several inputs are written with capitals or a closing dot. The expected texts are in lower
  // case, so they also check that names are normalised before they are compared:
  // NAS.office.quorvel meets the nas.office.quorvel already held.
  const std::vector<Case> cases = {
      {"search twice", c::AddSearch{"Corp.Example."}, ""},
      {"remove a missing server", c::RemoveServer{server_of("1.1.1.1"), std::nullopt}, "there is no 1.1.1.1"},
      {"server of a domain without entry", c::RemoveServer{server_of("1.1.1.1"), "Lab.Example"},
       "lab.example has no servers of its own"},
      {"record with a target that matches none",
       c::RemoveRecord{"nas.office.quorvel", dns::Target{dns::target::Machine{"nas"}}}, "there is no such record"},
      {"the same record again",
       c::AddRecord{dns::Record{"NAS.office.quorvel", dns::target::Address{*proto::IpAddr::parse("10.0.0.5")}}},
       "nas.office.quorvel 10.0.0.5 is already there"},
      {"forget a label never held", c::ForgetOld{"home"}, "home.quorvel is not an earlier domain of the network"},
      {"encryption with a plain server", c::Encrypt{true},
       "9.9.9.9 is not encrypted; use a server that starts with tls:// or https://"},
      {"rename to quorvel", c::Rename{"quorvel", "office"}, "the network's domain cannot be quorvel itself"},
      {"rename to the current label", c::Rename{"office", "office"}, "office.quorvel is the network's domain already"},
  };
  for (const auto& cs : cases) {
    // Each case starts from the unchanged `base`, so the cases do not build on one another and
    // their order does not matter.
    auto r = apply_dns_change(base, cs.change);
    EXPECT_EQ(r ? std::string() : r.error().text(), cs.error) << cs.what;
  }
  // Adding the same search domain in another form fails the second time.
  auto once = apply_dns_change(base, c::AddSearch{"corp.example"});
  ASSERT_TRUE(once);
  auto twice = apply_dns_change(*once, c::AddSearch{"CORP.example."});
  EXPECT_EQ(twice ? std::string() : twice.error().text(), "corp.example is already there");
  // The last server of a domain takes its entry along.
  auto gone = apply_dns_change(base, c::RemoveServer{server_of("10.0.0.53"), "corp.example"});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->domains.empty());
}

TEST(DnsChange, RenamingKeepsEarlierLabelsForThirtyDays) {
  constexpr std::uint64_t day_ms = 86'400'000;
  dns::DnsSettings s;
  s.records = {dns::Record{"wiki.office.quorvel", dns::target::Machine{"nas"}}};
  s.search = {"office.quorvel"};
  // The time is passed in, so the test can move through days without waiting. The label arrives as
  // "Lab" and is stored as "lab".
  auto first = apply_dns_change_at(s, c::Rename{"Lab", "office"}, 10 * day_ms);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->domain, "lab");
  // A rename carries along the names under the old domain: the record and the search domain both
  // move from office.quorvel to lab.quorvel.
  EXPECT_EQ(first->records.front().name, "wiki.lab.quorvel");
  EXPECT_EQ(first->search, std::vector<std::string>{"lab.quorvel"});
  auto second = apply_dns_change_at(*first, c::Rename{"home", "office"}, 11 * day_ms);
  ASSERT_TRUE(second);
  // The two are office, left on day 10 and kept until day 40, and lab, left on day 11 and kept
  // until day 41. Rename still names office as its second label, yet the label being left is taken
  // from the settings once they hold one.
  ASSERT_EQ(second->old_domains.size(), 2u);
  // Back to an earlier label: it leaves the earlier ones, the label being left joins them.
  auto back = apply_dns_change_at(*second, c::Rename{"office", "office"}, 12 * day_ms);
  ASSERT_TRUE(back);
  std::vector<std::string> labels;
  for (const auto& o : back->old_domains) labels.push_back(o.label);
  // Home was left on day 12, a day after lab, yet is expected first: the list is in alphabetical
  // order, not in the order of leaving.
  EXPECT_EQ(labels, (std::vector<std::string>{"home", "lab"}));
  // Long after, the earlier labels have ended and are dropped at the next rename.
  auto late = apply_dns_change_at(*back, c::Rename{"new", "office"}, 100 * day_ms);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->old_domains.size(), 1u);
  EXPECT_EQ(late->old_domains.front().label, "office");
  // On day 100 home (until day 42) and lab (until day 41) have ended. Only office, left just now,
  // remains, and 100 + 30 gives day 130.
  EXPECT_EQ(late->old_domains.front().until_ms, 130 * day_ms);
}

TEST(DnsChange, AFifthEarlierLabelPushesOutTheOneEndingSoonest) {
  dns::DnsSettings s;
  std::uint64_t now = 1'000;
  for (const char* label : {"a", "b", "c", "d", "e"}) {
    // The clock moves by one millisecond with each rename, so no two earlier labels end at the
    // same time and the one ending soonest is always definite.
    auto renamed = apply_dns_change_at(s, c::Rename{label, "office"}, now++);
    ASSERT_TRUE(renamed) << renamed.error().text();
    s = std::move(*renamed);
  }
  std::vector<std::string> labels;
  for (const auto& o : s.old_domains) labels.push_back(o.label);
  // Five renames leave five labels: office, a, b, c and d. Only four are kept, and office, left
  // first, is the one dropped; e is the current label and not among them.
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c", "d"}));
  // Leaving e makes five again, and now a ends soonest and has to go.
  auto sixth = apply_dns_change_at(s, c::Rename{"f", "office"}, now);
  ASSERT_TRUE(sixth);
  labels.clear();
  for (const auto& o : sixth->old_domains) labels.push_back(o.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"b", "c", "d", "e"}));
}

}  // namespace
}  // namespace quorvel::mesh::names
