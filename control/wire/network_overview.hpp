#pragma once
// The website console's view of its network (proto/network_overview.hpp),
// assembled from the store for the device the console was opened for.
//
// The console handler first checks that the device is an admin device, then
// reads the device list as that device is given it and the network's map
// (both take the store's lock by themselves and answer their own failures),
// and hands both here. Everything else is read under one hold of the lock,
// so it is consistent within itself; the device list and the map may be a
// moment older.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "control/store/devices.hpp"
#include "control/store/store.hpp"
#include "control/store/trust.hpp"
#include "proto/control_answer.hpp"
#include "proto/network_overview.hpp"

namespace quorvel::wire {

// The console's device as the admin check found it: its record, its
// network's id (the key of every read) and name.
using OverviewCaller = store::StoredDevice;

// The overview, or the answer sent in its place.
using OverviewOrAnswer = expected<proto::Overview, proto::ControlError>;

OverviewOrAnswer build_network_overview(store::Store& store, OverviewCaller caller, std::vector<proto::Device> devices,
                                        proto::Map map, std::uint64_t now_ms);

// Logs the failure ("registry error: {}") and gives the storage-failure refusal.
proto::ControlError answer_store_failure(const store::StoreError& error);

}  // namespace quorvel::wire
