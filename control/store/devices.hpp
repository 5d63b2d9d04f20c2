#pragma once
// Devices of the networks: enrolling by join key, the device queries,
// approval, tags and removal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/access.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"

namespace quorvel::store {

inline constexpr std::size_t max_devices_per_person = 64;
inline constexpr std::size_t max_device_tags = 32;
inline constexpr std::size_t max_tag_chars = 32;

// A device as the device query reads it, in any network, approved or
// waiting. `device.status` is Pending while it waits and Active otherwise:
// whether it has passed the age limit depends on the time, which the caller
// knows (`device.expires_ms` is that moment for a client device).
struct StoredDevice {
  proto::Device device;
  std::string network;
  std::string network_name;
  std::uint64_t max_device_age_secs = 0;
  // The owner's e-mail; none for machines.
  std::optional<std::string> person;
  // Of the last reported device information; none when it never reported.
  std::optional<std::string> version;
  bool approved = true;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> renewed_ms;
  std::optional<std::uint16_t> host;
};

StoreResult<std::optional<StoredDevice>> store_get_device(LockedStore& store, const proto::EndpointId& id);
// By name, or by the id in lower-case hex (white space around it ignored);
// NotFound "device {}".
StoreResult<StoredDevice> store_find_device(LockedStore& store, std::string_view network, std::string_view ref);
// Machines first, then by name.
StoreResult<std::vector<proto::Device>> store_list_devices(LockedStore& store, std::string_view network);
// The same devices in the same order, each as store_get_device reads it.
StoreResult<std::vector<StoredDevice>> store_list_stored_devices(LockedStore& store, std::string_view network);
StoreResult<void> store_set_device_info(LockedStore& store, const proto::EndpointId& id,
                                        const proto::DeviceInfo& info);

struct EnrolOptions {
  // None: as the network's approval setting says.
  std::optional<bool> approved_at_once;
  // Appended to the host name of a new device ("-app").
  std::string name_suffix;
};

// Enrols or renews the device in the network. Refusals: AlreadyEnrolled
// (enrolled in another network), "this device is already enrolled as {};
// remove it first", "this device belongs to somebody else here; an admin has
// to remove it first", "a person can have at most 64 devices; remove one first".
StoreResult<StoredDevice> store_enrol_device(LockedStore& store, std::string_view network,
                                             const proto::EndpointId& id, const proto::DeviceInfo& info,
                                             proto::DeviceKind kind, proto::Role role,
                                             const std::optional<std::string>& person, const EnrolOptions& options,
                                             std::uint64_t now_ms);

// One transaction: the key by the BLAKE3 hash of its text (InvalidKey when
// missing, used up or expired), the enrolment, the use counted. A device
// that joins `as_machine` with a key (or invitation) for a person's device
// is refused (Invalid, proto::person_key_for_machine_text) before anything changes.
StoreResult<StoredDevice> store_join(LockedStore& store, std::string_view key, const proto::EndpointId& id,
                                     const proto::DeviceInfo& info, std::uint64_t now_ms, bool as_machine = false);

// The person's device in the network, enrolled as a client with the person's role.
StoreResult<StoredDevice> store_enrol_for_person(LockedStore& store, std::string_view network, std::string_view email,
                                                 const proto::EndpointId& id, const proto::DeviceInfo& info,
                                                 const EnrolOptions& options, std::uint64_t now_ms);

// Refused while signed; "{} is not waiting for approval".
StoreResult<StoredDevice> store_approve_device(LockedStore& store, std::string_view network, std::string_view ref);

// Refused while signed; "invalid tag {}: use 1-32 lower-case letters, digits
// or dashes", "a device can have at most 32 tags".
StoreResult<StoredDevice> store_set_device_tag(LockedStore& store, std::string_view network, std::string_view ref,
                                               const std::vector<std::string>& add,
                                               const std::vector<std::string>& remove);

struct RemovedDevice {
  StoredDevice device;
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  std::uint64_t deleted_keys = 0;
};
// Refused while signed; one transaction with the rules that name it and the
// join keys it made.
StoreResult<RemovedDevice> store_remove_device(LockedStore& store, std::string_view network, std::string_view ref);

StoreResult<std::optional<std::uint64_t>> store_device_age_start(LockedStore& store, const proto::EndpointId& id);
// Drops a device that was never approved, and a request to be approved again.
StoreResult<void> store_refuse_device(LockedStore& store, const proto::EndpointId& id);

}  // namespace quorvel::store
