/*
 * Turns the id of a connected peer into a caller record and decides whether it may go on. The
 * checks stack: caller_device reads the store, check_device_access adds the status check and
 * require_admin the role check, each handing on a refusal from below unchanged. The error
 * functions map store failures to answers, and record_audit writes the trail under the store's
 * lock.
 */
#include "control/server/caller.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/store/audit.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

}  // namespace

std::string hex_id(const EndpointId& id) {
  std::string out;
  out.reserve(64);
  // Each byte gives exactly two digits, so 0x0a becomes "0a"; short_id relies on this when it cuts
  // 10 characters for 5 bytes.
  for (auto b : id) out += fmt::format("{:02x}", b);
  return out;
}

std::string short_id(const EndpointId& id) { return hex_id(id).substr(0, 10); }

proto::Device with_presence(const ControlServer& server, proto::Device device) {
  device.online = server.inner().presence.count(device.id) > 0;
  // With no reported addresses in the table, the device keeps the ones it came with.
  if (auto addrs = server.inner().addrs.get(device.id)) device.addrs = std::move(*addrs);
  return device;
}

Refusable<Caller> caller_device(const ControlServer& server, const EndpointId& id) {
  // The lambda ends the store lock with the read, before a failure is logged or as_caller takes
  // the locks of the live tables.
  store::StoreResult<std::optional<store::StoredDevice>> found = [&] {
    auto locked = server.lock_store();
    return store::store_get_device(locked, id);
  }();
  if (!found) return refuse(storage_error(found.error()));
  // The read worked but found no row; this is kept apart from a failed read, which answers
  // Internal.
  if (!*found) return refuse(ControlErrorCode::NotEnrolled, std::string(not_enrolled_message));
  return as_caller(server, std::move(**found));
}

Caller as_caller(const ControlServer& server, store::StoredDevice stored) {
  Caller caller = std::move(stored);
  caller.device = with_presence(server, std::move(caller.device));
  // The stored status says Active for a client past its age limit; the
  // moment is known only here.
  if (caller.device.status == proto::DeviceStatus::Active && caller.device.expires_ms &&
      *caller.device.expires_ms <= server.now_ms()) {
    // The limit itself counts as past: expires_ms 1000 is expired at now_ms 1000. Only this copy
    // changes; the stored status stays Active.
    caller.device.status = proto::DeviceStatus::Expired;
  }
  return caller;
}

Refusable<Caller> check_device_access(const ControlServer& server, const EndpointId& id) {
  auto caller = caller_device(server, id);
  if (!caller) return caller;
  switch (caller->device.status) {
    case proto::DeviceStatus::Pending:
      return refuse(ControlErrorCode::PendingApproval,
                    fmt::format("this device ({}) has no access until an admin approves it", caller->device.name));
    case proto::DeviceStatus::Expired:
      return refuse(ControlErrorCode::Expired,
                    "this device's access has expired: sign in on it again, or ask an admin for a new invite");
    // Every status without a case above is let through.
    default:
      return caller;
  }
}

Refusable<Caller> require_admin(const ControlServer& server, const EndpointId& id) {
  auto caller = check_device_access(server, id);
  if (!caller) return caller;
  // Both must hold: the Admin role on a device of another kind is refused too.
  if (caller->device.kind != proto::DeviceKind::Client || caller->device.role != proto::Role::Admin) {
    return refuse(ControlErrorCode::Forbidden, std::string(only_admins_message));
  }
  return caller;
}

ControlError storage_error(const store::StoreError& error) {
  log().warn("registry error: {}", error.display());
  // The one cause a device's person can pass on, and its operator mend.
  if (error.disk_full()) return ControlError{ControlErrorCode::Internal, std::string(disk_full_message)};
  return ControlError{ControlErrorCode::Internal, "control plane storage error"};
}

ControlError answer_from_store_error(const store::StoreError& error) {
  using Kind = store::StoreError::Kind;
  switch (error.kind()) {
    case Kind::InvalidKey:
      return ControlError{ControlErrorCode::InvalidKey, error.display()};
    case Kind::AlreadyEnrolled:
      return ControlError{ControlErrorCode::Forbidden, error.display()};
    case Kind::NotFound:
      return ControlError{ControlErrorCode::NotFound, error.display()};
    case Kind::Invalid:
      return ControlError{ControlErrorCode::Invalid, error.display()};
    // Database failures leave the switch for storage_error, which logs the detail and answers with
    // a general text.
    case Kind::Db:
      break;
  }
  return storage_error(error);
}

void record_audit(const ControlServer& server, std::string_view network, const std::optional<EndpointId>& by,
                  std::string_view text) {
  // Takes the store lock itself; a caller already holding it uses the other overload.
  auto locked = server.lock_store();
  record_audit(server, locked, network, by, text);
}

void record_audit(const ControlServer& server, store::LockedStore& locked, std::string_view network,
                  const std::optional<EndpointId>& by, std::string_view text) {
  auto endpoint = server.inner().endpoint.get();
  // The pointer reaches into the endpoint, which the local copy keeps alive through the write.
  // Until an endpoint is set the key is null.
  const crypto::SecretKey* key = endpoint && *endpoint ? &(*endpoint)->secret_key() : nullptr;
  auto written = store::store_record_control_audit(locked, network, by, text, server.now_ms(), key);
  if (!written) log().warn("writing the audit log: {}", written.error().display());
}

}  // namespace quorvel::server
