// The pure checks: fronts, the names of a network and its machines, and the
// review of a machine's certificate ask.

#include <gtest/gtest.h>

#include "mesh/https/ask_review.hpp"
#include "mesh/rules/fronts.hpp"
#include "mesh/https/names.hpp"
#include "mesh/https/page.hpp"
#include "mesh/https/tests/network_fixture.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::https {
namespace {

using namespace testing;
using rules::check_front;
using rules::check_host_port;
using rules::check_serve_targets;
using rules::FrontTarget;
using rules::is_host_name;
namespace front_target = rules::front_target;

// Flattens a result into one string whose first word tells which alternative it holds, so a table
// can compare kind, value and error text at once. Port and Address are probed with get_if and Name
// is what remains; std::get would throw if the variant ever gained a fourth alternative.
std::string outcome(const Result<FrontTarget>& r) {
  if (!r) return r.error().text();
  if (const auto* p = std::get_if<front_target::Port>(&*r)) return "port " + std::to_string(p->port);
  if (const auto* a = std::get_if<front_target::Address>(&*r)) return "address " + a->at.to_string();
  const auto& n = std::get<front_target::Name>(*r);
  return "name " + n.host + " " + std::to_string(n.port);
}

TEST(Fronts, WhereRequestsGo) {
  const std::string label(63, 'a');
  // Three labels of 63 bytes with their dots make 192, and 58 more give 250. With ":80" that is
  // 253 bytes, which passes even inside spaces, a scheme and trailing slashes, so those are
  // stripped before measuring. The last case adds one byte to the host and is refused; its final
  // label is then only 59 bytes, so it is the total length that decides.
  const std::string host = label + "." + label + "." + label + "." + std::string(58, 'a');  // 250 bytes
  struct Case {
    std::string to, expected;
  } cases[] = {
      {"3100", "port 3100"},
      {"+3100", "port 3100"},
      {" 3100 ", "port 3100"},
      {"0", "port 0 is no port"},
      {"65535", "port 65535"},
      {"65536", "65536 is neither a port nor an address with a port, such as 3100 or nas.lan:80"},
      {"http://10.0.0.5:80/", "address 10.0.0.5:80"},
      {"https://10.0.0.5:80", "https://10.0.0.5 is not a name"},
      {"10.0.0.5:0", "port 0 is no port"},
      {"0.0.0.0:80", "0.0.0.0 is no address to pass requests to"},
      {"239.1.2.3:80", "239.1.2.3 is no address to pass requests to"},
      {"127.0.0.1:80", "address 127.0.0.1:80"},
      {"[::1]:8080", "address [::1]:8080"},
      {"::1", "::1 needs a port, such as ::1:80"},
      {"10.0.0.5", "10.0.0.5 needs a port, such as 10.0.0.5:80"},
      {"Printer:631", "name printer 631"},
      {"my_host:80", "my_host is not a name"},
      {"nas:", " is not a port"},
      {"nas:http", "http is not a port"},
      {"[ff02::1]:80", "ff02::1 is no address to pass requests to"},
      {"nas:0", "port 0 is no port"},
      {" http://" + host + ":80// ", "name " + host + " 80"},
      {host + "0:80", "the address is too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_host_port(c.to)), c.expected) << c.to;

  // A served name must already be in lower case. This differs from the target of a front, where
  // the table above turns "Printer" into "printer" and accepts it.
  proto::Front upper{std::string("Web.nas"), "3100", std::nullopt};
  EXPECT_EQ(outcome(check_front(upper)), "Web.nas is not a name");
  proto::Front spaced{std::nullopt, "3100", std::string("a b")};
  EXPECT_EQ(outcome(check_front(spaced)), "a b cannot be a Host header");
  // The limit for a single label: 63 bytes pass and 64 do not.
  EXPECT_TRUE(is_host_name(std::string(63, 'a')));
  EXPECT_FALSE(is_host_name(std::string(64, 'a')));
}

// The rules list is judged as a whole: entries per machine, entries per network, repeated names
// per machine, and the kind of target an admin may choose.
TEST(Fronts, TheRulesListIsCountedAndNamesAreServedOnce) {
  rules::Bytes32 a{}, b{};
  a.fill(1);
  b.fill(2);
  auto front = [](std::optional<std::string> name, std::string to) { return rules::Front{std::move(name), to, {}}; };
  // Builds n entries for one machine with distinct names s0, s1 and so on, all with a valid port,
  // so that only a count can make the list fail.
  auto many = [&](std::size_t n, const rules::Bytes32& id) {
    std::vector<rules::Chosen> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back({id, front("s" + std::to_string(i) + ".office.quorvel", "80")});
    return list;
  };
  auto text = [](const std::vector<rules::Chosen>& list) {
    auto r = check_serve_targets(list);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(text(many(16, a)), "ok");
  EXPECT_EQ(text(many(17, a)), "a machine serves at most 16 things over HTTPS");
  // Sixteen machines with 16 entries each reach the network's limit of 256 exactly. The ids are
  // filled with 10 to 25, so none equals a or b. The names s0 to s15 come back on each machine,
  // which is allowed because a name has to be unique only within one machine.
  std::vector<rules::Chosen> network;
  for (int m = 0; m < 16; ++m) {
    rules::Bytes32 id{};
    id.fill(static_cast<std::uint8_t>(10 + m));
    for (auto& c : many(16, id)) network.push_back(c);
  }
  EXPECT_EQ(text(network), "ok");
  // The 257th entry belongs to b, which has no other, so the limit per machine is not involved.
  // Its target could not be parsed either, yet the expected error is the network's count: the size
  // of the list is checked before this target is read.
  network.push_back({b, front(std::nullopt, "not a port at all")});
  EXPECT_EQ(text(network), "a network serves at most 256 things over HTTPS");

  // A front without a name stands for the machine's own name, so two of them on one machine clash
  // although their ports differ.
  EXPECT_EQ(text({{a, front(std::nullopt, "80")}, {a, front(std::nullopt, "81")}}),
            "its own name is served twice on one machine");
  EXPECT_EQ(text({{a, front("x.office.quorvel", "80")}, {a, front("x.office.quorvel", "81")}}),
            "x.office.quorvel is served twice on one machine");
  // The own name and a further name may stand side by side on a, and b may serve its own name too,
  // since the comparison is made per machine.
  EXPECT_EQ(
      text({{a, front(std::nullopt, "80")}, {a, front("x.office.quorvel", "81")}, {b, front(std::nullopt, "80")}}),
      "ok");
  // check_host_port accepts a host name as a target, but this check refuses it in the rules,
  // because the machine would be the one to resolve it.
  EXPECT_EQ(text({{a, front(std::nullopt, "nas.lan:80")}}),
            "admins choose a port or an address; names that the machine resolves are for its administrator");
}

TEST(NetworkNames, DomainsMachinesAndAuthoritiesThatCount) {
  // Other characters turn into a hyphen and capitals into lower case; of an email address only the
  // part before the @ is used. When nothing usable is left, as with "!!!", the label falls back to
  // "network".
  EXPECT_EQ(proto::label_from_name("Ann's Home"), "ann-s-home");
  EXPECT_EQ(proto::label_from_name("ann.lee@example.com"), "ann-lee");
  EXPECT_EQ(proto::label_from_name("!!!"), "network");

  Office o;
  // The two times lie on either side of the boundary. An old domain counts while now is before its
  // time, so at now_ms "old" has just ended and "older" has one millisecond left.
  // all_network_names ignores the times and lists both.
  o.doc.dns.old_domains = {{"old", o.now_ms}, {"older", o.now_ms + 1}};
  EXPECT_EQ(all_network_names(o.doc), (std::vector<std::string>{"office.quorvel", "old.quorvel", "older.quorvel"}));
  EXPECT_EQ(authority_names(o.doc, o.now_ms), (std::vector<std::string>{"office.quorvel", "older.quorvel"}));
  // The machine's own name comes first, under the current domain and then under the old one that
  // still counts, followed by names whose records lead to it. The files name is not repeated under
  // the old domain.
  EXPECT_EQ(machine_certificate_names(o.doc, o.nas(), o.now_ms),
            (std::vector<std::string>{"nas.office.quorvel", "nas.older.quorvel", "files.office.quorvel"}));
  // A host behind the machine is listed apart from the machine's own names. The ask review relies
  // on this split to keep the two kinds in separate certificates.
  EXPECT_EQ(behind_names(o.doc, o.nas(), o.now_ms), (std::vector<std::string>{"printer.office.quorvel"}));
  EXPECT_TRUE(machine_certificate_names(o.doc, o.alice(), o.now_ms).empty());

  // Forty more records on top of the three names above would make 43, but the list stops at 32,
  // the same number that check_wants allows in one certificate.
  for (int i = 0; i < 40; ++i)
    o.doc.dns.records.push_back({"n" + std::to_string(i) + ".office.quorvel", proto::dns::target::Machine{"nas"}});
  EXPECT_EQ(machine_certificate_names(o.doc, o.nas(), o.now_ms).size(), 32u);

  EXPECT_EQ(valid_authorities(o.doc).size(), 1u);
  // A network renamed without keeping its old domain: the authority allows
  // a name that is no longer the network's.
  o.doc.dns.old_domains.clear();
  o.doc.dns.domain = "home";
  EXPECT_TRUE(valid_authorities(o.doc).empty());
  // Without an explicit domain the network goes back to the one made from its name, so the
  // authority's allowed name fits again and the next checks depend on the owner alone.
  o.doc.dns.domain.reset();
  // An admin's device owned by a person who is a plain member is no admin's app.
  o.doc.people = {rules::Person{1, proto::Role::Member}};
  // Index 2 relies on the order in which Office lists its devices: it must be the device that the
  // recorded authority belongs to.
  o.doc.devices[2].owner = 1;
  EXPECT_TRUE(valid_authorities(o.doc).empty());
  o.doc.people[0].role = proto::Role::Admin;
  EXPECT_EQ(valid_authorities(o.doc).size(), 1u);
  // Turning HTTPS off is enough for no authority to count, though the document still records one.
  o.doc.https.on = false;
  EXPECT_TRUE(valid_authorities(o.doc).empty());
}

TEST(CertificateAsks, WishSizesAreLimited) {
  // Builds an ask of uniform wishes, so that a case can move one size past its limit and keep the
  // others small.
  auto wants = [](std::size_t wishes, std::size_t names, std::size_t name_bytes, std::size_t key_bytes) {
    std::vector<proto::Want> out(wishes);
    for (auto& w : out) {
      w.names.assign(names, std::string(name_bytes, 'a'));
      w.key.assign(key_bytes, 1);
    }
    return out;
  };
  auto text = [](const std::vector<proto::Want>& w) {
    auto r = check_wants(w);
    return r ? std::string("ok") : r.error().text();
  };
  const std::string wishes = "a machine asks for between 1 and 16 certificates";
  const std::string names = "a certificate has between 1 and 32 names";
  const std::string key = "a key in the ask cannot be right";
  // The first case sits on all four upper limits at once: 16 wishes, 32 names, 253 bytes per name
  // and 1024 bytes per key. The others each break one limit. A name of 254 bytes is reported with
  // the text about the number of names.
  struct Case {
    std::vector<proto::Want> wants;
    std::string expected;
  } cases[] = {
      {wants(16, 32, 253, 1024), "ok"}, {wants(17, 1, 1, 1), wishes},  {wants(0, 1, 1, 1), wishes},
      {wants(1, 33, 1, 1), names},      {wants(1, 0, 1, 1), names},    {wants(1, 1, 254, 1), names},
      {wants(1, 1, 1, 0), key},         {wants(1, 1, 1, 1025), key},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.wants), c.expected);
}

TEST(CertificateAsks, OnlyTheMachineItselfAsksForItsOwnNames) {
  Office o;
  const ByteString key = machine_public_key();
  auto ask_of = [&](std::vector<std::vector<std::string>> wishes, const rules::Bytes32& machine) {
    proto::Ask ask{o.doc.id, machine, {}, o.now_ms};
    for (auto& names : wishes) ask.wants.push_back(proto::Want{std::move(names), key});
    return ask;
  };
  const std::string not_signed = "the ask is not signed by the machine; the control plane may have changed it";
  using Tamper = std::function<void(proto::SignedAsk&)>;
  // Own names may share a wish, and a host behind the machine may have one to itself, but mixing
  // them is refused: nas passes alone, yet in a wish with printer the error names nas.
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> wishes;
    Tamper tamper;
    std::string expected;
  } cases[] = {
      {"own names", {{"nas.office.quorvel", "files.office.quorvel"}}, {}, "ok"},
      {"a host behind it, alone", {{"printer.office.quorvel"}}, {}, "ok"},
      {"63-byte signature", {{"nas.office.quorvel"}}, [](auto& s) { s.signature.pop_back(); }, not_signed},
      {"65-byte signature", {{"nas.office.quorvel"}}, [](auto& s) { s.signature.push_back(0); }, not_signed},
      {"time changed", {{"nas.office.quorvel"}}, [](auto& s) { s.ask.time_ms ^= 1; }, not_signed},
      {"name changed", {{"nas.office.quorvel"}}, [](auto& s) { s.ask.wants[0].names[0][0] = 'm'; }, not_signed},
      {"signed without the context", {{"nas.office.quorvel"}},
       [&](auto& s) {
         // The key and the body are the right ones here; only the context that sign_ask adds is
         // left out. A signature over the bare body must not count.
         const auto body = proto::encode_body(s.ask);
         const auto sig = o.nas_key.sign(body);
         s.signature.assign(sig.begin(), sig.end());
       },
       not_signed},
      {"no valid key", {{"nas.office.quorvel"}}, [](auto& s) { s.ask.machine.fill(0); }, not_signed},
      {"other network", {{"nas.office.quorvel"}}, [&](auto& s) {
         s.ask.network.fill(9);
         // Signing again after the change makes the signature fit, so the review gets as far as
         // comparing the network.
         s = sign_ask(s.ask, o.nas_key);
       }, "the ask is for another network"},
      {"17 wishes", std::vector<std::vector<std::string>>(17, {"nas.office.quorvel"}), {},
       "a machine asks for between 1 and 16 certificates"},
      {"own, then behind", {{"nas.office.quorvel", "printer.office.quorvel"}}, {},
       "nas.office.quorvel is not a name of this machine"},
      {"neither, then own", {{"web.office.quorvel", "nas.office.quorvel"}}, {},
       "web.office.quorvel is not a name of this machine"},
      {"own, then neither", {{"nas.office.quorvel", "web.office.quorvel"}}, {},
       "web.office.quorvel is not a name of this machine"},
  };
  for (const auto& c : cases) {
    proto::SignedAsk signed_ask = sign_ask(ask_of(c.wishes, o.nas()), o.nas_key);
    if (c.tamper) c.tamper(signed_ask);
    // The machine is taken from the ask after tampering, so entry and ask agree in these cases and
    // a mismatch between them cannot be the reason for a refusal.
    proto::Entry entry{signed_ask.ask.machine, signed_ask, {}, 0, {}};
    auto r = review_certificate_ask(o.doc, std::vector<proto::Entry>{entry}, entry, signed_ask, o.now_ms);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.what;
  }

  // Web's ask, soundly signed by web, kept in nas's entry.
  proto::SignedAsk webs = sign_ask(ask_of({{"web.office.quorvel"}}, o.web()), o.web_key);
  // The signature fits web's key, but the entry belongs to nas. An ask counts only in the entry of
  // the machine that made it, otherwise one machine's ask could be filed under another.
  proto::Entry nas_entry{o.nas(), webs, {}, 0, {}};
  EXPECT_EQ(review_certificate_ask(o.doc, {}, nas_entry, webs, o.now_ms).error().text(), not_signed);
  // An app asks for itself.
  proto::SignedAsk alices = sign_ask(ask_of({{"alice-laptop.office.quorvel"}}, o.alice()), o.alice_key);
  proto::Entry alice_entry{o.alice(), alices, {}, 0, {}};
  EXPECT_EQ(review_certificate_ask(o.doc, {}, alice_entry, alices, o.now_ms).error().text(),
            "only machines of the network get certificates");
}

TEST(CertificateAsks, NamesAnotherMachineStillHoldsAreNotSignedAgain) {
  Office o;
  // The record now leads to nas while web still holds a certificate for the name, as after moving
  // a name between machines.
  o.doc.dns.records.push_back({"shared.office.quorvel", proto::dns::target::Machine{"nas"}});
  const ByteString on_web = o.cert_for({"shared.office.quorvel"}, o.now_ms);
  const std::uint64_t end = certificate_names(on_web)->not_after_ms;
  proto::Ask ask{o.doc.id, o.nas(), {}, o.now_ms};
  // The first wish has nothing but the held name and the second mixes it with a free one, which
  // shows that names are dropped singly and not by whole wishes.
  ask.wants = {proto::Want{{"shared.office.quorvel"}, machine_public_key()},
               proto::Want{{"nas.office.quorvel", "shared.office.quorvel"}, machine_public_key()}};
  const proto::SignedAsk signed_ask = sign_ask(ask, o.nas_key);
  const proto::Entry nas{o.nas(), signed_ask, {o.cert_for({"nas.office.quorvel"}, o.now_ms)}, 0, {}};
  const proto::Entry web{o.web(), std::nullopt, {on_web}, 0, {}};
  const std::vector<proto::Entry> entries{nas, web};

  auto review = review_certificate_ask(o.doc, entries, nas, signed_ask, end - 1);
  ASSERT_TRUE(review) << review.error().text();
  // The result keeps the positions of the wishes: the first stays as an empty list, so index i
  // still belongs to wants[i]. The taken list has one element for each wish that named the held
  // name, hence the repetition.
  EXPECT_EQ(review->signable,
            (std::vector<std::vector<std::string>>{{}, {"nas.office.quorvel"}}));
  EXPECT_EQ(review->taken, (std::vector<std::string>{"shared.office.quorvel", "shared.office.quorvel"}));
  // Ending exactly now, it is not held any more.
  review = review_certificate_ask(o.doc, entries, nas, signed_ask, end);
  ASSERT_TRUE(review);
  EXPECT_TRUE(review->taken.empty());

  // Only that name: nothing to sign.
  proto::Ask alone{o.doc.id, o.nas(), {proto::Want{{"shared.office.quorvel"}, machine_public_key()}}, o.now_ms};
  const proto::SignedAsk signed_alone = sign_ask(alone, o.nas_key);
  EXPECT_EQ(review_certificate_ask(o.doc, entries, nas, signed_alone, o.now_ms).error().text(),
            "shared.office.quorvel still has a valid certificate on another machine; it ends by itself, or an admin "
            "starts over with Start over in the HTTPS section of the Network page");
  // Signed by an authority that no longer counts: not held.
  o.doc.devices.pop_back();
  EXPECT_TRUE(review_certificate_ask(o.doc, entries, nas, signed_alone, o.now_ms));
}

TEST(CertificateAsks, RenewalWithoutAnAsk) {
  Office o;
  const ByteString cert = o.cert_for({"nas.office.quorvel"}, o.now_ms);
  const std::uint64_t end = certificate_names(cert)->not_after_ms;
  const std::uint64_t day_ms = 86'400'000;
  const proto::Entry entry{o.nas(), std::nullopt, {cert}, 0, {}};
  // Renewal starts somewhere between 31 and 29 days before the end; these two checks do not fix
  // the exact moment.
  EXPECT_TRUE(needs_new_certificate(o.doc, entry, end - 29 * day_ms));
  EXPECT_FALSE(needs_new_certificate(o.doc, entry, end - 31 * day_ms));
  // An entry with neither ask nor certificate has nothing to renew, and an app's entry is never
  // due, even with a certificate in it.
  EXPECT_FALSE(needs_new_certificate(o.doc, proto::Entry{o.nas(), std::nullopt, {}, 0, {}}, o.now_ms));
  EXPECT_FALSE(needs_new_certificate(o.doc, proto::Entry{o.alice(), std::nullopt, {cert}, 0, {}}, o.now_ms));
  // A second Office has an authority that o's rules do not record, so its certificate has the
  // right name but needs replacing whatever time it has left.
  Office other;
  const proto::Entry replaced{o.nas(), std::nullopt, {other.cert_for({"nas.office.quorvel"}, o.now_ms)}, 0, {}};
  EXPECT_TRUE(needs_new_certificate(o.doc, replaced, o.now_ms));
  o.doc.https.on = false;
  EXPECT_TRUE(needs_new_certificate(o.doc, entry, o.now_ms));
}

}  // namespace
}  // namespace quorvel::mesh::https

