// The people, activity and connection map questions: against a real control
// server whose network an admin's app signs (people from the rules for the
// signer, from the control plane for everyone else), and against control
// planes played by the test for the answers a real one does not give.

#include <gtest/gtest.h>

#include "control/services/map_service.hpp"
#include "control/world/world.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/tests/played_control.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::must;
using quorvel::testing::propose_request;
using quorvel::testing::run;
using quorvel::testing::World;
using quorvel::testing::WorldDevice;
using testing::client_of;

// Keeps the order and any repeats of `users`, so comparing the result with a list checks the
// sorting as well.
std::vector<std::string> emails(const std::vector<proto::User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.email);
  return out;
}

// The result points into `users`: it is valid only while that vector lives unchanged, and null
// when nobody has the address.
const proto::User* find_user(const std::vector<proto::User>& users, std::string_view email) {
  for (const auto& u : users)
    if (u.email == email) return &u;
  return nullptr;
}

// Expects 64 hex digits, two for each of the 32 bytes of the id.
proto::Bytes32 network_id(const std::string& network) {
  proto::Bytes32 id{};
  auto bytes = must(crypto::from_hex(network));
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// What `device` keeps of the signed rules, for a failure's message.
std::string held_rules(const World& s, const WorldDevice& device) {
  // Null is tested first, because `directory` can be read only when some rules are kept.
  const auto kept = s.kept(device);
  std::string text = !kept              ? "no signed rules kept"
                     : !kept->directory ? "signed rules without the list of people"
                                        : "signed rules with the list of people";
  auto keeper = s.keeper(device);
  // `sync_error` is part of the keeper's guarded state, so the lock is taken before it is looked
  // at and held until the text has been copied.
  std::lock_guard lock(keeper->state_mutex);
  if (keeper->state.sync_error) text += "; the last catch-up failed: " + *keeper->state.sync_error;
  return text;
}

// Alice and Bob are the network's admins.
void admins(World& s) {
  s.add_person("alice@example.com", proto::Role::Admin, "Alice");
  s.add_person("bob@example.com", proto::Role::Admin, "Bob");
}

// One question is asked from four positions: by an admin before anything is signed, by the same
// admin as signer, by an admin whose app signs nothing, and by a member. Carol's device count
// shows which source gave the answer.
TEST(PeopleRequests, TheSignerReadsThePeopleFromItsRulesOthersAskTheControlPlane) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    admins(s);
    s.add_person("carol@example.com", proto::Role::Member, "Someone");
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    (void)co_await s.join_app("carol@example.com", "carol-laptop");
    WorldDevice carol_phone = co_await s.join_app("carol@example.com", "carol-phone");
    const proto::Bytes32 net = network_id(s.network);

    auto unsigned_list = co_await list_users(alice.client, net);
    if (!unsigned_list) ADD_FAILURE() << unsigned_list.error().text();
    CO_ASSERT_TRUE(unsigned_list);
    EXPECT_EQ(emails(*unsigned_list).size(), 3u) << "the control plane's list";

    // The order fixes the counts. Carol's laptop and phone joined before this signature and her
    // tablet is enrolled after it, so the rules know two devices and the control plane three.
    // Enrolling the tablet earlier would take away the difference the test relies on.
    co_await s.sign(alice);
    // A device the control plane counts but the rules do not hold yet.
    (void)s.enrol_app("carol@example.com", "carol-tablet");

    auto from_rules = co_await list_users(alice.client, net);
    if (!from_rules) ADD_FAILURE() << from_rules.error().text();
    CO_ASSERT_TRUE(from_rules);
    // The list built from the rules is compared in full, order included, while the control plane's
    // lists are checked only for their size.
    EXPECT_EQ(emails(*from_rules),
              (std::vector<std::string>{"alice@example.com", "bob@example.com", "carol@example.com"}));
    const proto::User* carol = find_user(*from_rules, "carol@example.com");
    CO_ASSERT_TRUE(carol);
    // Counted by the control plane instead, the tablet is a third device:
    // the message says what the signer held.
    EXPECT_EQ(carol->devices, 2u) << held_rules(s, alice);
    EXPECT_EQ(carol->role, proto::Role::Member);
    EXPECT_EQ(find_user(*from_rules, "alice@example.com")->role, proto::Role::Admin);

    // Bob's app came after the version was signed, so it signs nothing yet:
    // it asks the control plane, which counts the tablet too.
    WorldDevice bob = s.enrol_app("bob@example.com", "bob-laptop");
    auto asked = co_await list_users(bob.client, net);
    if (!asked) ADD_FAILURE() << asked.error().text();
    CO_ASSERT_TRUE(asked);
    EXPECT_EQ(emails(*asked).size(), 3u);
    const proto::User* counted = find_user(*asked, "carol@example.com");
    CO_ASSERT_TRUE(counted);
    EXPECT_EQ(counted->devices, 3u);
    auto member = co_await list_users(carol_phone.client, net);
    CO_ASSERT_FALSE(member);
    EXPECT_EQ(member.error().text(), "only admin devices can do this") << "a member's device asks too";
    co_await s.stop();
  });
}

