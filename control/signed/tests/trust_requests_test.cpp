// Proposals the server refuses, post-quantum bindings, claims and the watch's
// reports, over real endpoints on loopback.

#include <gtest/gtest.h>

#include "control/world/world.hpp"
#include "control/signed/handlers.hpp"
#include "control/store/trust.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/run_as.hpp"
#include "mesh/rules/signatures.hpp"
#include "crypto/pq_key.hpp"

namespace quorvel::signed_rules {
namespace {

using namespace quorvel::testing;
namespace rules = mesh::rules;

// This is an upper limit for polling, not a delay: the loop that uses it ends as soon as the
// awaited value is in the store.
constexpr auto hang_guard = std::chrono::seconds(30);

// A network whose rules Alice's app turned on; `held` is version 1 as checked.
struct SignedNetwork {
  // Only the people are added here, because a constructor cannot await anything. The devices,
  // `first` and `held` stay empty until a test has awaited join.
  explicit SignedNetwork(boost::asio::any_io_executor ex) : s(ex) {
    s.add_person("alice@example.com", proto::Role::Admin, "Alice");
    s.add_person("bob@example.com", proto::Role::Admin, "Bob");
  }
  // The devices join; `first` is Alice's first version, not proposed yet.
  Task<void> join() {
    // All three devices join before the first version is made, so that it can list them. Later
    // edits look up "nas" by name in that version and would fail without it.
    alice = co_await s.join_app("alice@example.com", "alice-laptop");
    bob = co_await s.join_app("bob@example.com", "bob-laptop");
    nas = co_await s.join_machine("nas");
    first = s.first_version(alice);
    held = must(rules::check_first_version(
        rules::as_trust_state(rules::RulesVersions{first.headers, first.document, first.directory, first.seals})));
  }
  // Gives false both when the request fails and when the answer is anything but Done. Until this
  // has succeeded the server has no signed version, which the restore test relies on by not
  // calling it.
  Task<bool> turn_on() {
    const proto::TrustRequest request = propose_request(first);
    auto answer = co_await mesh::ask_trust(alice.client, request);
    co_return answer && std::holds_alternative<proto::trust_answer::Done>(*answer);
  }
  // The next version after `held` with `change` applied, signed by Alice.
  mesh::rules::NextVersion next(const std::function<void(rules::Draft&)>& change) {
    // Every call starts from `held` and does not move it forward. Two calls in a row therefore
    // give two rival versions with the same number, unless the test assigns `held` in between. A
    // change without effect throws, so a test cannot go on with nothing to propose.
    auto draft = must(rules::begin_draft(held, alice.id(), rules::unix_now_ms()));
    change(draft);
    auto version = must(rules::make_next_version(std::move(draft), &held, alice.endpoint->secret_key()));
    if (!version) throw std::runtime_error("a version that changes nothing");
    return std::move(*version);
  }
  // The same, signed without reading the document back first, as a careless
  // or hostile admin's program could send it.
  mesh::rules::NextVersion unchecked(const std::function<void(rules::Draft&)>& change) {
    auto draft = must(rules::begin_draft(held, alice.id(), rules::unix_now_ms()));
    change(draft);
    rules::Document& d = draft.document;
    // The post-quantum recovery key is kept only together with the ordinary one; without a
    // recovery key in the header it is cleared.
    if (d.pq) d.pq->recovery = draft.header_recovery ? draft.pq_recovery : std::nullopt;
    mesh::rules::NextVersion next;
    next.directory = rules::encode_directory(draft.directory);
    // The order from here on is fixed, because each part contains the hash of the one before: the
    // directory's hash goes into the document, and the document's hash goes into the header.
    d.directory = rules::directory_hash(next.directory);
    next.document = rules::write_rules_document(d, std::span<const std::uint8_t>(held.document_bytes));
    proto::Header header;
    header.number = draft.number;
    header.before = rules::header_hash(held.newest().header);
    header.document = rules::document_hash(next.document);
    // The list is taken from the changed document, so a change to the admins or their devices also
    // changes who may sign the version after this one.
    header.signers = rules::admin_devices(d);
    header.recovery = draft.header_recovery;
    // The time must be later than the previous version's even if the clock stood still or went
    // back. With 1000 in the held header and 1000 in the draft, the new header gets 1001.
    header.time_ms = std::max(draft.time_ms, held.newest().header.time_ms + 1);
    // The seal is made over the finished header, and only if the document yields post-quantum
    // signers. It has to come before the signing below, which moves the header away.
    if (auto signers = rules::pq_signers(d))
      next.seals.push_back(rules::make_seal(*crypto::device_pq_key(alice.endpoint->secret_key()), header, *signers));
    next.headers.push_back(rules::sign_header(alice.endpoint->secret_key(), std::move(header)));
    return next;
  }
  // Declared before the devices, so it is built first and destroyed last, after they have let go
  // of their endpoints.
  World s;
  WorldDevice alice;
  WorldDevice bob;
  WorldDevice nas;
  mesh::rules::NextVersion first;
  // The base for next and unchecked. It does not follow the server: after an accepted proposal it
  // still holds the older version until a test replaces it.
  store::Known held;
};

// A request that failed altogether is turned into an Internal refusal with the error's text, so
// that a failed comparison shows the cause. An empty result says only that the answer was not
// Refused; Behind gives an empty result as well.
std::optional<proto::ControlError> refusal_of(const Result<proto::TrustAnswer>& answer) {
  if (!answer) return proto::ControlError{proto::ControlErrorCode::Internal, answer.error().text()};
  if (const auto* r = std::get_if<proto::trust_answer::Refused>(&*answer)) return r->error;
  return std::nullopt;
}

TEST(TrustProposals, RefusedForWhatTheyWouldDo) {
  run([](auto ex) -> Task<void> {
    SignedNetwork n(ex);
    co_await n.join();
    // The CO_ form is needed because gtest's own ASSERT macros use a plain return, which a
    // coroutine may not contain. Version 1 must be stored first, as every case below proposes a
    // version 2.
    CO_ASSERT_TRUE(co_await n.turn_on());
    struct Case {
      const char* what;
      std::function<void(rules::Draft&)> change;
      std::string message;
    };
    // These changes pass the checks made while a version is built, or next would throw. Only the
    // server turns them down.
    const std::vector<Case> cases{
        {"another name", [](rules::Draft& d) { d.document.name = "elsewhere"; }, "the network has another name"},
        {"a machine reaching devices",
         [](rules::Draft& d) {
           // The rule's number is taken from the document, so the expected message stops at "rule
           // #" and is compared as a beginning only.
           const std::uint64_t id = rules::take_number(d.document);
           d.document.access.push_back({id,
                                        {proto::selector::Device{"nas"}, proto::selector::Any{},
                                         proto::Permissions{proto::Permissions::shell}}});
         },
         "machines get ports only: nas is a machine, and rule #"},
    };
    // What the rules' own checks refuse, signed by a program that skipped them.
    const std::vector<Case> unchecked{
        {"DNS settings out of their normal form", [](rules::Draft& d) { d.document.dns.allowed = {"Ads.Example"}; },
         "the DNS settings are not in their proper form"},
        {"a front at a name the machine resolves",
         [&](rules::Draft& d) {
           d.document.fronts.push_back(
               rules::Chosen{n.nas.id(), rules::Front{std::nullopt, "nas.lan:80", std::nullopt}});
         },
         "admins choose a port or an address; names that the machine resolves are for its administrator"},
        {"an account for commands on an app",
         [&](rules::Draft& d) {
           rules::RunAsPolicy policy;
           // The id belongs to a device that is in the network, but it is Alice's app and not a
           // machine.
           policy.uses.push_back(rules::RunAsUse{proto::run_as_scope::Machine{n.alice.id()}, {}, std::nullopt});
           d.document.run_as = rules::encode_run_as_part(policy);
         },
         "an account for commands is used on a machine that is not here, or is not one"},
    };
    // All versions are built from version 1 before any is sent, so each has number 2 and none
    // depends on how another was answered. The pointers stay valid because both case vectors are
    // constant and outlive this one.
    std::vector<std::pair<const Case*, mesh::rules::NextVersion>> versions;
    for (const Case& c : cases) versions.emplace_back(&c, n.next(c.change));
    for (const Case& c : unchecked) versions.emplace_back(&c, n.unchecked(c.change));
    for (const auto& [case_of, version] : versions) {
      const Case& c = *case_of;
      const proto::TrustRequest request = propose_request(version);
      auto answer = co_await mesh::ask_trust(n.alice.client, request);
      auto refusal = refusal_of(answer);
      EXPECT_TRUE(refusal) << c.what;
      if (!refusal) continue;
      EXPECT_EQ(refusal->code, proto::ControlErrorCode::Invalid) << c.what;
      EXPECT_TRUE(refusal->message.starts_with(c.message)) << c.what << ": " << refusal->message;
    }
    // Still version 1: none of the refused proposals left anything in the store.
    EXPECT_EQ(n.s.newest_stored(), 1u);

    // A run that does not join what is stored, and one that goes two numbers ahead.
    auto v2 = n.next([](rules::Draft& d) { must(rules::draft_set_tags(d, "nas", std::vector<std::string>{"x"}, {})); });
    proto::RulesVersions gap{v2.headers, v2.document, v2.directory, v2.seals};
    // After the stored version 1 only number 2 would join on. Number 3 leaves a gap, and the
    // answer names the newest stored number instead of refusing. The header was signed with number
    // 2, yet the gap is what gets answered.
    gap.headers.front().header.number = 3;
    const proto::TrustRequest ahead = proto::trust_request::Propose{gap};
    auto behind = must(co_await mesh::ask_trust(n.alice.client, ahead));
    CO_ASSERT_TRUE(std::holds_alternative<proto::trust_answer::Behind>(behind));
    EXPECT_EQ(std::get<proto::trust_answer::Behind>(behind).number, 1u);

    // A member's device (without the people list) shows newer versions: they
    // are remembered as lost, and an admin's device that skips them is refused.
    const proto::TrustRequest good = propose_request(v2);
    // The headers, document and seals are Alice's own; only the directory is left empty. The
    // refusal is thus about the missing people and not about the signatures.
    proto::RulesVersions shown{v2.headers, v2.document, {}, v2.seals};
    const proto::TrustRequest without_people = proto::trust_request::Propose{shown};
    auto missing = refusal_of(co_await mesh::ask_trust(n.nas.client, without_people));
    CO_ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message, "the list of people is missing, which only admins' devices have");
    // The same version with its directory is accepted from Alice, so the earlier refusal did not
    // use up number 2.
    auto stored = must(co_await mesh::ask_trust(n.alice.client, good));
    EXPECT_TRUE(std::holds_alternative<proto::trust_answer::Done>(stored));
    co_await n.s.stop();
  });
}

TEST(TrustBindings, OnlyADevicesOwnKeyWithBothSignatures) {
  run([](auto ex) -> Task<void> {
    SignedNetwork n(ex);
    co_await n.join();
    // This device never joins the network; only its key is used. Its binding is sound in itself,
    // so it can be refused only because it is not the sender's.
    WorldDevice stranger_key = n.s.device();
    CO_ASSERT_TRUE(co_await n.turn_on());
    struct Case {
      const char* what;
      proto::Binding binding;
      std::optional<std::string> refusal;
    };
    proto::Binding wrong_pq = mesh::own_binding(n.nas.endpoint->secret_key());
    // Flips one bit of the post-quantum signature and leaves the other signature whole. One good
    // signature out of two must not be enough.
    wrong_pq.pq.back() ^= 1;
    const std::vector<Case> cases{
        {"another device's key", mesh::own_binding(stranger_key.endpoint->secret_key()),
         "a device can only say which post-quantum key is its own"},
        {"a broken ML-DSA-65 signature", wrong_pq, "the two signatures of this post-quantum key do not fit together"},
        {"its own", mesh::own_binding(n.nas.endpoint->secret_key()), std::nullopt},
        {"its own again", mesh::own_binding(n.nas.endpoint->secret_key()), std::nullopt},
    };
    for (const Case& c : cases) {
      const proto::TrustRequest request = proto::trust_request::Bind{c.binding};
      auto answer = co_await mesh::ask_trust(n.nas.client, request);
      auto refusal = refusal_of(answer);
      // Compares whether there was a refusal in both directions, so an unexpected success fails as
      // well as an unexpected refusal. The message is compared only when both sides have one.
      EXPECT_EQ(refusal.has_value(), c.refusal.has_value()) << c.what;
      if (refusal && c.refusal) {
        EXPECT_EQ(refusal->message, *c.refusal) << c.what;
      }
    }
    {
      // The block ends the lock on the store before the co_await below. Held across it, the lock
      // could stall handlers that need the store while the server shuts down.
      auto locked = n.s.server().lock_store();
      auto bindings = must(store::store_bindings(locked, n.s.network));
      // Two bindings were refused and the device's own was accepted twice, which must still leave
      // a single row.
      EXPECT_EQ(bindings.size(), 1u);
      if (!bindings.empty()) {
        EXPECT_EQ(bindings.front().device, n.nas.id());
      }
    }
    co_await n.s.stop();
  });
}

TEST(TrustClaims, OwnTicketsOnlyAndAsEnrolled) {
  run([](auto ex) -> Task<void> {
    SignedNetwork n(ex);
    co_await n.join();
    WorldDevice& bob = n.bob;
    CO_ASSERT_TRUE(co_await n.turn_on());
    proto::Claim for_another;
    for_another.device = bob.id();
    for_another.place = proto::Place::App;
    // The ticket proof is left empty, because both claims are to be refused for who shows them or
    // for the place they name, before a proof could matter.
    for_another.proof = proto::claim_proof::Ticket{};
    proto::Claim as_app = for_another;
    as_app.device = n.nas.id();
    struct Case {
      const char* what;
      WorldDevice* from;
      proto::TrustRequest request;
      std::string message;
    };
    // Bob's app is already enrolled, so there is nothing waiting to refuse. The last request can
    // carry an empty signature, since version 1 names no recovery key to check it against.
    std::vector<Case> cases{
        {"a ticket for another device", &n.alice, proto::trust_request::Present{for_another},
         "a device can only show its own ticket"},
        {"a machine claiming an app's place", &n.nas, proto::trust_request::Present{as_app},
         "this device is enrolled as something else"},
        {"refusing a device that does not wait", &n.alice, proto::trust_request::Refuse{bob.id()},
         "this device does not wait any more"},
        {"recovering without a recovery code", &n.alice, proto::trust_request::Recover{std::nullopt, {}},
         "this network has no recovery code"},
    };
    for (const Case& c : cases) {
      auto refusal = refusal_of(co_await mesh::ask_trust(c.from->client, c.request));
      EXPECT_TRUE(refusal) << c.what;
      if (refusal) {
        EXPECT_EQ(refusal->message, c.message) << c.what;
      }
    }
    co_await n.s.stop();
  });
}

TEST(TrustRecover, AnAdminProvesTheCodeAndWrongGuessesRunOutOfTokens) {
  run([](auto ex) -> Task<void> {
    SignedNetwork n(ex);
    co_await n.join();
    CO_ASSERT_TRUE(co_await n.turn_on());
    const auto code = must(rules::recovery_key_from_code("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345-6789"));
    // Only the public half goes into the rules. Whoever knows the code can derive the secret half
    // again and sign with it.
    auto with_code = n.next([&](rules::Draft& d) { d.header_recovery = code.public_key(); });
    const proto::TrustRequest propose = propose_request(with_code);
    CO_ASSERT_TRUE(
        std::holds_alternative<proto::trust_answer::Done>(must(co_await mesh::ask_trust(n.alice.client, propose))));

    // The signed message is made from the device's id, so every device needs a signature of its
    // own, even with the same code.
    auto proof = [&](const WorldDevice& d, const crypto::SecretKey& key) -> proto::TrustRequest {
      const auto sig = key.sign(recovery_message(d.id()));
      return proto::trust_request::Recover{std::nullopt, proto::ByteString(sig.begin(), sig.end())};
    };
    // The signature is made with the right code. The machine is refused all the same, because no
    // admin is signed in on it.
    const proto::TrustRequest from_machine = proof(n.nas, code);
    auto machine = refusal_of(co_await mesh::ask_trust(n.nas.client, from_machine));
    CO_ASSERT_TRUE(machine);
    EXPECT_EQ(machine->message, "sign in on this device as somebody who is an admin of the network first");

    const proto::TrustRequest right = proof(n.alice, code);
    auto proved = must(co_await mesh::ask_trust(n.alice.client, right));
    // The pointer looks into `proved`, which must therefore stay alive. A right proof is answered
    // with a state that lists the device as waiting.
    const auto* state = std::get_if<proto::trust_answer::State>(&proved);
    CO_ASSERT_TRUE(state != nullptr);
    CO_ASSERT_TRUE(state->state.waiting.size() == 1);
    EXPECT_EQ(state->state.waiting.front().id, n.alice.id());
    EXPECT_EQ(state->state.waiting.front().place, proto::Place::App);
    EXPECT_FALSE(state->state.waiting.front().again);

    // Bob guesses wrong: each guess costs a token of the joins limit, and
    // once they are gone the signature is not even looked at.
    const proto::TrustRequest wrong = proof(n.bob, crypto::SecretKey::generate());
    std::vector<proto::ControlErrorCode> codes;
    // Ten guesses are answered with WrongCode and the eleventh with Busy. Bob gets all ten
    // although two other devices have already tried. The loop has to run faster than tokens come
    // back, or the last guess would be judged as well.
    for (int i = 0; i < 11; ++i) {
      auto r = refusal_of(co_await mesh::ask_trust(n.bob.client, wrong));
      CO_ASSERT_TRUE(r);
      codes.push_back(r->code);
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), proto::ControlErrorCode::WrongCode), 10);
    EXPECT_EQ(codes.back(), proto::ControlErrorCode::Busy);
    co_await n.s.stop();
  });
}

