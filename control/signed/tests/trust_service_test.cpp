// The signed-rules service from real devices over real endpoints on loopback.

#include <gtest/gtest.h>

#include "control/world/world.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/messages.hpp"

namespace quorvel::signed_rules {
namespace {

using namespace quorvel::testing;

// The network's admins: Alice and Bob.
void admins(World& s) {
  // Each test calls this before its devices join, because join_app names a person by one of these
  // addresses.
  s.add_person("alice@example.com", proto::Role::Admin, "Alice");
  s.add_person("bob@example.com", proto::Role::Admin, "Bob");
}
namespace rules = mesh::rules;

// Tells which alternative the server's answer holds without reading it, so a check fails on a
// wrong kind of answer instead of throwing.
template <class V>
bool is(const proto::TrustAnswer& a) {
  return std::holds_alternative<V>(a);
}

// Headers run from oldest to newest, so the last one carries the newest number. An answer of
// another kind, or a state without headers, gives nullopt, which compares unequal to an expected
// number.
std::optional<std::uint64_t> newest_of(const proto::TrustAnswer& a) {
  const auto* s = std::get_if<proto::trust_answer::State>(&a);
  if (!s || s->state.headers.empty()) return std::nullopt;
  return s->state.headers.back().header.number;
}

// Looks the keeper up by device and network. The tests read through it what mesh calls made with
// the same device have stored, such as version 4 after Bob's tag change.
std::shared_ptr<rules::Keeper> keeper_of(const WorldDevice& d, const std::string& network) {
  proto::Bytes32 id{};
  auto bytes = must(crypto::from_hex(network));
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return rules::shared_keeper(d.id(), id, std::nullopt);
}

// The hex text must decode to at most 32 bytes, since the copy takes its length from the source. A
// shorter one would leave zeros at the end.
proto::Bytes32 network_id(const std::string& network) {
  proto::Bytes32 id{};
  auto bytes = must(crypto::from_hex(network));
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Walks one network through versions 1 to 4: Alice turns the rules on, tags nas with web and then
// with ops, and Bob, still holding version 2, adds db. The steps depend on each other, since the
// expected numbers count the versions stored so far.
TEST(SignedRulesService, UnsignedUntilAnAdminTurnsThemOnAndARacingAdminCatchesUp) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    admins(s);
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    WorldDevice bob = co_await s.join_app("bob@example.com", "bob-laptop");
    WorldDevice nas = co_await s.join_machine("nas");

    proto::TrustRequest get = proto::trust_request::Versions{};
    // Nothing is stored yet, and even a machine, which is no admin device, gets the plain answer
    // Unsigned.
    auto unsigned_answer = must(co_await mesh::ask_trust(nas.client, get));
    EXPECT_TRUE(is<proto::trust_answer::Unsigned>(unsigned_answer));

    // The watch opens before the first version is proposed, so it first reports Unsigned and then
    // version 1. Opened later, it would miss that change.
    auto watch = must(co_await mesh::RulesWatch::open(nas.client, std::nullopt));
    EXPECT_TRUE(is<proto::trust_answer::Unsigned>(must(co_await watch.next())));

    // Alice's app turns the signed rules on with a first version.
    const proto::TrustRequest first = propose_request(s.first_version(alice));
    auto turned_on = must(co_await mesh::ask_trust(alice.client, first));
    CO_ASSERT_TRUE(is<proto::trust_answer::Done>(turned_on));
    EXPECT_EQ(newest_of(must(co_await watch.next())), std::optional<std::uint64_t>(1));
    // Proposing the same version again changes nothing.
    EXPECT_TRUE(is<proto::trust_answer::Done>(must(co_await mesh::ask_trust(alice.client, first))));

    const proto::Bytes32 net = network_id(s.network);
    // The admins say which post-quantum keys are theirs; Alice's next version
    // records them, so that Bob can sign too.
    must(co_await mesh::announce_pq_key(bob.client));
    must(co_await mesh::announce_pq_key(alice.client));
    // Both keepers are fetched up front. Their contents change as the devices sync, so later
    // checks read them again through keeper_rules.
    auto alice_keeper = keeper_of(alice, s.network);
    auto bob_keeper = keeper_of(bob, s.network);
    std::string nas_name = "nas";
    std::vector<std::string> web{"web"}, ops{"ops"}, db{"db"}, none;
    auto tagged = co_await mesh::set_machine_tags(alice.client, net, nas_name, web, none);
    // The error text is reported before the check below, which sees only success or failure.
    if (!tagged) ADD_FAILURE() << tagged.error().text();
    CO_ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged, "Tags of nas saved");
    EXPECT_EQ(s.newest_stored(), 2u);
    // Brings Bob's keeper to version 2. The rules read from it next are held in bob_v2 and serve
    // as the outdated base for his own version further down.
    must(co_await mesh::sync_signed_rules(bob.client, *bob_keeper));
    auto bob_v2 = rules::keeper_rules(*bob_keeper);
    CO_ASSERT_TRUE(bob_v2 && bob_v2->newest_number() == 2);

