#pragma once
// The HTTPS post box of a network: per machine its last unanswered ask, the
// certificates an admin's device gave it, and what it reports to serve.
// Rows go with their device.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/https_msg.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

StoreResult<std::optional<proto::Entry>> store_https_entry(LockedStore& store, const proto::EndpointId& machine);
// The rows of the network's devices, by device name.
StoreResult<std::vector<proto::Entry>> store_list_https(LockedStore& store, std::string_view network);
StoreResult<std::vector<proto::MachineServing>> store_list_serving(LockedStore& store, std::string_view network);

// Keeps the ask as its machine's pending one (asked_ms = its time_ms).
StoreResult<void> store_https_ask(LockedStore& store, const proto::SignedAsk& ask);
StoreResult<void> store_https_serving(LockedStore& store, const proto::EndpointId& machine,
                                      const proto::Serving& serving, std::uint64_t at_ms);

// Stores the machine's certificates; the pending ask is cleared only when it
// is the one given (`asked_ms`), so that an ask that came meanwhile stays.
// The ask that was answered, when it was the pending one.
StoreResult<std::optional<proto::SignedAsk>> store_machine_certificate(LockedStore& store,
                                                                      const proto::EndpointId& machine,
                                                                      const std::vector<proto::ByteString>& certs,
                                                                      std::uint64_t asked_ms,
                                                                      const proto::EndpointId& by,
                                                                      std::uint64_t now_ms);

}  // namespace quorvel::store
