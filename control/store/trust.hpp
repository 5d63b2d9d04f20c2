#pragma once
// A network's signed rules in the store: the newest document and directory
// (`trust`), every version's header (`trust_headers`), the post-quantum seals
// (`trust_seals`), the claims that admit devices (`trust_claims`) and the
// devices' post-quantum bindings (`trust_bindings`). Each record is one value
// of the body encoding in a BLOB column; a value that does not decode is the
// invalid-data error "{} of the signed rules cannot be read".
//
// The rules are checked before they are stored (the chain check runs outside
// the store's lock), so reading them back decodes without checking any
// signature again.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "control/store/store.hpp"
#include "mesh/rules/checked_rules.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::store {

// A network's signed rules as the server holds them: `headers` holds the
// newest version only when read from the store.
using Known = mesh::rules::CheckedRules;

// None when the network has no signed rules.
StoreResult<std::optional<Known>> store_load_trust(LockedStore& store, std::string_view network);

// Stores document, directory, the new headers with their seals and the kept
// claims in one transaction; the documents' members and claimed devices count
// as approved from now on. A header number that is stored already is refused
// (another version got in first).
StoreResult<void> store_save_trust(LockedStore& store, std::string_view network,
                                   std::span<const proto::SignedHeader> new_headers, const Known& known,
                                   std::uint64_t now_ms);

// Headers above `after`, ascending, at most `limit`, cut before their encoded
// sizes pass `budget_bytes` (at least one).
StoreResult<std::vector<proto::SignedHeader>> store_rules_headers_since(LockedStore& store, std::string_view network,
                                                                       std::uint64_t after, std::uint64_t limit,
                                                                       std::uint64_t budget_bytes);
StoreResult<std::vector<proto::Seal>> store_rules_seals(LockedStore& store, std::string_view network,
                                                       std::uint64_t first, std::uint64_t last);

// (device, version) for every device that reported a version above 0, by id.
StoreResult<std::vector<std::pair<proto::Bytes32, std::uint64_t>>> store_checked_devices(LockedStore& store,
                                                                                        std::string_view network);
StoreResult<void> store_set_checked(LockedStore& store, const proto::Bytes32& device, std::uint64_t number);

// By device.
StoreResult<std::vector<proto::Binding>> store_bindings(LockedStore& store, std::string_view network);
// False when a binding of that device is kept already (it stays).
StoreResult<bool> store_add_binding(LockedStore& store, std::string_view network, const proto::Binding& binding);

StoreResult<bool> store_asks_again(LockedStore& store, const proto::Bytes32& device);
StoreResult<std::optional<std::uint16_t>> store_device_host(LockedStore& store, const proto::Bytes32& device);

// Devices never approved and devices that ask again, oldest first; a device
// the document lists waits only when it asks again.
StoreResult<std::vector<proto::Waiting>> store_waiting_devices(LockedStore& store, std::string_view network,
                                                              const mesh::rules::Document& document);

// Whether a first version describes the network as the store holds it: its
// address ranges and settings, its approved devices with their names and its
// people with their roles.
StoreResult<bool> load_rules_context(LockedStore& store, std::string_view network, const Known& first);

}  // namespace quorvel::store
