// Removing a device on its three roads, against a real control server: the
// plain request without signed rules, a new version of the rules with them,
// and the refusal of a device that waits for an admin.

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/encoding.hpp"
#include "mesh/control/device_removal.hpp"
#include "control/world/world.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/run_as.hpp"

namespace quorvel::mesh {
namespace {

using namespace quorvel::testing;

std::string removed_text(const Result<proto::Device>& r) {
  return outcome(r, [](const proto::Device& d) { return "removed " + d.name; });
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

bool stored(World& n, const std::string& name) {
  const auto devices = n.stored_devices();
  return std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) { return d.name == name; });
}

TEST(RemoveDevice, WithoutSignedRulesTheControlServerRemovesIt) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    EXPECT_EQ(removed_text(co_await remove_device(o.alice.client, n.net, " nas ")), "removed nas");
    EXPECT_FALSE(stored(n, "nas"));
    auto again = co_await remove_device(o.alice.client, n.net, "nas");
    CO_ASSERT_FALSE(again);
    EXPECT_NE(control_refusal(again.error()), nullptr);
    co_await n.stop();
  });
}

TEST(RemoveDevice, WithSignedRulesANewVersionLeavesItOut) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    co_await n.sign(o.alice);
    const std::uint64_t first = n.newest_stored();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"alice-laptop", "an admin device cannot remove itself"},
        {upper(crypto::to_hex(o.alice.id())), "an admin device cannot remove itself"},
        {"ghost", "device not found"},
        {"NAS", "device not found"},  // names match exactly
    };
    for (const auto& [text, expected] : refused)
      EXPECT_EQ(removed_text(co_await remove_device(o.alice.client, n.net, text)), expected) << text;
    EXPECT_EQ(removed_text(co_await remove_device(o.carol.client, n.net, "nas")), "only admin devices can do this");
    EXPECT_EQ(n.newest_stored(), first);

    // Accounts for commands chosen for the machine go with it: the rules
    // would name a machine that is not here.
    rules::RunAsPolicy run_as;
    run_as.uses.push_back(rules::RunAsUse{proto::run_as_scope::All{}, {}, std::nullopt});
    run_as.uses.push_back(rules::RunAsUse{proto::run_as_scope::Machine{o.nas.id()}, {"sqlcmd"}, std::nullopt});
    auto chosen = co_await edit_signed_rules(o.alice.client, n.net, [&](rules::Draft& d) -> Result<void> {
      d.document.run_as = rules::encode_run_as_part(run_as);
      return {};
    });
    CO_ASSERT_TRUE(chosen);
    EXPECT_EQ(n.newest_stored(), first + 1);

    const std::string key = " " + upper(crypto::to_hex(o.nas.id())) + "\t";
    EXPECT_EQ(removed_text(co_await remove_device(o.alice.client, n.net, key)), "removed nas");
    EXPECT_EQ(n.newest_stored(), first + 2);
    auto kept = n.kept(o.alice);
    CO_ASSERT_TRUE(kept != nullptr);
    EXPECT_EQ(rules::find_member(kept->document, o.nas.id()), nullptr);
    run_as.uses.pop_back();
    EXPECT_EQ(kept->document.run_as, rules::encode_run_as_part(run_as));

    // The control plane learns of the removal from the version and forgets
    // nas. Enrolled again, nas waits for an admin; a later version, which
    // still remembers the removal, leaves that wait alone.
    EXPECT_FALSE(stored(n, "nas"));
    {
      auto locked = n.server().lock_store();
      must(store::store_enrol_device(locked, n.network, o.nas.id(), info_of("nas"), proto::DeviceKind::Agent,
                                     proto::Role::Member, std::nullopt, {.approved_at_once = false},
                                     n.server().now_ms()));
    }
    const auto waits = [&] {
      const auto devices = n.stored_devices();
      return std::any_of(devices.begin(), devices.end(), [&](const proto::Device& d) {
        return d.id == o.nas.id() && d.status == proto::DeviceStatus::Pending;
      });
    };
    EXPECT_TRUE(waits());
    auto later = co_await edit_signed_rules(o.alice.client, n.net, [&](rules::Draft& d) -> Result<void> {
      d.document.run_as.clear();
      return {};
    });
    CO_ASSERT_TRUE(later);
    EXPECT_EQ(n.newest_stored(), first + 3);
    EXPECT_TRUE(waits()) << "a later version took the wait of nas";
    co_await n.stop();
  });
}

TEST(RemoveDevice, AWaitingDeviceIsTurnedAwayWithoutANewVersion) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    co_await n.sign(o.alice);
    const std::uint64_t first = n.newest_stored();
    store::EnrolOptions waits;
    waits.approved_at_once = false;
    WorldDevice box = n.enrol_machine("new-box", waits);
    // Named in capitals: a waiting device is found by the lower-cased text.
    auto refused = co_await remove_device(o.alice.client, n.net, "  New-Box ");
    if (!refused) ADD_FAILURE() << refused.error().text();
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, box.id());
    EXPECT_EQ(refused->name, "new-box");
    EXPECT_EQ(n.newest_stored(), first);
    EXPECT_FALSE(stored(n, "new-box"));
    // It waits no more, and the rules never had it.
    EXPECT_EQ(removed_text(co_await remove_device(o.alice.client, n.net, "new-box")), "device not found");
    EXPECT_EQ(n.newest_stored(), first);
    co_await n.stop();
  });
}

TEST(RemoveDevice, AWaitingDeviceIsNamedByItsKeyThenByItsNameInLowerCase) {
  proto::Waiting a, b, c;
  a.id.fill(0xab);
  a.name = "box";
  b.id.fill(0x0c);
  b.name = "twin";
  c.id.fill(0x0d);
  c.name = "twin";
  const std::vector<proto::Waiting> waiting{a, b, c};
  struct Case {
    std::string text;
    std::optional<std::uint8_t> found;  // the first byte of the device found
    std::string error;
  };
  const Case cases[] = {
      {" BOX\n", 0xab, ""},
      {upper(crypto::to_hex(a.id)), 0xab, ""},
      {"Twin", std::nullopt, "several devices called twin wait; use the key instead of the name"},
      {crypto::to_hex(c.id), 0x0d, ""},
      {"none", std::nullopt, ""},
  };
  for (const auto& cs : cases) {
    auto found = find_waiting_device(waiting, cs.text);
    if (!cs.error.empty()) {
      EXPECT_EQ(found ? std::string("found") : found.error().text(), cs.error) << cs.text;
      continue;
    }
    ASSERT_TRUE(found) << cs.text << ": " << found.error().text();
    EXPECT_EQ(found->has_value(), cs.found.has_value()) << cs.text;
    if (*found && cs.found) {
      EXPECT_EQ((**found).id[0], *cs.found) << cs.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::mesh
