// Completing a join against the signed-rules service when the versions the
// control plane gives do not verify: the join fails as wrong rules, and both
// the keeper and control.toml are as they were before it.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/private_file.hpp"
#include "control/store/devices.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/membership.hpp"
#include "mesh/trust/tests/trust_network.hpp"

namespace quorvel::mesh::trust {
namespace {

using namespace testing;
using quorvel::testing::TempDir;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  auto text = read_text_file(path);
  return text ? *text : std::string("<none>");
}

proto::Device stored_device(TrustNetwork& n, const TestDevice& d) {
  auto locked = n.s.server().lock_store();
  for (auto& device : must(store::store_list_devices(locked, n.s.network))) {
    if (device.id == d.id()) return device;
  }
  throw std::runtime_error("the device is not in the store");
}

TEST(JoinRules, RulesThatDoNotVerifyPutTheKeeperAndTheFileBack) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    struct Case {
      bool broken;
      bool earlier;
      TestDevice device;
    };
    // Devices of the first version, so that the rules admit each of them.
    std::vector<Case> cases;
    cases.push_back({true, false, n.s.enrol_app("carol@example.com", "carol-phone")});
    cases.push_back({true, true, n.s.enrol_app("carol@example.com", "carol-tablet")});
    cases.push_back({false, true, n.s.enrol_app("carol@example.com", "carol-desk")});
    co_await n.turn_on();

    for (auto& c : cases) {
      TempDir state;
      if (c.earlier) {
        Membership old;
        old.control = std::string(64, 'a');
        old.network = "elsewhere";
        old.name = "pad";
        CO_ASSERT_TRUE(save_membership(old, state.path()));
      }
      const std::string before = file_text(state / "control.toml");
      c.device.endpoint->add_addresses(n.s.control_id(), {n.s.control_addr()});
      const proto::control_answer::Joined joined{n.s.network, stored_device(n, c.device), {}, {}};
      const TicketControl control{n.s.control_id(), {}, std::nullopt};

      n.fateful->break_signatures = c.broken;
      auto done = co_await join_network(joined, control, state.path(), c.device.endpoint);
      n.fateful->break_signatures = false;

      auto keeper = rules::shared_keeper(c.device.id(), n.net, state.path());
      if (c.broken) {
        CO_ASSERT_FALSE(done);
        EXPECT_TRUE(is_wrong_rules(done.error())) << done.error().text();
        EXPECT_EQ(fs::exists(state / "control.toml"), c.earlier);
        EXPECT_EQ(file_text(state / "control.toml"), before);
        EXPECT_FALSE(rules::keeper_has_rules(*keeper));
      } else {
        if (!done) ADD_FAILURE() << done.error().text();
        CO_ASSERT_TRUE(done);
        EXPECT_EQ(done->device.id, c.device.id());
        EXPECT_NE(file_text(state / "control.toml"), before);
        EXPECT_TRUE(rules::keeper_rules(*keeper));
      }
    }
    co_await n.s.stop();
  });
}

// The catch-up itself marks a page that does not verify, whether the keeper
// holds nothing yet or already holds rules; a good page is not marked.
TEST(JoinRules, TheCatchUpMarksVersionsThatDoNotVerify) {
  run([](auto ex) -> Task<void> {
    TrustNetwork n(ex);
    co_await n.join();
    co_await n.turn_on();
    n.fateful->break_signatures = true;
    auto fresh = co_await sync_signed_rules(n.carol.client, *n.keeper(n.carol));
    CO_ASSERT_FALSE(fresh);
    EXPECT_TRUE(is_wrong_rules(fresh.error())) << fresh.error().text();

    n.fateful->break_signatures = false;
    CO_ASSERT_TRUE(co_await sync_signed_rules(n.carol.client, *n.keeper(n.carol)));
    // With rules held, the device asks after its newest: a second version
    // arrives with the broken signature.
    DraftChange approval_on = [](rules::Draft& draft) -> Result<void> {
      draft.document.settings.approve_devices = true;
      return {};
    };
    CO_ASSERT_TRUE(co_await edit_signed_rules(n.alice.client, n.net, approval_on));
    n.fateful->break_signatures = true;
    auto held = co_await sync_signed_rules(n.carol.client, *n.keeper(n.carol));
    CO_ASSERT_FALSE(held);
    EXPECT_TRUE(is_wrong_rules(held.error())) << held.error().text();
    co_await n.s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh::trust