namespace quorvel::mesh::https {
namespace {

using namespace testing;

TEST(HttpsPage, LinesOfTheCardAndMachineStatus) {
  // The time is midnight UTC at the start of 2026, so a date formatted in a time zone west of UTC
  // would show the last day of 2025.
  EXPECT_EQ(authority_line("alice-laptop", 1'767'225'600'000), "Authority of alice-laptop, until 2026-01-01");
  Office o;
  const std::vector<std::string> names{"nas.office.quorvel", "files.office.quorvel"};
  const ByteString cert = o.cert_for({"nas.office.quorvel"}, o.now_ms);
  const std::uint64_t end = certificate_names(cert)->not_after_ms;
  proto::Entry entry{o.nas(), std::nullopt, {cert}, 0, {}};
  const std::string none = "no certificate yet (the machine may be offline, or need a newer Quorvel)";
  // The names shown come from the certificate and not from the names argument, which also has
  // files. At its end time the certificate counts as none, and a missing entry gives the same
  // text.
  EXPECT_EQ(describe_machine_certificate(o.doc, &entry, names, end - 1), "nas.office.quorvel until 2026-03-02");
  EXPECT_EQ(describe_machine_certificate(o.doc, &entry, names, end), none);
  EXPECT_EQ(describe_machine_certificate(o.doc, nullptr, names, o.now_ms), none);
  // A waiting ask takes precedence over the certificate that is still in the entry. This ask is
  // empty, so the names in the text come from the names argument.
  entry.ask = proto::SignedAsk{};
  EXPECT_EQ(describe_machine_certificate(o.doc, &entry, names, o.now_ms),
            "asked for nas.office.quorvel, files.office.quorvel; the next admin's app signs it");
}

}  // namespace
}  // namespace quorvel::mesh::https
