// The request families through a real server: what admins and members may
// do, the limits of settings, keys and people, rules, accounts for commands.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "control/server/keys_people.hpp"
#include "mesh/rules/run_as_edit.hpp"
#include "control/server/settings.hpp"
#include "control/store/roles.hpp"
#include "control/world/control_watch.hpp"
#include "control/store/audit.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::server {
namespace {

using namespace quorvel::testing;
namespace rq = proto::control_request;
namespace ans = proto::control_answer;

// A unit is used from two of it upwards, and the rest is cut off, not rounded: 119 s stays in
// seconds, 7199 s is 119 minutes and 59 seconds and reads 119m, and 172799 s reads 47h, one second
// before 2d.
TEST(DurationText, UsesTheLargestUnitThatKeepsItShort) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {119, "119s"}, {120, "2m"}, {7199, "119m"}, {7200, "2h"}, {172799, "47h"}, {172800, "2d"}, {604800, "7d"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(duration_text(secs), text) << secs;
}

// The wording is compared whole, so the order of the parts and the commas between them count as
// well.
TEST(DescribeSettings, SaysEachPartInWords) {
  proto::NetworkSettings s;
  s.approve_devices = true;
  s.max_device_age_secs = 604800;
  s.reports = {true, false};
  EXPECT_EQ(describe_settings(s),
            "new devices need approval, devices expire after 7d, devices report their connections, without a log of "
            "changes");
  // Starting again from defaults clears the approval and the age limit. With reports off the text
  // ends there and says nothing about a log.
  s = {};
  s.reports.on = false;
  EXPECT_EQ(describe_settings(s),
            "new devices need no approval, devices do not expire, devices do not report their connections");
}

// Everything below asks a server in which "desk" is an admin's device,
// "phone" a member's device (of ann@example.com) and "nas" a machine.
struct Network {
  // Only makes the devices; they are no members yet. Joining has to be awaited, which a
  // constructor can not do, so each test calls join_all before it asks anything.
  explicit Network(boost::asio::any_io_executor ex) : s(ex), admin(s.device()), phone(s.device()), nas(s.device()) {}
  // The order is forced: ann can be added only by an admin's device that has joined, and the phone
  // can join only with the key from ann's invite. Returns false if a step fails, so that the test
  // can stop there.
  Task<bool> join_all() {
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto machine_key = s.ticket(proto::DeviceKind::Agent, proto::Role::Member);
    const auto desk = info_of("desk"), nas_info = info_of("nas"), phone_info = info_of("phone");
    admin.ticket = admin_key;
    auto a = co_await mesh::ticket_join(real_clock(), *admin.endpoint, admin_key, desk);
    nas.ticket = machine_key;
    auto m = co_await mesh::ticket_join(real_clock(), *nas.endpoint, machine_key, nas_info);
    // The last number is the invite's lifetime in seconds, here an hour.
    const proto::ControlRequestKind add = rq::AddUser{"ann@example.com", "Ann", proto::Role::Member, 3600};
    auto added = co_await admin.ask(add);
    // Checks all three results before the invite is read, since std::get throws if the answer is
    // of another kind.
    if (!a || !m || !added || !std::holds_alternative<ans::UserAdded>(*added)) co_return false;
    const auto& invite = std::get<ans::UserAdded>(*added);
    // Makes a ticket of this world from the invite's key alone.
    phone.ticket = s.ticket_with(invite.ticket.key);
    auto p = co_await mesh::ticket_join(real_clock(), *phone.endpoint, phone.ticket, phone_info);
    // Joining is not enough: the phone must belong to ann, as the tests use it as a member's
    // device with her rights.
    co_return p && p->device.user == "ann@example.com";
  }
  // Must stay above the devices. Members are constructed in the order they are declared, and the
  // devices are made from s; they are destroyed in reverse, so s also outlives them.
  World s;
  WorldDevice admin, phone, nas;
};

// One request that must fail, with its exact code and message. The pointer borrows a device of the
// test's Network, which therefore has to live longer than the case.
struct Refused {
  WorldDevice* by;
  proto::ControlRequestKind request;
  proto::ControlErrorCode code;
  std::string message;
};

// Takes the cases by reference into a coroutine, so the caller must keep the list alive until the
// await ends. A mismatch does not stop the loop; the message names the case when the code is
// wrong.
Task<void> expect_refusals(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    auto refusal = co_await c.by->refusal(c.request);
    EXPECT_EQ(refusal.code, c.code) << c.message;
    EXPECT_EQ(refusal.message, c.message);
  }
}