// `users_of_draft` joins two halves of a draft by a person's number: the directory supplies
// address, name and creation time, the document supplies the role and the devices to count.
TEST(PeopleRequests, ADraftsPeopleAreTheListedOnesInAddressOrder) {
  rules::Draft draft;
  // Name and time are derived from the number, so a wrong join is visible: person 2 must come out
  // as "n2" with 1002, and no other entry has these values.
  auto entry = [](std::uint32_t number, std::string email) {
    return rules::Entry{number, std::move(email), "n" + std::to_string(number), 1000 + number};
  };
  // Deliberately out of address order, and with person 3, whom the document below does not list.
  draft.directory.people = {entry(1, "zoe@example.com"), entry(2, "ann@example.com"), entry(3, "gone@example.com"),
                            entry(4, "ann@example.co"), entry(5, "\xc3\xa9mile@example.com")};
  draft.document.people = {{1, proto::Role::Admin}, {2, proto::Role::Member}, {4, proto::Role::Member},
                           {5, proto::Role::Member}};
  auto member = [](std::uint8_t id, std::optional<std::uint32_t> owner) {
    rules::Member m;
    m.id.fill(id);
    m.owner = owner;
    return m;
  };
  // Devices 2 and 3 are owned by person 2, which gives ann her two. Device 4 has no owner and
  // device 5 belongs to the unlisted person 3, so neither may add to a count or bring a person
  // into the list.
  draft.document.devices = {member(1, 1), member(2, 2), member(3, 2), member(4, std::nullopt), member(5, 3)};
  const auto users = users_of_draft(draft);
  EXPECT_EQ(emails(users), (std::vector<std::string>{"ann@example.co", "ann@example.com", "zoe@example.com",
                                                      "\xc3\xa9mile@example.com"}))
      << "bytewise, the shorter first; a person the document does not list is left out";
  const proto::User* ann = find_user(users, "ann@example.com");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->devices, 2u);
  EXPECT_EQ(ann->name, "n2");
  EXPECT_EQ(ann->created_ms, 1002u);
  EXPECT_EQ(find_user(users, "zoe@example.com")->role, proto::Role::Admin);
}

TEST(ActivityRequests, TheConnectionMapAndTheAuditOfARealServer) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    admins(s);
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    auto map = co_await connection_map(alice.client);
    if (!map) ADD_FAILURE() << map.error().text();
    CO_ASSERT_TRUE(map);
    EXPECT_GT(map->now_ms, 0u) << "the control plane's own map, not a refusal";
    const proto::control_request::QueryAudit everything;
    auto page = co_await query_audit(alice.client, everything);
    // Only success is required here; the records themselves are compared in the paging test below.
    CO_ASSERT_TRUE(page);
    co_await s.stop();
  });
}