TEST(TrustRestore, TakesAWholeChainOnlyWhileItHasNone) {
  run([](auto ex) -> Task<void> {
    SignedNetwork n(ex);
    co_await n.join();
    // Five versions that the server never saw, as a device kept them.
    proto::RulesVersions chain{n.first.headers, {}, {}, n.first.seals};
    for (int i = 0; i < 4; ++i) {
      // The tag differs in each round, t0 to t3, because a version that changes nothing makes next
      // throw.
      const std::vector<std::string> tag{"t" + std::to_string(i)};
      auto v = n.next([&](rules::Draft& d) { must(rules::draft_set_tags(d, "nas", tag, {})); });
      // `held` has to move forward before the next round. Otherwise all four versions would get
      // number 2 and would not form a chain.
      n.held = must(rules::check_rules_chain(
          n.held, rules::as_trust_state(rules::RulesVersions{v.headers, v.document, v.directory, v.seals}),
          rules::unix_now_ms()));
      // Headers and seals pile up while document and directory are replaced, so the chain ends
      // with five headers and the contents of version 5.
      chain.headers.push_back(v.headers.front());
      chain.seals.insert(chain.seals.end(), v.seals.begin(), v.seals.end());
      chain.document = v.document;
      chain.directory = v.directory;
    }
    const proto::TrustRequest from_machine = proto::trust_request::Restore{chain};
    auto refused = refusal_of(co_await mesh::ask_trust(n.nas.client, from_machine));
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "only admin devices can do this");
    // Sends the very request that the machine was refused, so the difference lies in who asks and
    // not in the chain.
    auto restored = must(co_await mesh::ask_trust(n.alice.client, from_machine));
    EXPECT_TRUE(std::holds_alternative<proto::trust_answer::Done>(restored));
    EXPECT_EQ(n.s.newest_stored(), 5u);
    // Now that version 5 is stored, the same chain is not taken again; the answer gives the stored
    // number instead.
    auto again = must(co_await mesh::ask_trust(n.alice.client, from_machine));
    CO_ASSERT_TRUE(std::holds_alternative<proto::trust_answer::Behind>(again));
    EXPECT_EQ(std::get<proto::trust_answer::Behind>(again).number, 5u);
    co_await n.s.stop();
  });
}