// The order matters, as each part builds on who ann is: the refusals need her to be a member, the
// promotion makes her an admin, and the last request removes her together with the phone.
TEST(ControlRequests, KeysAndPeopleAsTheCallerMay) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    auto joined = co_await n.join_all();
    CO_ASSERT_TRUE(joined);
    using C = proto::ControlErrorCode;
    // A lifetime of 0 is not a short one: for a key that makes admins it is refused like 604801,
    // which is one second over 7 days. The device that is not found is named by the first ten
    // characters of a real id, so a shortened id does not match. "desk" is refused because the
    // admin's device names itself.
    const std::vector<Refused> cases = {
        {&n.phone, rq::CreateJoinKey{proto::DeviceKind::Client, proto::Role::Member, true, 0, std::nullopt},
         C::Forbidden, "you can only create single-use keys for your own devices"},
        {&n.phone, rq::CreateJoinKey{proto::DeviceKind::Agent, proto::Role::Member, false, 0, std::nullopt},
         C::Forbidden, "you can only create single-use keys for your own devices"},
        {&n.phone, rq::CreateJoinKey{proto::DeviceKind::Client, proto::Role::Member, false, 0, "bob@example.com"},
         C::Forbidden, "you can only create keys for your own devices"},
        {&n.nas, rq::CreateJoinKey{proto::DeviceKind::Agent, proto::Role::Member, false, 0, std::nullopt},
         C::Forbidden, "only admin devices can do this"},
        {&n.admin, rq::CreateJoinKey{proto::DeviceKind::Client, proto::Role::Admin, false, 0, std::nullopt},
         C::Invalid, "invites and keys that make admins last at most 7 days"},
        {&n.admin, rq::AddUser{"root@example.com", "Root", proto::Role::Admin, 604801}, C::Invalid,
         "invites and keys that make admins last at most 7 days"},
        {&n.admin, rq::AddUser{"ann@example.com", "Ann", proto::Role::Member, 60}, C::Invalid,
         "ann@example.com is already in this network"},
        {&n.admin, rq::RevokeKey{"0000"}, C::NotFound, "join key 0000 not found"},
        {&n.admin, rq::RemoveDevice{"desk"}, C::Invalid, "an admin device cannot remove itself"},
        {&n.admin, rq::RemoveDevice{hex_id(n.admin.endpoint->id()).substr(0, 10)}, C::NotFound,
         fmt::format("device {} not found", hex_id(n.admin.endpoint->id()).substr(0, 10))},
        {&n.nas, rq::ListRules{}, C::Forbidden, "machines cannot read the access rules"},
        {&n.nas, rq::RunAs{}, C::Forbidden, "only people's devices list this"},
        {&n.phone, rq::RunAsReport{}, C::Forbidden, "only machines report this"},
    };
    // A refused request leaves things as they were, so the cases do not disturb each other or the
    // steps below.
    co_await expect_refusals(cases);

    // A member's key is for the member's own next device and lives an hour.
    const proto::ControlRequestKind own = rq::CreateJoinKey{proto::DeviceKind::Client, proto::Role::Member, false, 0,
                                                           std::nullopt};
    // The request gives a lifetime of 0, so the hour checked below is chosen by the server.
    auto key = co_await n.phone.ask(own);
    CO_ASSERT_TRUE(key && std::holds_alternative<ans::JoinKey>(*key));
    // Refers into key, so key must not be assigned again while made is in use.
    const auto& made = std::get<ans::JoinKey>(*key);
    // The ticket has to lead back to this control plane and hold the same key that the answer
    // gives on its own.
    EXPECT_EQ(made.ticket.control, n.s.control_id());
    EXPECT_EQ(made.ticket.key, made.key);
    CO_ASSERT_TRUE(made.expires_ms);
    // Some time has passed since the key was made, so what is left is at most 3,600,000 ms and not
    // exactly that.
    EXPECT_EQ(*made.expires_ms - n.s.server().now_ms() <= 3600'000, true);
    {
      // The block lets the lock go before the next request is awaited, as the server needs its
      // store to answer.
      auto locked = n.s.server().lock_store();
      auto audit = store::store_query_audit(locked, n.s.network, store::AuditQuery{});
      CO_ASSERT_TRUE(audit && !audit->empty());
      bool found = false;
      for (const auto& entry : *audit) {
        // The trail holds other kinds of events too; get_if gives null for those and they are
        // skipped.
        if (auto* c = std::get_if<proto::audit_event::Control>(&entry.signed_.record.event)) {
          // The hour reads 60m and not 1h, because duration_text turns to hours only from 7200
          // seconds.
          found = found || c->action == "created a single-use client join key for ann@example.com (expires in 60m)";
        }
      }
      EXPECT_TRUE(found);
    }

    // Keys are listed, and revoked by their id in any case.
    const proto::ControlRequestKind list = rq::ListKeys{};
    auto keys = co_await n.admin.ask(list);
    CO_ASSERT_TRUE(keys && std::holds_alternative<ans::Keys>(*keys));
    CO_ASSERT_TRUE(!std::get<ans::Keys>(*keys).keys.empty());
    std::string id = std::get<ans::Keys>(*keys).keys.front().id;
    // The cast to unsigned char is needed: std::toupper is undefined for a negative char. Digits
    // stay as they are.
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const proto::ControlRequestKind revoke = rq::RevokeKey{id};
    auto revoked = co_await n.admin.ask(revoke);
    EXPECT_TRUE(revoked && std::holds_alternative<ans::KeyRevoked>(*revoked));

    // People: an admin cannot take away its own role; another person's role changes.
    const proto::ControlRequestKind promote = rq::SetUserRole{"ann@example.com", proto::Role::Admin};
    // Works on the phone at once, without joining again: its next requests get past the check for
    // admin devices and reach the rules about one's own account.
    auto promoted = co_await n.admin.ask(promote);
    CO_ASSERT_TRUE(promoted && std::holds_alternative<ans::UserUpdated>(*promoted));
    EXPECT_EQ(std::get<ans::UserUpdated>(*promoted).user.role, proto::Role::Admin);
    // The address is written in other letter case on purpose. If the server compared it exactly,
    // it would not see that ann means herself.
    const proto::ControlRequestKind self_demote = rq::SetUserRole{"ANN@example.com", proto::Role::Member};
    auto refusal = co_await n.phone.refusal(self_demote);
    EXPECT_EQ(refusal.message, "you cannot remove your own admin role; ask another admin");
    const proto::ControlRequestKind self_remove = rq::RemoveUser{"Ann@Example.com"};
    refusal = co_await n.phone.refusal(self_remove);
    EXPECT_EQ(refusal.message, "you cannot remove yourself; ask another admin");
    const proto::ControlRequestKind remove = rq::RemoveUser{"ann@example.com"};
    // Now another admin asks, so the removal goes through. The person's devices go with her, and
    // the answer names them; the phone can not be asked after this.
    auto removed = co_await n.admin.ask(remove);
    CO_ASSERT_TRUE(removed && std::holds_alternative<ans::UserRemoved>(*removed));
    EXPECT_EQ(std::get<ans::UserRemoved>(*removed).devices, std::vector<std::string>{"phone"});
    co_await n.s.stop();
  });
}

