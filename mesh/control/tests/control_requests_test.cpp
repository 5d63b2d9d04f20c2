// One request a connection on quorvel/control/4: connection failures, the
// control plane's refusal, and the settings an older control plane did not take.

#include <gtest/gtest.h>

#include "control/world/world.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/control_client.hpp"

namespace quorvel::mesh {
namespace {

using p2p::testing::must;
using quorvel::testing::WorldDevice;
using quorvel::testing::World;
using proto::control_request::ChangeSettings;

// No control server runs here. Two bare endpoints share loopback, and the one dialled offers just
// the protocol "something/else", so a connection for control requests cannot be agreed. That
// yields two failures to compare: a wait that runs out, and a connection that is turned down.
TEST(ControlRequest, ConnectionFailuresNameTheControlPlane) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    auto other = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {"something/else"},
                                          p2p::testing::loopback_options()));
    // The address is handed over by hand because neither endpoint has joined anything from which
    // it could learn where the other listens.
    device->add_addresses(other->id(), {other->local_addr()});
    const std::string id = crypto::to_hex(other->id());

    // A zero wait has run out before a connection can be made, which picks the timeout without a
    // sleep in the test. The whole text can be compared because nothing from the transport is
    // added to it.
    auto at_once = co_await connect_control(real_clock(), *device, other->id(), Duration::zero());
    CO_ASSERT_FALSE(at_once);
    EXPECT_EQ(at_once.error().text(), "timed out connecting to the control plane " + id);

    const proto::ControlRequestKind whoami = proto::control_request::Whoami{};
    auto refused = co_await control_request(real_clock(), *device, other->id(), control_answer_wait, whoami);
    CO_ASSERT_FALSE(refused);
    // rfind with start position 0 can match at index 0 alone, so this is a starts-with check. What
    // follows the colon comes from the layer below and is left open; it is printed if the check
    // fails.
    EXPECT_EQ(refused.error().text().rfind("connecting to the control plane " + id + ": ", 0), 0u)
        << refused.error().text();
    co_await device->close();
    co_await other->close();
  });
}

TEST(ControlRequest, AnErrorAnswerIsTheRefusalAndSettingsComeBackAsKept) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    WorldDevice admin = s.device(), member = s.device();
    // The two tickets differ in role alone, so a different outcome for the same request further
    // down can be put down to the role.
    const auto admin_key = s.ticket(proto::DeviceKind::Client, proto::Role::Admin);
    const auto member_key = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *admin.endpoint, admin_key, quorvel::testing::info_of("desk")));
    CO_ASSERT_TRUE(co_await ticket_join(real_clock(), *member.endpoint, member_key, quorvel::testing::info_of("pc")));

    // Both endpoints know the control plane's address from their join.
    ChangeSettings change;
    change.approve_devices = true;
    change.keep_activity_days = 30;
    auto kept = co_await send_settings(real_clock(), *admin.endpoint, s.control_id(), control_answer_wait, change);
    CO_ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->approve_devices);
    EXPECT_EQ(kept->keep_activity_days, 30u);

    // The very change the admin got through goes out again from the member's endpoint, so the
    // refusal cannot be blamed on the values in it.
    auto forbidden =
        co_await send_settings(real_clock(), *member.endpoint, s.control_id(), control_answer_wait, change);
    CO_ASSERT_FALSE(forbidden);
    // A null pointer would mean the error holds no refusal from the control plane, as with a
    // failed connection. The assertion has to stop the test there, since the next line reads
    // through the pointer.
    const auto* refusal = control_refusal(forbidden.error());
    CO_ASSERT_TRUE(refusal);
    EXPECT_EQ(forbidden.error().text(), refusal->message);
    EXPECT_EQ(forbidden.error().detail()->debug().rfind("ControlRefused(ControlError { code: ", 0), 0u)
        << forbidden.error().detail()->debug();

    // An answer of another variant than the one asked for.
    const proto::ControlRequestKind whoami = proto::control_request::Whoami{};
    auto me = co_await control_request(real_clock(), *member.endpoint, s.control_id(), control_answer_wait, whoami);
    CO_ASSERT_TRUE(me);
    // control_request hands back whichever variant arrived, and answer_as narrows it to the one
    // wanted. A Me answer read as Settings becomes an error that prints the answer received. The
    // answer is moved in, so me must not be read after this.
    auto wrong = answer_as<proto::control_answer::Settings>(std::move(*me));
    CO_ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text().rfind("unexpected response: Me { network: ", 0), 0u) << wrong.error().text();
    co_await s.stop();
  });
}