    // Version 3 is stored while Bob's keeper is not synced, which is what puts him behind.
    CO_ASSERT_TRUE(co_await mesh::set_machine_tags(alice.client, net, nas_name, ops, none));
    EXPECT_EQ(s.newest_stored(), 3u);

    // Bob's version, made on version 2, comes second.
    auto draft = must(rules::begin_draft(*bob_v2, bob.id(), rules::unix_now_ms()));
    must(rules::draft_set_tags(draft, "nas", db, {}));
    // There are two layers of result: must() unwraps an error, and the optional inside is empty
    // when the draft changes nothing. Here db is a new tag, so a version has to come out, signed
    // with Bob's own key.
    auto late = must(rules::make_next_version(std::move(draft), bob_v2.get(), bob.endpoint->secret_key()));
    CO_ASSERT_TRUE(late.has_value());
    const proto::TrustRequest late_request = propose_request(*late);
    // Bob's version follows version 2 and so is also number 3, but Alice's version 3 is already
    // stored. The server answers with its newest number instead of storing a second successor of
    // version 2.
    auto behind = must(co_await mesh::ask_trust(bob.client, late_request));
    CO_ASSERT_TRUE(is<proto::trust_answer::Behind>(behind));
    EXPECT_EQ(std::get<proto::trust_answer::Behind>(behind).number, 3u);

    // Through the admin change, with the keeper still at version 2: the first
    // proposal is not taken, the device catches up and makes its change again.
    bob.client.keeper_followed = true;
    auto bob_tagged = co_await mesh::set_machine_tags(bob.client, net, nas_name, db, none);
    if (!bob_tagged) ADD_FAILURE() << bob_tagged.error().text();
    CO_ASSERT_TRUE(bob_tagged);
    // One new version, not two: the proposal that was not taken leaves nothing in the store.
    EXPECT_EQ(s.newest_stored(), 4u);
    auto bob_now = rules::keeper_rules(*bob_keeper);
    CO_ASSERT_TRUE(bob_now && bob_now->newest_number() == 4);
    const rules::Member* nas_member = rules::find_member(bob_now->document, nas.id());
    CO_ASSERT_TRUE(nas_member != nullptr);
    // The tag web comes from version 2, ops from version 3 and db from Bob. Finding ops shows that
    // his change was made again on version 3; a version built on his old copy would have lost it.
    EXPECT_EQ(nas_member->tags, (std::vector<std::string>{"db", "ops", "web"}));

    // A change that changes nothing proposes nothing.
    auto again = co_await mesh::set_machine_tags(alice.client, net, nas_name, web, none);
    CO_ASSERT_TRUE(again);
    // The text is the same whether or not a version was made, so only the stored number below
    // shows that nothing was proposed.
    EXPECT_EQ(*again, "Tags of nas saved");
    EXPECT_EQ(s.newest_stored(), 4u);

    // Post-quantum-only routing lives in the rules' post-quantum part alone;
    // turning it off where it is off proposes nothing.
    auto off = co_await mesh::set_pq_only_routing(alice.client, net, false);
    CO_ASSERT_TRUE(off);
    EXPECT_EQ(*off, "Saved. Devices follow within moments");
    EXPECT_EQ(s.newest_stored(), 4u);

    // An admin's device reads the access rules from its own copy: this server
    // serves no control protocol, so any plain request would fail.
    auto listed = co_await mesh::list_rules(alice.client, net);
    if (!listed) ADD_FAILURE() << listed.error().text();
    CO_ASSERT_TRUE(listed);
    // The listing must equal the access rules in Alice's own keeper, which is read afresh here.
    EXPECT_EQ(*listed, rules::keeper_rules(*alice_keeper)->document.access);
    // The same call from the machine has to fail on this server.
    EXPECT_FALSE(co_await mesh::list_rules(nas.client, net));