// Tries values just outside each limit, then one change with values on the limits, so a bound that
// moves by one in either direction fails here.
TEST(ControlRequests, SettingsWithinTheirLimits) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    auto joined = co_await n.join_all();
    CO_ASSERT_TRUE(joined);
    using C = proto::ControlErrorCode;
    // Starts from a default request and lets the caller fill in fields, so each case below changes
    // a single setting.
    auto change = [](auto set) {
      rq::ChangeSettings c;
      set(c);
      return proto::ControlRequestKind(c);
    };
    // The limits are 30 to 36500 days, 1 to 1000 devices, and 3600 seconds to 36500 days of age.
    // The huge age is about 8.64e18 seconds, which fits in 64 bits, but a thousand times that does
    // not: a check made after a change to milliseconds would see a wrapped number. The phone asks
    // for a valid size, so only its role can be the reason to refuse.
    const std::vector<Refused> cases = {
        {&n.admin, change([](auto& c) { c.keep_activity_days = 29; }), C::Invalid,
         "activity is kept forever, or for 30 days to 100 years"},
        {&n.admin, change([](auto& c) { c.keep_activity_days = 36501; }), C::Invalid,
         "activity is kept forever, or for 30 days to 100 years"},
        {&n.admin, change([](auto& c) { c.map_size = 0; }), C::Invalid,
         "the connection map shows the whole network up to 1 to 1000 devices"},
        {&n.admin, change([](auto& c) { c.map_size = 1001; }), C::Invalid,
         "the connection map shows the whole network up to 1 to 1000 devices"},
        {&n.admin, change([](auto& c) { c.max_device_age_secs = 3599; }), C::Invalid,
         "the device age limit must be at least an hour"},
        {&n.admin, change([](auto& c) { c.max_device_age_secs = 36501ull * 86400; }), C::Invalid,
         "the device age limit can be at most 36500 days (100 years)"},
        {&n.admin, change([](auto& c) { c.max_device_age_secs = 99999999999999ull * 86400; }), C::Invalid,
         "the device age limit can be at most 36500 days (100 years)"},
        {&n.phone, change([](auto& c) { c.map_size = 10; }), C::Forbidden, "only admin devices can do this"},
    };
    co_await expect_refusals(cases);

    // The lowest age allowed and the highest keep period and map size, all in one request: every
    // field must be taken, not just the first.
    const auto all = change([](auto& c) {
      c.approve_devices = true;
      c.max_device_age_secs = 3600;
      c.keep_activity_days = 36500;
      c.map_size = 1000;
      c.update_channel = proto::UpdateChannel::Dev;
      c.reports_log = false;
    });
    auto answer = co_await n.admin.ask(all);
    CO_ASSERT_TRUE(answer && std::holds_alternative<ans::Settings>(*answer));
    // The values are read from the answer to the change itself, which reports the settings as they
    // are now.
    const auto& s = std::get<ans::Settings>(*answer);
    EXPECT_TRUE(s.settings.approve_devices);
    EXPECT_EQ(s.settings.max_device_age_secs, 3600u);
    EXPECT_EQ(s.keep_activity_days, 36500u);
    EXPECT_EQ(s.map_size, 1000u);
    EXPECT_EQ(s.update_channel, proto::UpdateChannel::Dev);
    EXPECT_FALSE(s.reports.log);
    co_await n.s.stop();
  });
}

