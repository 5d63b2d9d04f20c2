// Revoking a join key, removing a person and inviting one, by an admin's app
// through the signed rules, against the signed-rules service on loopback.

#include <gtest/gtest.h>

#include "control/world/world.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/people_and_keys.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::signed_rules {
namespace {

using namespace quorvel::testing;
namespace rules = mesh::rules;

// Alice's app has turned the signed rules on; the network has Alice and Bob
// (admins), Carol with two apps and Dave without any.
struct Network {
  // Joining an app has to be awaited, which a constructor cannot do, so only the people are added
  // here; a test awaits turn_on before it uses the apps or kept.
  explicit Network(boost::asio::any_io_executor ex) : s(ex) {
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
    s.add_person("carol@example.com", proto::Role::Member, "Carol");
    s.add_person("dave@example.com", proto::Role::Member, "Dave");
    net = s.net;
  }
  // The apps join, and Alice's turns the signed rules on.
  Task<void> turn_on() {
    alice = co_await s.join_app("alice@example.com", "alice-laptop");
    carol_laptop = co_await s.join_app("carol@example.com", "carol-laptop");
    carol_phone = co_await s.join_app("carol@example.com", "carol-phone");
    co_await s.sign(alice);
  }
  // Gives what Alice's app keeps at the time of the call; the tests fetch it again after a change
  // instead of relying on an earlier pointer.
  std::shared_ptr<const rules::CheckedRules> kept() { return s.kept(alice); }

  World s;
  WorldDevice alice, carol_laptop, carol_phone;
  proto::Bytes32 net{};
};

// Folds success and failure into one text, so that a single comparison covers both and an
// unexpected error shows its message. Whether a call changed the rules is told by the stored
// version number checked next to it.
std::string text_of(const Result<std::string>& r) { return r ? *r : r.error().text(); }

TEST(AdminActions, JoinNamesReadsAsEnglish) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a"}, "a"}, {{"a", "b"}, "a and b"}, {{"a", "b", "c"}, "a, b and c"}, {{"a", "b", "c", "d"}, "a, b, c and d"}};
  for (const auto& [names, joined] : cases) EXPECT_EQ(mesh::join_names(names), joined);
}

// Follows one invitation from creation to revocation. The newest stored version tells calls that
// changed the rules from refused ones: 2 after creation, still 2 after an unknown id, 3 after the
// revocation.
TEST(AdminActions, RevokingAJoinKeyTakesItsInvitationOut) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    co_await n.turn_on();
    proto::control_request::CreateJoinKey options{proto::DeviceKind::Agent, proto::Role::Member, false, 3600, {}};
    auto made = co_await mesh::create_join_key(n.alice.client, n.net, options);
    if (!made) ADD_FAILURE() << made.error().text();
    CO_ASSERT_TRUE(made);
    EXPECT_EQ(n.s.newest_stored(), 2u);
    auto kept = n.kept();
    CO_ASSERT_TRUE(kept && kept->document.invites.size() == 1);
    // The ticket carries the rules it was made under and its own join key.
    CO_ASSERT_TRUE(made->ticket.trust.has_value());
    EXPECT_EQ(made->ticket.trust->number, 2u);
    EXPECT_EQ(made->ticket.trust->head, rules::header_hash(kept->newest().header));
    // One secret in the ticket yields two things: the ticket's join key and, used as a seed, the
    // key pair whose public half the invitation lists.
    EXPECT_EQ(rules::join_key_from_ticket(made->ticket.trust->secret), made->ticket.key);
    EXPECT_EQ(kept->document.invites[0].key,
              crypto::SecretKey::from_seed(made->ticket.trust->secret).public_key());
    const std::string id = rules::invite_key_id(kept->document.invites[0]);

    // This id must name no invitation; should the real one happen to be all zeros, all ones is
    // used instead.
    std::string unknown = "000000000000";
    if (id == unknown) unknown = "111111111111";
    EXPECT_EQ(text_of(co_await mesh::revoke_join_key(n.alice.client, n.net, unknown)),
              "join key " + unknown + " not found");
    EXPECT_EQ(n.s.newest_stored(), 2u);

    // Blanks around the id and capital letters must not prevent a match.
    std::string shouted = " " + id + " ";
    std::transform(shouted.begin(), shouted.end(), shouted.begin(), ::toupper);
    EXPECT_EQ(text_of(co_await mesh::revoke_join_key(n.alice.client, n.net, shouted)),
              "The key does not work any more");
    EXPECT_EQ(n.s.newest_stored(), 3u);
    // The id names no invitation from here on. Carol's call below still expects the admin refusal
    // rather than "not found", so the check of the device has to come before the lookup of the
    // key.
    EXPECT_TRUE(n.kept()->document.invites.empty());
    // A device that is no admin's cannot.
    EXPECT_EQ(text_of(co_await mesh::revoke_join_key(n.carol_laptop.client, n.net, id)),
              "only admin devices can do this");
    co_await n.s.stop();
  });
}