TEST(TrustWatch, ReportsAreCappedAndARemovedDeviceIsTold) {
  run([](auto ex) -> Task<void> {
    SignedNetwork n(ex);
    co_await n.join();
    CO_ASSERT_TRUE(co_await n.turn_on());
    // A number above the newest: Behind once.
    auto ahead = must(co_await mesh::RulesWatch::open(n.nas.client, 9));
    auto first_answer = must(co_await ahead.next());
    CO_ASSERT_TRUE(std::holds_alternative<proto::trust_answer::Behind>(first_answer));
    EXPECT_EQ(std::get<proto::trust_answer::Behind>(first_answer).number, 1u);
    ahead.close();

    auto watch = must(co_await mesh::RulesWatch::open(n.nas.client, std::nullopt));
    // This first state has to be read here. Otherwise the call to next after the removal would
    // return it instead of the refusal.
    CO_ASSERT_TRUE(std::holds_alternative<proto::trust_answer::State>(must(co_await watch.next())));
    // The device reports version 99, but only 1 exists. The store must end up with 1, so a device
    // cannot appear to have checked rules that were never made.
    must(co_await watch.report(99));
    std::uint64_t checked = 0;
    const auto until = std::chrono::steady_clock::now() + hang_guard;
    // The test does not wait for an answer to the report, so it looks into the store every 20 ms.
    // The lock is taken after the sleep and dropped at the end of each round, which lets the
    // server write the number in between. If time runs out, `checked` stays 0 and the test fails.
    while (checked == 0 && std::chrono::steady_clock::now() < until) {
      co_await n.s.server().clock().sleep_until(n.s.server().clock().steady_now() + std::chrono::milliseconds(20));
      auto locked = n.s.server().lock_store();
      for (const auto& [id, number] : must(store::store_checked_devices(locked, n.s.network)))
        if (id == n.nas.id()) checked = number;
    }
    EXPECT_EQ(checked, 1u);

    {
      // The row is deleted directly in the database, which wakes nobody, so the change has to be
      // announced by hand. The lock is released first, since the woken watch needs the store to
      // see that the device is gone.
      auto locked = n.s.server().lock_store();
      must(Result<std::int64_t>(locked.db().execute("DELETE FROM devices WHERE id = ?1", n.nas.id())));
    }
    server::announce_change(n.s.server(), n.s.network);
    auto last = must(co_await watch.next());
    const auto* refused = std::get_if<proto::trust_answer::Refused>(&last);
    CO_ASSERT_TRUE(refused != nullptr);
    EXPECT_EQ(refused->error.code, proto::ControlErrorCode::NotEnrolled);
    // The refusal is the watch's last message; after it the stream has ended and next gives an
    // error.
    EXPECT_FALSE(co_await watch.next());
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::signed_rules