TEST(ControlRequests, OwnRelaysReadAsEveryEndpointReadsThem) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    auto joined = co_await n.join_all();
    CO_ASSERT_TRUE(joined);
    using C = proto::ControlErrorCode;
    // Both messages name the relay without the part after the #, so an access key does not end up
    // in an error text. The first key is well formed and fails only for http; the second fails
    // only for its dash.
    const std::vector<Refused> cases = {
        {&n.admin, rq::SetRelays{{"http://relay.example.net/#Key1"}, false, true}, C::Invalid,
         "relay http://relay.example.net/ has an access key, so it needs an https:// address"},
        {&n.admin, rq::SetRelays{{"https://relay.example.net/#bad-key"}, false, true}, C::Invalid,
         "the access key of relay https://relay.example.net/ may hold only letters and digits"},
    };
    co_await expect_refusals(cases);
    // As pasted, with a no-break space and a thin space around it: kept
    // without them. A plain http:// relay without a key, as a relay in dev
    // mode prints it, is taken here as everywhere.
    const proto::ControlRequestKind set = rq::SetRelays{
        {"\u00a0https://relay.example.net/#Key1\u2009", "http://127.0.0.1:3340", "http://192.0.2.10:3340"}, false,
        true};
    // The answer must list the relays in the order given, and the key stays on the address here,
    // unlike in error and audit texts.
    auto answer = co_await n.admin.ask(set);
    CO_ASSERT_TRUE(answer && std::holds_alternative<ans::Relays>(*answer));
    EXPECT_EQ(std::get<ans::Relays>(*answer).relays.relays,
              (std::vector<std::string>{"https://relay.example.net/#Key1", "http://127.0.0.1:3340",
                                        "http://192.0.2.10:3340"}));
    co_await n.s.stop();
  });
}