// settings_taken is given the change and the answer and needs no connection, so plain structs are
// enough. It judges by which fields the answer carries, not by their values: asking for the Dev
// channel counts as taken although the answer says Stable.
TEST(SendSettings, AnOlderControlPlaneIsToldByWhatItAnswers) {
  proto::control_answer::Settings old_answer;  // knows neither activity removal, the map nor channels
  old_answer.settings.approve_devices = true;
  old_answer.settings.max_device_age_secs = 60;
  // The copy is made before the newer fields are filled in, so both answers share approval true
  // and age 60. The checks in the loop rely on that for either answer.
  proto::control_answer::Settings current = old_answer;
  current.keep_activity_days = 30;
  current.map_size = 500;
  current.update_channel = proto::UpdateChannel::Stable;

  // Each change starts with no field set and gets just what its lambda assigns, so a row asks for
  // nothing beyond what it shows.
  auto with = [](auto set) {
    ChangeSettings c;
    set(c);
    return c;
  };
  struct Case {
    const char* what;
    ChangeSettings change;
    // Points at one of the two answers declared above, which must therefore outlive the table.
    const proto::control_answer::Settings* answer;
    std::string error;  // empty: taken
  };
  const std::string activity = "the control plane is too old to remove old activity; update it first";
  const std::string map = "the control plane is too old for the connection map; update it first";
  const std::string channels = "the control plane is too old for update channels; update it first";
  // The row that sets both activity days 5 and map size 10 fixes the order of the checks: with
  // both unsupported, the activity message wins. The reports row shows that reports_log falls
  // under the map's message.
  const std::vector<Case> cases = {
      {"approval only", with([](auto& c) { c.approve_devices = false; }), &old_answer, ""},
      {"device age only", with([](auto& c) { c.max_device_age_secs = 9; }), &old_answer, ""},
      {"activity", with([](auto& c) { c.keep_activity_days = 30; }), &old_answer, activity},
      {"activity taken", with([](auto& c) { c.keep_activity_days = 30; }), &current, ""},
      {"reports", with([](auto& c) { c.reports_log = false; }), &old_answer, map},
      {"map size 0 to a current one", with([](auto& c) { c.map_size = 0; }), &old_answer, map},
      {"activity before map", with([](auto& c) { c.keep_activity_days = 5, c.map_size = 10; }), &old_answer, activity},
      {"channel", with([](auto& c) { c.update_channel = proto::UpdateChannel::Dev; }), &old_answer, channels},
      {"channel taken", with([](auto& c) { c.update_channel = proto::UpdateChannel::Dev; }), &current, ""},
  };
  for (const auto& c : cases) {
    auto taken = settings_taken(c.change, *c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(taken) << c.what << ": " << taken.error().text();
      // What comes back is the control plane's answer, not the request. The first row asks for
      // approval false and still gets true; the second asks for an age of 9 and still gets 60.
      EXPECT_EQ(taken->approve_devices, true) << c.what;
      EXPECT_EQ(taken->max_device_age_secs, 60u) << c.what;
      EXPECT_EQ(taken->map_size, c.answer->map_size) << c.what;
    } else {
      ASSERT_FALSE(taken) << c.what;
      EXPECT_EQ(taken.error().text(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel::mesh
