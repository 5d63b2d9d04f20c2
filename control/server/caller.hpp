#pragma once
// The checks every request family runs on its caller, the answers of store
// failures, and what follows every successful change (audit, announcement).

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "control/server/control_server.hpp"
#include "control/store/devices.hpp"
#include "proto/control_answer.hpp"

namespace quorvel::server {

using proto::ControlError;
using proto::ControlErrorCode;

template <class T>
using Refusable = expected<T, ControlError>;
using Answered = Refusable<proto::ControlAnswer>;

inline unexpected<ControlError> refuse(ControlErrorCode code, std::string message) {
  return unexpected<ControlError>(ControlError{code, std::move(message)});
}
inline unexpected<ControlError> refuse(ControlError error) { return unexpected<ControlError>(std::move(error)); }

// The caller as the store reads it, its `online` and `addrs` the live values.
using Caller = store::StoredDevice;

inline constexpr std::string_view not_enrolled_message = "this device is not enrolled; join with a key first";
inline constexpr std::string_view only_admins_message = "only admin devices can do this";
inline constexpr std::string_view busy_message = "too many requests; try again in a minute";
inline constexpr std::string_view own_stream_message = "this request needs its own stream";

// The device with its live presence and reported addresses filled in.
proto::Device with_presence(const ControlServer& server, proto::Device device);

// The caller from its stored record: live presence and addresses put in,
// and Expired for a client past its age limit now.
Caller as_caller(const ControlServer& server, store::StoredDevice stored);
// NotEnrolled when the store knows no such device.
Refusable<Caller> caller_device(const ControlServer& server, const EndpointId& id);
// caller_device, refusing pending and expired devices.
Refusable<Caller> check_device_access(const ControlServer& server, const EndpointId& id);
// check_device_access, then only an admin's device of a person.
Refusable<Caller> require_admin(const ControlServer& server, const EndpointId& id);

inline constexpr std::string_view disk_full_message =
    "the control plane's disk is full: it can store nothing until its operator makes room";
// Logs the cause and answers Internal "control plane storage error", or
// disk_full_message when the database found no room on its disk.
ControlError storage_error(const store::StoreError& error);
// The store's refusals keep their text; database failures become storage_error.
ControlError answer_from_store_error(const store::StoreError& error);

// One control audit record of the network, by `by` (none: the control
// server itself); a failure is logged, the change stays.
void record_audit(const ControlServer& server, std::string_view network, const std::optional<EndpointId>& by,
                  std::string_view text);
// The same inside a step of the store the caller holds (its transaction
// then commits the record with the change).
void record_audit(const ControlServer& server, store::LockedStore& locked, std::string_view network,
                  const std::optional<EndpointId>& by, std::string_view text);

// The first 5 bytes of an id as 10 hexadecimal digits, and the whole id.
std::string short_id(const EndpointId& id);
std::string hex_id(const EndpointId& id);

}  // namespace quorvel::server