// A network's fallback moves its devices to this control plane's relays, as
// its audit trail says; a control plane without relays has none to offer.
TEST(ControlRequests, AFallbackIsToTheControlPlanesRelaysWhichItMustHave) {
  // The same request with a fallback is made twice, and only the control plane's own relays change
  // in between: accepted while it has some, refused once it has none.
  run([](auto ex) -> Task<void> {
    Network n(ex);
    auto joined = co_await n.join_all();
    CO_ASSERT_TRUE(joined);
    // The first flag asks for the fallback; the request without one further down differs in that
    // flag alone.
    const proto::ControlRequestKind with_fallback = rq::SetRelays{{"https://own.example.net/#Key1"}, true, true};
    auto answer = co_await n.admin.ask(with_fallback);
    CO_ASSERT_TRUE(answer && std::holds_alternative<ans::Relays>(*answer));
    EXPECT_TRUE(std::get<ans::Relays>(*answer).relays.fallback);
    {
      // One lock serves both the look at the trail and the removal of the relays, and goes before
      // the next request.
      auto locked = n.s.server().lock_store();
      auto audit = store::store_query_audit(locked, n.s.network, store::AuditQuery{});
      CO_ASSERT_TRUE(audit && !audit->empty());
      // Without oldest_first the newest record comes first, so the front one is the change just
      // made.
      auto* c = std::get_if<proto::audit_event::Control>(&audit->front().signed_.record.event);
      CO_ASSERT_TRUE(c);
      // The relay is written without #Key1: the trail can be read by others than those who set the
      // key.
      EXPECT_EQ(c->action,
                "the network uses its own relays https://own.example.net/; while none answers, devices move to this "
                "control plane's relays");
      // Writes to the store directly, past the server's requests. The refusal below thus also
      // shows that the server looks at the current relays when it is asked.
      CO_ASSERT_TRUE(store::store_set_relays(locked, {}));
    }
    const std::vector<Refused> nothing_to_fall_back_to = {
        {&n.admin, with_fallback, proto::ControlErrorCode::Invalid,
         "this control plane has no relays for the network's devices to fall back to; give it some with "
         "`quorvel-control relay set`, or set the network's relays without the fallback"},
    };
    co_await expect_refusals(nothing_to_fall_back_to);
    // Without a fallback the network does not depend on the control plane's relays, so having none
    // is no obstacle.
    const proto::ControlRequestKind without = rq::SetRelays{{"https://own.example.net/#Key1"}, false, true};
    auto waiting = co_await n.admin.ask(without);
    CO_ASSERT_TRUE(waiting && std::holds_alternative<ans::Relays>(*waiting));
    EXPECT_FALSE(std::get<ans::Relays>(*waiting).relays.fallback);
    co_await n.s.stop();
  });
}

