// Join keys on the three roads, against a real control server: the control
// server's key without signed rules, an admin's open invitation in the
// rules, and a member's key whose ticket carries a pass that lets a new
// device in.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "mesh/control/admin_view.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/signed_edit.hpp"
#include "control/server/dispatcher.hpp"
#include "control/world/world.hpp"
#include "p2p/tests/stand_in.hpp"
#include "proto/frame.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/questions.hpp"
#include "mesh/rules/signatures.hpp"
#include "proto/diag.hpp"

namespace quorvel::mesh {
namespace {

using namespace quorvel::testing;
using proto::DeviceKind;
using proto::Role;

// Makes join keys from the devices of an office in a World and compares the returned tickets with
// what the control server stores and what the signed rules record. The road a key takes depends on
// n.sign: before it the control server makes the key, after it an admin's key becomes an
// invitation in the rules and a member's key gets a pass. Where the third road needs a control
// plane that still makes keys, MemberKeys takes over the control protocol, and the test sets its
// key life through a shared atomic. made_text folds success and refusal into one string, so that a
// table can expect either.
std::string made_text(const Result<MadeKey>& r) {
  return outcome(r, [](const MadeKey&) { return std::string("made"); });
}

// quorvel/control/4 of a control plane that makes join keys for members'
// devices of a network with signed rules (the control server here makes
// none while the rules are signed): CreateJoinKey gets a key that lapses
// after `key_life_ms` (never when 0); every other request goes to the
// control server.
class MemberKeys final : public p2p::ProtocolHandler {
 public:
  MemberKeys(server::ControlServer server, proto::EndpointId control,
             std::shared_ptr<std::atomic<std::uint64_t>> key_life_ms)
      : server_(std::move(server)), control_(control), key_life_ms_(std::move(key_life_ms)) {}

  // Serves one request for each call. A stream that does not open, a frame that cannot be read or
  // a body that does not decode ends the call without an answer.
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto accepting = conn->accept_bi_stream();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return;
    auto reading = proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    auto body = co_await std::move(reading);
    if (!body) co_return;
    auto request = proto::decode_control_request(*body);
    if (!request) co_return;
    proto::ControlAnswer answer;
    if (std::holds_alternative<proto::control_request::CreateJoinKey>(request->request)) {
      proto::control_answer::JoinKey made;
      // Keys are numbered from 1, so the first is qvk-member-1. The text exists only in the
      // answer: server_ is not told of the key.
      made.key = "qvk-member-" + std::to_string(++made_);
      // A life of 0 leaves expires_ms unset, which stands for a key without an end. A life of
      // 600'000 ends ten minutes after the server's present time.
      if (const std::uint64_t life = key_life_ms_->load(); life != 0) made.expires_ms = server_.now_ms() + life;
      made.ticket.control = control_;
      // The ticket leaves here without a trust part, so the trust and the pass that the test finds
      // in it were added on the asking device's side.
      made.ticket.key = made.key;
      answer = std::move(made);
    } else {
      // The caller's ID goes along, so the server judges the request as coming from the real
      // device. An error is turned into an Error answer, so the device reads a refusal and not a
      // closed stream.
      auto answered = server::handle_control_request(server_, conn->remote_id(), request->request);
      answer = answered ? std::move(*answered) : proto::ControlAnswer(proto::control_answer::Error{answered.error()});
    }
    const auto bytes = proto::encode_control_answer(answer);
    co_await p2p::testing::answer_and_linger(*conn, *stream->send, bytes);
  }

 private:
  server::ControlServer server_;
  proto::EndpointId control_;
  // Shared with the test, which stores a new value between requests. It is loaded anew for each
  // CreateJoinKey.
  std::shared_ptr<std::atomic<std::uint64_t>> key_life_ms_;
  std::atomic<int> made_{0};
};

// A world whose quorvel/control/4 is MemberKeys.
WorldOptions member_keys(std::shared_ptr<std::atomic<std::uint64_t>> key_life_ms) {
  WorldOptions options;
  // The World does not exist yet when the options are made, so the handler is built from it later.
  // Capturing the pointer by value keeps the setting alive until then.
  options.handlers.emplace_back(std::string(server::control_protocol), [key_life_ms](World& w) {
    return std::make_shared<MemberKeys>(w.server(), w.control_id(), key_life_ms);
  });
  return options;
}

TEST(JoinKeys, WithoutSignedRulesTheControlServerMakesAndListsThem) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    // The last three values are reusable, the life in seconds and the person: a single-use machine
    // key that lasts an hour and belongs to nobody.
    const JoinKeyOptions options{DeviceKind::Agent, Role::Member, false, 3600, std::nullopt};
    auto made = co_await create_join_key(o.alice.client, n.net, options);
    CO_ASSERT_TRUE(made);
    const auto stored = n.stored_keys();
    CO_ASSERT_EQ(stored.size(), 1u);
    // With no signed rules there is nothing for the ticket to vouch for, so its trust part stays
    // empty.
    EXPECT_FALSE(made->ticket.trust.has_value());
    EXPECT_EQ(made->ticket.control, n.control_id());
    EXPECT_EQ(made->expires_ms, stored[0].expires_ms);