    // The watching machine hears of every version.
    std::optional<std::uint64_t> seen;
    // Reads until version 4 turns up, so it has to come after the last change. Answers without
    // headers are passed over, and the loop does not ask that versions 2 and 3 arrive separately.
    while (seen != std::optional<std::uint64_t>(4)) {
      auto next = co_await watch.next();
      CO_ASSERT_TRUE(next);
      if (auto n = newest_of(*next)) seen = n;
    }
    watch.close();
    co_await s.stop();
  });
}

// Builds a chain of 6000 versions on the client side, sends it in runs of up to 1000 and reads it
// back as a page of 5000 and a page of 1000.
TEST(SignedRulesService, ServesSixThousandVersionsInTwoAnswers) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    admins(s);
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    WorldDevice nas = co_await s.join_machine("nas");
    auto first = s.first_version(alice);
    const proto::TrustRequest turn_on = propose_request(first);
    CO_ASSERT_TRUE(is<proto::trust_answer::Done>(must(co_await mesh::ask_trust(alice.client, turn_on))));
    // The local copy of the chain starts from the checked first version. Later versions are built
    // on it without asking the server.
    auto held = must(rules::check_first_version(rules::as_trust_state(
        rules::RulesVersions{first.headers, first.document, first.directory, first.seals})));

    constexpr std::uint64_t total = 6000;
    const auto& key = alice.endpoint->secret_key();
    // Version 1 is already stored, so 5999 remain. The first run holds versions 2 to 1001, the
    // fifth ends at 5001, and the sixth has only the 999 from 5002 to 6000.
    while (held.newest_number() < total) {
      mesh::rules::NextVersion run_of;
      for (int i = 0; i < 1000 && held.newest_number() < total; ++i) {
        auto draft = must(rules::begin_draft(held, alice.id(), rules::unix_now_ms()));
        // The tag alternates so that each version differs from the one before. On version 1 the
        // draft sets t1 and takes away t0; on version 2 it sets t0 and takes away t1. With a fixed
        // tag the second draft would change nothing.
        const std::vector<std::string> tag{"t" + std::to_string(held.newest_number() % 2)};
        const std::vector<std::string> other{"t" + std::to_string((held.newest_number() + 1) % 2)};
        must(rules::draft_set_tags(draft, "nas", tag, other));
        auto next = must(rules::make_next_version(std::move(draft), &held, key));
        if (!next) throw std::runtime_error("a version that changes nothing");
        // The new version is checked against the held one and then replaces it, so the next draft
        // starts from its successor even though the server has not seen either yet.
        held = must(rules::check_rules_chain(
            held,
            rules::as_trust_state(rules::RulesVersions{next->headers, next->document, next->directory, next->seals}),
            rules::unix_now_ms()));
        // A run carries the header and seals of each version, but only the last version's document
        // and directory, which is why those two are overwritten and the others appended.
        run_of.headers.push_back(next->headers.front());
        run_of.document = next->document;
        run_of.directory = next->directory;
        run_of.seals.insert(run_of.seals.end(), next->seals.begin(), next->seals.end());
      }
      const proto::TrustRequest propose = propose_request(run_of);
      auto stored = must(co_await mesh::ask_trust(alice.client, propose));
      CO_ASSERT_TRUE(is<proto::trust_answer::Done>(stored));
    }
    EXPECT_EQ(s.newest_stored(), total);

    // The number is the newest version the caller already has, so 0 asks for the chain from
    // version 1.
    proto::TrustRequest from_start = proto::trust_request::Versions{0};
    auto page1 = must(co_await mesh::ask_trust(nas.client, from_start));
    const auto* p1 = std::get_if<proto::trust_answer::State>(&page1);
    CO_ASSERT_TRUE(p1 != nullptr);
    // The first page stops at 5000 headers and says that more follow. The document comes only with
    // the page that reaches the newest version.
    EXPECT_EQ(p1->state.headers.size(), 5000u);
    EXPECT_TRUE(p1->state.more);
    EXPECT_TRUE(p1->state.document.empty());

    // Continues after the last header of the first page, so the next one is 5001, with no gap and
    // no repeat.
    proto::TrustRequest rest = proto::trust_request::Versions{5000};
    auto page2 = must(co_await mesh::ask_trust(nas.client, rest));
    const auto* p2 = std::get_if<proto::trust_answer::State>(&page2);
    CO_ASSERT_TRUE(p2 != nullptr);
    EXPECT_EQ(p2->state.headers.size(), 1000u);
    EXPECT_EQ(p2->state.headers.front().header.number, 5001u);
    EXPECT_FALSE(p2->state.more);
    EXPECT_FALSE(p2->state.document.empty());
    // A machine never sees the people list.
    EXPECT_TRUE(p2->state.directory.empty());

    // The two answers together check as one chain from version 1.
    proto::TrustState whole = p2->state;
    // Starts from the second page because that one has the document, and puts the earlier headers
    // in front so that the numbers run from 1 to 6000.
    whole.headers.insert(whole.headers.begin(), p1->state.headers.begin(), p1->state.headers.end());
    EXPECT_TRUE(rules::check_first_version(whole));
    co_await s.stop();
  });
}