// One network goes through rules, accounts, reports and sealed passwords in turn. Later parts use
// what earlier ones stored, such as the account svc and its version, so the parts can not be
// reordered freely.
TEST(ControlRequests, AccessRulesAndAccountsForCommands) {
  run([](auto ex) -> Task<void> {
    Network n(ex);
    auto joined = co_await n.join_all();
    CO_ASSERT_TRUE(joined);
    using C = proto::ControlErrorCode;
    // The bits are not zero, and still the rule counts as allowing nothing. A plain comparison
    // with zero would let it in.
    proto::RuleSpec nothing{proto::selector::Any{}, proto::selector::Any{}, proto::Permissions{0x80}};
    // Machines have no role, so a rule whose target is a role could never match one; it is refused
    // instead of being stored without effect.
    proto::RuleSpec to_role{proto::selector::Any{}, proto::selector::Role{proto::Role::Admin},
                            proto::Permissions{proto::Permissions::exec}};
    // The scope of the first use names the admin's own device, which exists but is no machine. In
    // the last case sqlcmd sorts before ssms, so the list is in the wrong order; its outer
    // optional is set with an empty one inside, which is not the same as std::nullopt.
    const std::vector<Refused> cases = {
        {&n.admin, rq::AddRule{nothing}, C::Invalid, "a rule must allow something"},
        {&n.admin, rq::AddRule{to_role}, C::Invalid,
         "roles apply to client devices; select machines by name, tag or *"},
        {&n.admin, rq::RemoveRule{999}, C::NotFound, "rule 999 not found"},
        {&n.admin, rq::EditRunAs{proto::run_as_edit::NewPassword{"svc"}}, C::Invalid, "there is no account svc"},
        {&n.admin,
         rq::EditRunAs{proto::run_as_edit::Use{proto::run_as_scope::Machine{n.admin.endpoint->id()}, {}, std::nullopt}},
         C::Invalid, "that is no machine of this network"},
        // Machines refuse a whole policy that fails the shared checks, so
        // the control server stores none.
        {&n.admin, rq::EditRunAs{proto::run_as_edit::Account{"svc", proto::account_logon::WithPassword{"svc"}}},
         C::Invalid, "write .\\svc for a user of the machine itself, or DOMAIN\\svc"},
        {&n.admin, rq::EditRunAs{proto::run_as_edit::Account{"Svc", proto::account_logon::WithPassword{".\\svc"}}},
         C::Invalid, "Svc cannot name an account: use lower-case letters, digits and dashes"},
        {&n.admin,
         rq::EditRunAs{proto::run_as_edit::Use{
             proto::run_as_scope::All{}, {"ssms", "sqlcmd"}, std::make_optional(std::optional<std::string>{})}},
         C::Invalid, "the programs of a use are sorted, each once"},
    };
    co_await expect_refusals(cases);

    const proto::ControlRequestKind add = rq::AddRule{proto::RuleSpec{
        proto::selector::User{"ann@example.com"}, proto::selector::Device{"nas"}, proto::Permissions{5}}};
    // The id that the server gives the rule is needed later to find its audit record.
    auto added = co_await n.admin.ask(add);
    CO_ASSERT_TRUE(added && std::holds_alternative<ans::RuleAdded>(*added));
    const proto::ControlRequestKind list = rq::ListRules{};
    // A member may read the rules, which a machine may not.
    auto rules = co_await n.phone.ask(list);
    CO_ASSERT_TRUE(rules && std::holds_alternative<ans::Rules>(*rules));
    const proto::ControlRequestKind devices = rq::ListDevices{};
    auto view = co_await n.phone.ask(devices);
    CO_ASSERT_TRUE(view && std::holds_alternative<ans::Devices>(*view));
    auto* nas = find_named(std::get<ans::Devices>(*view).devices, "nas");
    CO_ASSERT_TRUE(nas);
    // The view shows what the device that asks may do, so the rule for ann appears as the phone's
    // access to nas. The bits of 5 are exec and read, as the audit text below has them; one of
    // them is enough here.
    EXPECT_NE(nas->access.bits & 5, 0);

    // Audit records write a rule's permissions in their text form.
    const proto::ControlRequestKind add_all = rq::AddRule{proto::RuleSpec{
        proto::selector::Role{proto::Role::Admin}, proto::selector::Device{"nas"}, proto::Permissions{0xFF}}};
    // With all eight bits set the text says "all" instead of a list.
    auto added_all = co_await n.admin.ask(add_all);
    CO_ASSERT_TRUE(added_all && std::holds_alternative<ans::RuleAdded>(*added_all));
    const std::uint64_t all_id = std::get<ans::RuleAdded>(*added_all).rule.id;
    const proto::ControlRequestKind remove_all = rq::RemoveRule{all_id};
    auto removed_all = co_await n.admin.ask(remove_all);
    CO_ASSERT_TRUE(removed_all && std::holds_alternative<ans::RuleRemoved>(*removed_all));
    {
      auto locked = n.s.server().lock_store();
      store::AuditQuery query;
      // has() below searches the whole list, so the order does not decide whether a text is found.
      query.oldest_first = true;
      auto audit = store::store_query_audit(locked, n.s.network, query);
      CO_ASSERT_TRUE(audit);
      std::vector<std::string> actions;
      for (const auto& entry : *audit)
        if (auto* c = std::get_if<proto::audit_event::Control>(&entry.signed_.record.event))
          actions.push_back(c->action);
      // Compares whole texts, so a record with anything added or missing does not count.
      auto has = [&](const std::string& text) {
        return std::find(actions.begin(), actions.end(), text) != actions.end();
      };
      EXPECT_TRUE(has(fmt::format("added rule #{}: user:ann@example.com -> nas: exec,read",
                                  std::get<ans::RuleAdded>(*added).rule.id)));
      EXPECT_TRUE(has(fmt::format("added rule #{}: role:admin -> nas: all", all_id)));
      // The record spells out the rule and not just its number, since the number can not be looked
      // up once the rule is gone.
      EXPECT_TRUE(has(fmt::format("removed rule #{}: role:admin -> nas: all", all_id)));
    }

    // The same name is edited twice from here on. The list must keep one account, so an edit
    // replaces the account of that name and does not add a second.
    const proto::ControlRequestKind account = rq::EditRunAs{
        proto::run_as_edit::Account{"svc", proto::AccountLogon{proto::account_logon::WithoutPassword{".\\svc"}}}};
    auto edited = co_await n.admin.ask(account);
    CO_ASSERT_TRUE(edited && std::holds_alternative<ans::RunAs>(*edited));
    // The overview carries the policy as encoded bytes, so it has to be decoded before its
    // accounts can be read.
    auto policy = mesh::rules::decode_run_as_part(std::get<ans::RunAs>(*edited).overview.policy);
    CO_ASSERT_TRUE(policy);
    CO_ASSERT_TRUE(policy->accounts.size() == 1u);
    // Without a password there is nothing to count versions of, hence 0.
    EXPECT_EQ(policy->accounts[0].version, 0u);
    // With a password the account has the password's first version.
    const proto::ControlRequestKind with_password = rq::EditRunAs{
        proto::run_as_edit::Account{"svc", proto::AccountLogon{proto::account_logon::WithPassword{".\\svc"}}}};
    edited = co_await n.admin.ask(with_password);
    CO_ASSERT_TRUE(edited && std::holds_alternative<ans::RunAs>(*edited));
    policy = mesh::rules::decode_run_as_part(std::get<ans::RunAs>(*edited).overview.policy);
    CO_ASSERT_TRUE(policy && policy->accounts.size() == 1u);
    EXPECT_EQ(policy->accounts[0].version, 1u);

    // A report of 70 accounts keeps its first 64; the same again changes nothing.
    proto::Report report;
    // The names acct0 to acct69 all differ, so none can be merged with another and only the cap
    // shortens the list.
    for (int i = 0; i < 70; ++i) report.accounts.push_back({"acct" + std::to_string(i), 1, std::nullopt});
    const proto::ControlRequestKind reported = rq::RunAsReport{report};
    auto noted = co_await n.nas.ask(reported);
    EXPECT_TRUE(noted && std::holds_alternative<ans::Noted>(*noted));
    const proto::ControlRequestKind read = rq::RunAs{};
    // The machine sends the report, and a member's device reads it back.
    auto overview = co_await n.phone.ask(read);
    CO_ASSERT_TRUE(overview && std::holds_alternative<ans::RunAs>(*overview));
    const auto& reports = std::get<ans::RunAs>(*overview).overview.reports;
    // Only nas has reported, so there is a single entry, a pair whose second part is the report.
    CO_ASSERT_TRUE(reports.size() == 1);
    EXPECT_EQ(reports.front().second.accounts.size(), 64u);

    // Sealed for nas and for version 1, the version svc got above. The two copies below each spoil
    // one field, so each refusal has one possible cause.
    const proto::SealedPassword sealed{n.nas.endpoint->id(), "svc", 1, {}, std::vector<std::uint8_t>(32, 7)};
    proto::SealedPassword too_long = sealed;
    too_long.sealed.resize(1089);
    proto::SealedPassword elsewhere = sealed;
    // The phone is in the network, but it is a person's device and not a machine.
    elsewhere.machine = n.phone.endpoint->id();
    const std::vector<Refused> sealing = {
        {&n.admin, rq::RunAsSealed{{too_long}}, C::Invalid, "a sealed password is too long"},
        {&n.admin, rq::RunAsSealed{{elsewhere}}, C::Invalid, "a password is sealed to no machine of this network"},
    };
    co_await expect_refusals(sealing);
    const proto::ControlRequestKind seal = rq::RunAsSealed{{sealed}};
    auto kept = co_await n.admin.ask(seal);
    EXPECT_TRUE(kept && std::holds_alternative<ans::Noted>(*kept));

    // The machine's watch carries the policy and the password sealed to it.
    const auto nas_info = info_of("nas");
    auto watch = co_await ControlWatch::open(ex, n.nas, nas_info);
    CO_ASSERT_TRUE(watch);
    // The order of events is part of the check: the snapshot comes first, the audit position
    // second.
    auto first = co_await watch->next();
    CO_ASSERT_TRUE(first && std::holds_alternative<proto::watch_event::Snapshot>(*first));
    // Refers into first, which must stay as it is until the policy has been decoded.
    const auto& field = std::get<proto::watch_event::Snapshot>(*first).policy;
    // The field is wrapped twice: decoding the body gives a list of bytes, and only those bytes
    // decode to the policy.
    auto policy_bytes = proto::decode_body<std::vector<std::uint8_t>>(field);
    CO_ASSERT_TRUE(policy_bytes);
    EXPECT_TRUE(mesh::rules::decode_run_as_part(*policy_bytes));
    auto position = co_await watch->next();
    CO_ASSERT_TRUE(position);
    auto* shipped = std::get_if<proto::watch_event::AuditPosition>(&*position);
    CO_ASSERT_TRUE(shipped);
    // nas has shipped no audit records yet, and its position is then log 0 with seq 1, not seq 0.
    EXPECT_EQ(shipped->log, 0u);
    EXPECT_EQ(shipped->seq, 1u);
    EXPECT_TRUE(shipped->flag);
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::server

namespace quorvel::server {
namespace {

// The test moves the clock itself, so a keep period of 30 days passes at once and the age of every
// record is exact.
TEST(OldActivity, GoesAfterTheKeepPeriodAndLeavesANote) {
  run([](auto ex) -> Task<void> {
    TestClock clock;
    World s(ex, clock);
    {
      // The block ends the lock before the calls below, which are given the server and not the
      // lock.
      auto locked = s.server().lock_store();
      auto kept = store::store_set_keep_days(locked, s.network, 30, s.server().now_ms(), nullptr);
      CO_ASSERT_TRUE(kept && *kept);
    }
    record_audit(s.server(), s.network, std::nullopt, "something old");
    // Must remove nothing. If it did, it would leave a note of its own, and the count in the last
    // check would no longer fit.
    prune_old_activity(s.server(), s.network);  // nothing is old yet
    // One second more than the period, so the old records are past the limit and not exactly on
    // it.
    clock.advance(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
    // Recorded before the second removal, so that the test shows a fresh record surviving it.
    record_audit(s.server(), s.network, std::nullopt, "something new");
    prune_old_activity(s.server(), s.network);
    auto locked = s.server().lock_store();
    store::AuditQuery query;
    query.oldest_first = true;
    auto entries = store::store_query_audit(locked, s.network, query);
    CO_ASSERT_TRUE(entries);
    std::vector<std::string> actions;
    for (const auto& e : *entries) {
      if (auto* c = std::get_if<proto::audit_event::Control>(&e.signed_.record.event)) actions.push_back(c->action);
    }
    CO_ASSERT_TRUE(actions.size() == 2);
    // With the oldest first, the new record comes before the note, as the note is written only
    // when the removal is done.
    EXPECT_EQ(actions[0], "something new");
    // rfind with position 0 asks whether the text starts this way and leaves out the time that
    // follows. The count is 2, so besides "something old" one record was there that the test does
    // not write through record_audit.
    EXPECT_EQ(actions[1].rfind("removed 2 activity record(s) stored before ", 0), 0u) << actions[1];
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