    auto listed = co_await list_keys(o.alice.client, n.net);
    CO_ASSERT_TRUE(listed);
    CO_ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, stored[0].id);

    // The control server's own limits, passed through unchanged.
    auto refused = co_await create_join_key(o.carol.client, n.net, options);
    CO_ASSERT_FALSE(refused);
    // control_refusal finds something only in an error that the control server itself sent, so
    // this tells its refusal from one made on the device.
    EXPECT_NE(control_refusal(refused.error()), nullptr);
    EXPECT_EQ(refused.error().text(), "you can only create single-use keys for your own devices");

    auto revoked = co_await revoke_join_key(o.alice.client, n.net, stored[0].id);
    CO_ASSERT_TRUE(revoked);
    EXPECT_TRUE(n.stored_keys().empty());
    co_await n.stop();
  });
}

TEST(JoinKeys, AnAdminsDeviceRecordsInvitationsInTheRules) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    co_await n.sign(o.alice);
    // Taken before the table runs: the three accepted cases must add one version each and the
    // refused ones none, which gives first + 3.
    const std::uint64_t first = n.newest_stored();
    // The keys the office's devices joined with, spent.
    const auto keys_before = n.stored_keys();
    struct Case {
      JoinKeyOptions options;
      std::string outcome;
    };
    const std::optional<std::string> carol = std::string("carol@example.com");
    // Seven days are 604'800 seconds, so an admin key of 604'801 is refused and one of 604'800 is
    // made. A life of 0 means no end, which is over the limit for an admin key too.
    const std::vector<Case> cases = {
        {{DeviceKind::Client, Role::Admin, false, 604'801, std::nullopt},
         "invites and keys that make admins last at most 7 days"},
        {{DeviceKind::Client, Role::Admin, false, 0, std::nullopt},
         "invites and keys that make admins last at most 7 days"},
        {{DeviceKind::Client, Role::Admin, true, 3600, std::nullopt}, "keys that make admins cannot be reusable"},
        {{DeviceKind::Agent, Role::Member, false, 3600, carol},
         "machines do not belong to people; leave out the person"},
        {{DeviceKind::Client, Role::Member, false, 3600, std::string("erin@example.com")},
         "person erin@example.com not found (add them on the People page)"},
        {{DeviceKind::Client, Role::Admin, false, 604'800, std::nullopt}, "made"},
        // Carol is a member: her admin key makes no admin, so it may last and be reused.
        {{DeviceKind::Client, Role::Admin, true, 0, carol}, "made"},
        {{DeviceKind::Agent, Role::Member, false, 0, std::nullopt}, "made"},
    };
    std::vector<MadeKey> made;
    for (const auto& c : cases) {
      auto r = co_await create_join_key(o.alice.client, n.net, c.options);
      EXPECT_EQ(made_text(r), c.outcome) << c.options.ttl_secs;
      // Keeps the table's order: made[0] is the admin key at the limit, made[1] Carol's reusable
      // key, made[2] the machine key without an end.
      if (r) made.push_back(std::move(*r));
    }
    CO_ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(n.newest_stored(), first + 3);
    EXPECT_EQ(n.stored_keys(), keys_before);  // no CreateJoinKey reached the control server

    auto kept = n.kept(o.alice);
    CO_ASSERT_TRUE(kept && kept->document.invites.size() == 3);
    const auto& invites = kept->document.invites;
    EXPECT_EQ(made[0].expires_ms, invites[0].until_ms);
    EXPECT_EQ(made[0].expires_ms, invites[0].made_ms + 604'800'000);
    EXPECT_FALSE(made[1].expires_ms.has_value());
    EXPECT_FALSE(made[2].expires_ms.has_value());
    CO_ASSERT_TRUE(made[2].ticket.trust.has_value());
    // Only the key made last can be compared with the newest number, since a later version
    // followed each of the others.
    EXPECT_EQ(made[2].ticket.trust->number, kept->newest_number());
    // The ticket carries the seed and the rules hold only the public key derived from it, so
    // reading the rules does not give the invitation's secret away.
    EXPECT_EQ(invites[2].key, crypto::SecretKey::from_seed(made[2].ticket.trust->secret).public_key());

    auto listed = co_await list_keys(o.alice.client, n.net);
    CO_ASSERT_TRUE(listed);
    CO_ASSERT_EQ(listed->size(), 3u);
    // Newest first. Equal times are allowed because two keys can be made within one millisecond.
    for (std::size_t i = 1; i < listed->size(); ++i) EXPECT_GE((*listed)[i - 1].created_ms, (*listed)[i].created_ms);
    auto of_carol = std::find_if(listed->begin(), listed->end(), [](const auto& k) { return k.user.has_value(); });
    CO_ASSERT_TRUE(of_carol != listed->end());
    EXPECT_EQ(of_carol->user, carol);
    // The key was asked for with Role::Admin, but the list shows the role Carol really has.
    EXPECT_EQ(of_carol->role, Role::Member);
    EXPECT_TRUE(of_carol->reusable);
    EXPECT_EQ(of_carol->created_by, std::optional<std::string>("alice-laptop (alice@example.com)"));

    // A member's device asks the control server, which lists only for admins.
    auto asked = co_await list_keys(o.carol.client, n.net);
    CO_ASSERT_FALSE(asked);
    EXPECT_NE(control_refusal(asked.error()), nullptr);
    co_await n.stop();
  });
}

