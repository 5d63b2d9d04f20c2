// Changing the network's settings against a real control server: the plain
// request without signed rules; on an admin's device of a signed network the
// rules record approval, device age and reports, and the control server
// keeps the rest.

#include <gtest/gtest.h>

#include "mesh/control/settings.hpp"
#include <fmt/format.h>

#include "control/world/world.hpp"

namespace quorvel::mesh {
namespace {

using namespace quorvel::testing;

std::string settings_text(const Result<proto::NetworkSettings>& r) {
  return outcome(r, [](const proto::NetworkSettings& s) {
    return fmt::format("approve {} age {} keep {} reports {}/{}", s.approve_devices, s.max_device_age_secs,
                       s.keep_activity_days, s.reports.on, s.reports.log);
  });
}

TEST(ChangeSettings, WithoutSignedRulesTheControlServerKeepsThemAll) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    SettingsChange change;
    change.approve_devices = true;
    change.keep_activity_days = 30;
    change.reports = false;
    change.map_size = 100;
    auto changed = co_await change_settings(o.alice.client, n.net, change);
    EXPECT_EQ(settings_text(changed), "approve true age 0 keep 30 reports false/true");
    EXPECT_EQ(settings_text(co_await change_settings(o.alice.client, n.net, SettingsChange{})),
              settings_text(changed));
    auto channel = co_await set_update_channel(o.alice.client, proto::UpdateChannel::Stable);
    CO_ASSERT_TRUE(channel);
    EXPECT_EQ(*channel, proto::UpdateChannel::Stable);
    co_await n.stop();
  });
}

TEST(ChangeSettings, OnASignedNetworkTheRulesRecordTheirPart) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    co_await n.sign(o.alice);
    const std::uint64_t first = n.newest_stored();
    struct Case {
      std::optional<std::uint64_t> age;
      std::string outcome;
    };
    const std::vector<Case> cases = {
        {3599, "the device age limit must be at least an hour"},
        {1, "the device age limit must be at least an hour"},
        {3600, "approve false age 3600 keep 30 reports false/true"},
        {0, "approve false age 0 keep 30 reports false/true"},
    };
    // The report switch goes to the rules alone: had ChangeSettings carried
    // it, the fresh network's map size of 0 would read as an older control plane.
    SettingsChange off;
    off.reports = false;
    off.keep_activity_days = 30;
    EXPECT_EQ(settings_text(co_await change_settings(o.alice.client, n.net, off)),
              "approve false age 0 keep 30 reports false/true");
    EXPECT_EQ(n.newest_stored(), first + 1);
    for (const auto& c : cases) {
      SettingsChange change;
      change.max_device_age_secs = c.age;
      EXPECT_EQ(settings_text(co_await change_settings(o.alice.client, n.net, change)), c.outcome) << *c.age;
    }
    EXPECT_EQ(n.newest_stored(), first + 3);
    auto kept = n.kept(o.alice);
    CO_ASSERT_TRUE(kept != nullptr);
    EXPECT_FALSE(kept->document.settings.reports.on);

    // An empty change reads: the rules' part from the rules, no new version.
    EXPECT_EQ(settings_text(co_await change_settings(o.alice.client, n.net, SettingsChange{})),
              "approve false age 0 keep 30 reports false/true");
    EXPECT_EQ(n.newest_stored(), first + 3);

    // A member's device cannot change what the rules record, and asks nothing.
    SettingsChange approve;
    approve.approve_devices = true;
    approve.keep_activity_days = 60;  // not sent either
    EXPECT_EQ(settings_text(co_await change_settings(o.carol.client, n.net, approve)),
              "only admin devices can do this");
    EXPECT_EQ(settings_text(co_await change_settings(o.alice.client, n.net, SettingsChange{})),
              "approve false age 0 keep 30 reports false/true");
    co_await n.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
