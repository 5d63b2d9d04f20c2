#pragma once
// The HTTPS tests' devices: a device of the test world with the context that
// the HTTPS actions take (its link to the control plane, the network, its
// state folder), and the first version of the network's rules as its admin's
// app holds it.

#include <memory>
#include <string>

#include "control/world/world.hpp"
#include "mesh/https/actions.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::https::testing {

using namespace quorvel::testing;

struct TestDevice {
  WorldDevice device;
  HttpsContext context;
  std::shared_ptr<p2p::Endpoint> endpoint;
  rules::Bytes32 id() const { return endpoint->id(); }
  const RulesClient& client() const { return context.client; }
  std::shared_ptr<rules::Keeper> keeper() const { return rules::shared_keeper(id(), context.network, std::nullopt); }
  std::shared_ptr<const rules::CheckedRules> rules_held() const { return rules::keeper_rules(*keeper()); }
  const std::filesystem::path& state() const { return device.state; }
};

inline TestDevice https_device(const World& w, WorldDevice d) {
  TestDevice t;
  t.endpoint = d.endpoint;
  t.context.client = d.client;
  t.context.network = w.net;
  t.context.state_dir = d.state;
  t.device = std::move(d);
  return t;
}

// Alice (an admin) and Carol (a member) with an app each, as the tests join them.
inline void office_people(World& w) {
  w.add_person("alice@example.com", proto::Role::Admin, "Alice");
  w.add_person("carol@example.com", proto::Role::Member, "Carol");
}

inline Task<TestDevice> join_app(World& w, const std::string& email, const std::string& host) {
  co_return https_device(w, co_await w.join_app(email, host));
}
inline Task<TestDevice> join_machine(World& w, const std::string& host) {
  co_return https_device(w, co_await w.join_machine(host));
}

// The admin's first version: the rules are signed, and the admin's app holds them.
inline Task<void> sign_rules(World& w, const TestDevice& admin) {
  co_await w.sign(admin.device);
  auto keeper = admin.keeper();
  must(co_await sync_signed_rules(admin.client(), *keeper));
}

}  // namespace quorvel::mesh::https::testing