// Refusals and answers that need no chain of their own.
TEST(SignedRulesService, RefusesWhatACallerMayNotAsk) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    admins(s);
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    WorldDevice nas = co_await s.join_machine("nas");
    // Made without joining, so the server does not know this device.
    WorldDevice stranger = s.device();
    // Made now for the table below but proposed by Alice only after the loop, since the cases need
    // a network whose rules are still unsigned.
    const auto first = s.first_version(alice);

    // The device is held by pointer, so the devices above must outlive the table. The text in what
    // names the case when a check fails.
    struct Case {
      const char* what;
      WorldDevice* from;
      proto::TrustRequest request;
      proto::ControlErrorCode code;
      std::string message;
    };
    std::vector<Case> before_signed{
        {"a device that is not enrolled", &stranger, proto::trust_request::Versions{},
         proto::ControlErrorCode::NotEnrolled, "this device is not enrolled; join with a key first"},
        {"offering rules", &alice, proto::trust_request::OfferVersions{}, proto::ControlErrorCode::Invalid,
         "devices only offer each other rules"},
        {"a ticket before the rules are signed", &alice, proto::trust_request::NewTicket{},
         proto::ControlErrorCode::Forbidden, "only admin devices can do this"},
        {"a first version from a machine", &nas, propose_request(first), proto::ControlErrorCode::Forbidden,
         "only admin devices can do this"},
        {"no version at all", &alice, proto::trust_request::Propose{}, proto::ControlErrorCode::Invalid,
         "there is no version"},
    };
    for (const Case& c : before_signed) {
      auto answer = must(co_await mesh::ask_trust(c.from->client, c.request));
      const auto* refused = std::get_if<proto::trust_answer::Refused>(&answer);
      EXPECT_TRUE(refused) << c.what;
      // Skips the reads through a null pointer and still lets the remaining cases run.
      if (!refused) continue;
      EXPECT_EQ(refused->error.code, c.code) << c.what;
      EXPECT_EQ(refused->error.message, c.message) << c.what;
    }

    const proto::TrustRequest turn_on = propose_request(first);
    CO_ASSERT_TRUE(is<proto::trust_answer::Done>(must(co_await mesh::ask_trust(alice.client, turn_on))));
    // Nothing is restored over rules the server has.
    proto::TrustRequest restore = proto::trust_request::Restore{
        proto::RulesVersions{first.headers, first.document, first.directory, first.seals}};
    auto restored = must(co_await mesh::ask_trust(alice.client, restore));
    // Even the very versions the server holds are answered with Behind, whereas proposing a stored
    // version again is answered with Done.
    CO_ASSERT_TRUE(is<proto::trust_answer::Behind>(restored));
    EXPECT_EQ(std::get<proto::trust_answer::Behind>(restored).number, 1u);
    // A number above the newest learns only the newest number.
    proto::TrustRequest ahead = proto::trust_request::Versions{7};
    auto behind = must(co_await mesh::ask_trust(nas.client, ahead));
    CO_ASSERT_TRUE(is<proto::trust_answer::Behind>(behind));
    EXPECT_EQ(std::get<proto::trust_answer::Behind>(behind).number, 1u);
    // The admin's view carries the directory; the ticket names the server.
    proto::TrustRequest get = proto::trust_request::Versions{};
    auto admin_view = must(co_await mesh::ask_trust(alice.client, get));
    const auto* state = std::get_if<proto::trust_answer::State>(&admin_view);
    CO_ASSERT_TRUE(state != nullptr);
    EXPECT_FALSE(state->state.directory.empty());
    EXPECT_TRUE(state->state.sealing);
    proto::TrustRequest ticket_request = proto::trust_request::NewTicket{};
    // Alice's same request was refused as Forbidden in the table above; with signed rules in place
    // it yields a ticket.
    auto ticket = must(co_await mesh::ask_trust(alice.client, ticket_request));
    const auto* t = std::get_if<proto::trust_answer::Ticket>(&ticket);
    CO_ASSERT_TRUE(t != nullptr);
    EXPECT_EQ(t->ticket.control, s.control_id());
    EXPECT_TRUE(t->ticket.key.empty());
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::signed_rules