// Dave has no app, so his answer names no devices; Carol has two apps and an open invitation,
// which all have to go with her.
TEST(AdminActions, RemovingAPersonTakesTheirDevicesAndEverythingNamingThem) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    co_await n.turn_on();
    // Carol's own invitation goes with her.
    proto::control_request::CreateJoinKey options{proto::DeviceKind::Client, proto::Role::Member, false, 3600,
                                                  std::string("carol@example.com")};
    CO_ASSERT_TRUE(co_await mesh::create_join_key(n.alice.client, n.net, options));
    auto kept = n.kept();
    CO_ASSERT_TRUE(kept && kept->document.invites.size() == 1);
    const std::uint64_t before = n.s.newest_stored();

    // Neither refusal may store a version. The second address has a leading blank and capitals, so
    // it must be normalized before it is compared with the caller's own.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"erin@example.com", "person erin@example.com not found"},
        {" Alice@Example.com", "you cannot remove yourself; ask another admin"},
    };
    for (const auto& [email, text] : refused)
      EXPECT_EQ(text_of(co_await mesh::remove_person(n.alice.client, n.net, email, "X")), text) << email;
    EXPECT_EQ(n.s.newest_stored(), before);

    EXPECT_EQ(text_of(co_await mesh::remove_person(n.alice.client, n.net, "dave@example.com", "Dave")), "Dave removed");
    EXPECT_EQ(text_of(co_await mesh::remove_person(n.alice.client, n.net, "CAROL@example.com ", "Carol")),
              "Carol removed with carol-laptop and carol-phone");
    // Each removal is one version: Dave's gives before + 1, and Carol's, with both devices and her
    // invitation, before + 2.
    EXPECT_EQ(n.s.newest_stored(), before + 2);
    kept = n.kept();
    EXPECT_EQ(rules::find_member(kept->document, n.carol_laptop.id()), nullptr);
    EXPECT_EQ(rules::find_member(kept->document, n.carol_phone.id()), nullptr);
    EXPECT_TRUE(kept->document.invites.empty());
    CO_ASSERT_TRUE(kept->directory.has_value());
    for (const auto& e : kept->directory->people) {
      EXPECT_NE(e.email, "carol@example.com");
      EXPECT_NE(e.email, "dave@example.com");
    }
    // Document and directory each list the people; a removal that touched only one of them would
    // make the counts differ.
    EXPECT_EQ(kept->document.people.size(), kept->directory->people.size());
    co_await n.s.stop();
  });
}

TEST(AdminActions, InvitingAPersonGivesATicketUnderTheNewRules) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    co_await n.turn_on();
    const std::uint64_t before = n.s.newest_stored();
    struct Refused {
      std::string email;
      proto::Role role;
      std::uint64_t secs;
      std::string text;
    };
    // Seven days are 7 * 86,400 = 604,800 seconds, so 604,801 is the first value over the limit;
    // zero is refused with the same text. Bob's address comes back trimmed and in lower case.
    const std::vector<Refused> refused = {
        {"erin@example.com", proto::Role::Admin, 604'801, "invites and keys that make admins last at most 7 days"},
        {"erin@example.com", proto::Role::Admin, 0, "invites and keys that make admins last at most 7 days"},
        {" Bob@example.com", proto::Role::Member, 3600, "bob@example.com is already in this network"},
    };
    // With false as the last argument, somebody already in the network is refused; the later call
    // for Bob passes true and succeeds.
    for (const auto& r : refused)
      EXPECT_EQ(text_of(co_await mesh::invite_person(n.alice.client, n.net, r.email, "Erin", r.role, r.secs, false)),
                r.text)
          << r.email << " " << r.secs;
    EXPECT_EQ(n.s.newest_stored(), before);

    auto text = co_await mesh::invite_person(n.alice.client, n.net, "erin@example.com", " Erin ", proto::Role::Admin,
                                             604'800, false);
    if (!text) ADD_FAILURE() << text.error().text();
    CO_ASSERT_TRUE(text);
    EXPECT_EQ(n.s.newest_stored(), before + 1);
    auto ticket = must(mesh::decode_join_ticket(*text));
    auto kept = n.kept();
    CO_ASSERT_TRUE(ticket.trust.has_value());
    // The ticket must name the version that the invitation itself created, not the one it was
    // built on.
    EXPECT_EQ(ticket.trust->number, kept->newest_number());
    EXPECT_EQ(ticket.control, n.s.control_id());
    CO_ASSERT_TRUE(kept->document.invites.size() == 1);
    const auto& invite = kept->document.invites[0];
    EXPECT_EQ(invite.role, proto::Role::Admin);
    EXPECT_FALSE(invite.reusable);
    // The lifetime is given in seconds and kept in milliseconds: 604,800 * 1,000 = 604,800,000.
    EXPECT_EQ(invite.until_ms, invite.made_ms + 604'800'000);
    EXPECT_EQ(invite.key, crypto::SecretKey::from_seed(ticket.trust->secret).public_key());
    const auto info = rules::invite_key_info(must(rules::begin_draft(*kept, n.alice.id(), invite.made_ms)), invite);
    EXPECT_EQ(info.user, std::optional<std::string>("erin@example.com"));
    EXPECT_EQ(info.role, proto::Role::Admin);

    // Bob is here already: his invitation is a join key of his own.
    auto bob = co_await mesh::invite_person(n.alice.client, n.net, "bob@example.com", "Bob", proto::Role::Member, 3600,
                                            true);
    if (!bob) ADD_FAILURE() << bob.error().text();
    CO_ASSERT_TRUE(bob);
    kept = n.kept();
    CO_ASSERT_TRUE(kept->document.invites.size() == 2);
    // A new invitation goes to the end of the list, so Erin's stays at index 0 and Bob's is at 1.
    const auto bob_info = rules::invite_key_info(must(rules::begin_draft(*kept, n.alice.id(), rules::unix_now_ms())),
                                                 kept->document.invites[1]);
    EXPECT_EQ(bob_info.user, std::optional<std::string>("bob@example.com"));
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::signed_rules