TEST(JoinKeys, AMembersKeyCarriesAPassThatLetsTheNewDeviceIn) {
  run([](auto ex) -> Task<void> {
    const auto life = std::make_shared<std::atomic<std::uint64_t>>(0);
    World n(ex, member_keys(life));
    Office o = co_await office(n);
    co_await n.sign(o.alice);
    const std::uint64_t version = n.newest_stored();
    struct Case {
      std::uint64_t key_life_ms;  // 0: the control plane's key never lapses
      std::uint64_t pass_ms;
    };
    // The pass lasts for the shorter of the key's life and member_pass_ms: a key of 600'000 cuts
    // it to 600'000, while one of 7'200'000 or without an end gets the full member_pass_ms.
    const std::vector<Case> cases = {
        {7'200'000, member_pass_ms},
        {600'000, 600'000},
        {0, member_pass_ms},
    };
    const JoinKeyOptions options{DeviceKind::Client, Role::Member, false, 0, std::nullopt};
    std::optional<MadeKey> last;
    for (const auto& c : cases) {
      life->store(c.key_life_ms);
      // The pass is made at some moment between before and after, so its end must lie from before
      // + pass_ms to after + pass_ms. An exact comparison would fail by the time the call takes.
      const std::uint64_t before = now_ms();
      auto made = co_await create_join_key(o.carol.client, n.net, options);
      const std::uint64_t after = now_ms();
      if (!made) ADD_FAILURE() << made.error().text();
      // expires_ms is required even where the control plane's key has no end, because the pass
      // inside the ticket still runs out.
      CO_ASSERT_TRUE(made && made->ticket.trust && made->ticket.trust->pass && made->expires_ms);
      EXPECT_EQ(made->ticket.trust->pass->until_ms, *made->expires_ms);
      EXPECT_GE(*made->expires_ms, before + c.pass_ms) << c.key_life_ms;
      EXPECT_LE(*made->expires_ms, after + c.pass_ms) << c.key_life_ms;
      last = std::move(*made);
    }
    // A member's key adds no version to the rules: the permission travels in the ticket alone.
    EXPECT_EQ(n.newest_stored(), version);

    const proto::TicketTrust& trust = *last->ticket.trust;
    const auto kept = n.kept(o.carol);
    CO_ASSERT_TRUE(kept != nullptr);
    EXPECT_EQ(trust.network, kept->document.id);
    EXPECT_EQ(trust.number, version);
    // Number and header hash together tie the ticket to one exact version of the rules, here the
    // newest that Carol's device holds.
    EXPECT_EQ(trust.head, rules::header_hash(kept->newest().header));
    EXPECT_EQ(trust.pass->by, o.carol.id());
    // The pass names the public half of the ticket's secret, so whoever holds the ticket can sign
    // a claim that fits the pass.
    EXPECT_EQ(trust.pass->key, crypto::SecretKey::from_seed(trust.secret).public_key());

    // The new device, enrolled as Carol's, shows that the pass lets it in.
    WorldDevice phone = n.enrol_app("carol@example.com", "carol-phone");
    proto::Claim claim;
    claim.device = phone.id();
    claim.place = proto::Place::App;
    claim.name = "carol-phone";
    // The signature takes in the network, the device's ID and its place, so it can be made only
    // once the phone has its ID and the place is set.
    claim.proof = rules::sign_claim(trust.network, trust.secret, trust.pass, phone.id(), claim.place);
    const proto::TrustRequest present = proto::trust_request::Present{claim};
    auto presenting = ask_trust(phone.client, present);
    auto shown = co_await std::move(presenting);
    CO_ASSERT_TRUE(shown);
    EXPECT_TRUE(std::holds_alternative<proto::trust_answer::Done>(*shown)) << proto::diag_text(*shown);

    // Looks from Alice's device, which had no part in making the key or the claim: a sync has to
    // bring her the phone's claim through the control server.
    auto keeper = rules::shared_keeper(o.alice.id(), n.net, std::nullopt);
    auto syncing = sync_signed_rules(o.alice.client, *keeper);
    auto synced = co_await std::move(syncing);
    CO_ASSERT_TRUE(synced);
    EXPECT_TRUE(rules::device_admitted_now(**synced, phone.id(), now_ms()));
    // Admitted by its claim alone, it counts as listed wherever a device
    // asks whether the rules know another.
    EXPECT_TRUE(std::none_of(synced->get()->document.devices.begin(), synced->get()->document.devices.end(),
                             [&](const rules::Member& m) { return m.id == phone.id(); }));
    EXPECT_TRUE(rules::keeper_lists_device(*keeper, phone.id()));
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
