#pragma once
// What the control server's watch streams keep in the store: when a device
// was last connected, the halves a stream reported, and the run-as data a
// machine is sent.

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

StoreResult<void> store_set_last_seen(LockedStore& store, const proto::EndpointId& id, std::uint64_t now_ms);

// The open halves towards the control server that the sender's stream
// reported become closed; its other open halves unknown since now_ms.
StoreResult<void> store_withdraw_stream_halves(LockedStore& store, const proto::EndpointId& sender,
                                               std::uint64_t stream, std::uint64_t now_ms);

// The network's run-as policy in its stored wire form; empty when none.
StoreResult<std::vector<std::uint8_t>> store_run_as_policy(LockedStore& store, std::string_view network);
// The passwords sealed to the machine, in account order.
StoreResult<std::vector<proto::SealedPassword>> store_sealed_passwords(LockedStore& store,
                                                                       const proto::EndpointId& machine);

// The passwords sealed to each device of the network, each device's in
// account order; the devices one of whose records does not read are named
// apart (store_sealed_passwords refuses them).
struct NetworkSealedPasswords {
  std::map<proto::EndpointId, std::vector<proto::SealedPassword>> by_device;
  std::set<proto::EndpointId> unreadable;
};
StoreResult<NetworkSealedPasswords> store_network_sealed_passwords(LockedStore& store, std::string_view network);

}  // namespace quorvel::store