// Questions asked one after another on one connection get the answers that
// questions on connections of their own get; a refusal keeps its kind.
TEST(ActivityRequests, AuditPagesOnOneConnectionAreTheAnswersOfSeparateQuestions) {
  run([](auto ex) -> Task<void> {
    World s(ex);
    admins(s);
    s.add_person("carol@example.com", proto::Role::Member, "Carol");
    WorldDevice alice = co_await s.join_app("alice@example.com", "alice-laptop");
    WorldDevice carol = co_await s.join_app("carol@example.com", "carol-laptop");
    proto::control_request::QueryAudit everything;
    // The one-record walk below copies this query, so both read the records in the same direction
    // and their ids can be compared as sequences.
    everything.oldest_first = true;
    auto whole = co_await query_audit(alice.client, everything);
    CO_ASSERT_TRUE(whole);
    // With a single record the walk would end without following `next`, and the paging would go
    // untested.
    CO_ASSERT_TRUE(whole->entries.size() >= 2);
    {
      // One record a question, oldest first, each on a stream of its own.
      auto pages = audit_pages_on_one_connection(alice.client);
      std::vector<std::uint64_t> walked;
      proto::control_request::QueryAudit one = everything;
      one.limit = 1;
      // Starts the walk before the first record; each later question continues from the `next` of
      // the page before it.
      one.after_id = 0;
      // The bound allows one question more than there are records: with 3 records, at most 4. A
      // `next` that never ends therefore stops the loop and shows up as surplus ids in `walked`,
      // instead of hanging the test.
      for (std::size_t asked = 0; asked <= whole->entries.size(); ++asked) {
        auto page = co_await pages(one);
        if (!page) ADD_FAILURE() << page.error().text();
        CO_ASSERT_TRUE(page);
        for (const auto& e : page->entries) walked.push_back(e.id);
        if (!page->next) break;
        one.after_id = *page->next;
      }
      // The walk must give each id of the whole answer once and in the same order; a skipped or
      // repeated record makes the two lists differ.
      std::vector<std::uint64_t> want;
      for (const auto& e : whole->entries) want.push_back(e.id);
      EXPECT_EQ(walked, want);
    }
    {
      auto pages = audit_pages_on_one_connection(carol.client);
      auto refused = co_await pages(everything);
      CO_ASSERT_FALSE(refused);
      // The same question is asked on a connection of its own, so the two refusals are compared
      // with each other and the test does not depend on their wording.
      auto alone = co_await query_audit(carol.client, everything);
      CO_ASSERT_FALSE(alone);
      EXPECT_EQ(refused.error().text(), alone.error().text());
      EXPECT_TRUE(control_refusal(refused.error()));
    }
    co_await s.stop();
  });
}

TEST(ActivityRequests, AnswersOfAnotherKindOrRefusals) {
  run([](auto ex) -> Task<void> {
    const proto::ControlAnswer users = proto::control_answer::Users{{proto::User{"a@example.com", "A"}}};
    const proto::ControlAnswer refused =
        proto::control_answer::Error{{proto::ControlErrorCode::Forbidden, "only admin devices can do this"}};
    proto::SsoSettings sso;
    sso.issuer = "https://id.example";
    const proto::ControlAnswer sso_answer = proto::control_answer::Sso{sso, "qvj-ticket"};
    // The played control plane serves one request per connection and hands out these answers
    // strictly in order, whatever is asked. The four calls below must keep this order: two for the
    // map, then reading the sso settings, then saving them.
    auto control = testing::play_control(ex, {users, refused, sso_answer, sso_answer});
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    RulesClient client = client_of(device, control.endpoint->id(), control.endpoint->local_addr());
    client.limit = std::chrono::seconds(5);

    auto wrong = co_await connection_map(client);
    CO_ASSERT_FALSE(wrong);
    // The expected text is built from the very answer that was played, so the test fixes the
    // message's form but not how an answer is printed.
    EXPECT_EQ(wrong.error().text(), "unexpected response: " + proto::diag_text(users));
    auto no = co_await connection_map(client);
    CO_ASSERT_FALSE(no);
    EXPECT_EQ(no.error().text(), "only admin devices can do this");
    EXPECT_TRUE(control_refusal(no.error())) << "the refusal keeps its kind";
    auto read = co_await sso_settings(client);
    CO_ASSERT_TRUE(read);
    EXPECT_EQ(read->settings->issuer, "https://id.example");
    const std::optional<proto::SsoSettings> wanted = sso;
    auto saved = co_await set_sso(client, wanted);
    CO_ASSERT_TRUE(saved);
    EXPECT_EQ(saved->ticket, std::optional<std::string>("qvj-ticket"));

    // The played side records a request before it writes the answer, so after the fourth answer
    // all four are here. A request it could not decode would be missing from the count, and this
    // check also has to pass before index 3 is read.
    CO_ASSERT_EQ(control.requests->size(), 4u);
    const auto* set = std::get_if<proto::control_request::SetSso>(&(*control.requests)[3].request);
    CO_ASSERT_TRUE(set && set->settings);
    EXPECT_EQ(set->settings->issuer, "https://id.example");
    co_await device->close();
    co_await control.endpoint->close();
  });
}

}  // namespace
}  // namespace quorvel::mesh
