// Joining, the view of the network a device gets, and the admins' changes
// of devices.

#include <algorithm>
#include <cctype>
#include <optional>
#include <fmt/format.h>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/server/network_view.hpp"
#include "control/server/rows_cache.hpp"
#include "control/server/shared_views.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"
#include "control/store/sqlite.hpp"
#include "control/wire/access.hpp"

namespace quorvel::server {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel_control");
  return logger;
}

std::string_view kind_name(proto::DeviceKind kind) { return kind == proto::DeviceKind::Agent ? "Agent" : "Client"; }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so it must not outlive that text. Text of spaces
// alone comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

namespace {

// What one join brings out of its transaction, so that handle_join() can answer without going back
// to the store for the rules or the relays.
struct JoinStep {
  store::StoredDevice joined;
  bool is_signed = false;
  NetworkRelayLists relays;
};

// The join and its audit record, in one transaction committed together with
// the joins that queued beside it: one wait for the disk serves them all,
// and one turn at the store's lock with the relays read in it. A refused
// join leaves nothing behind and takes no other join with it.
Refusable<JoinStep> join_and_record(const ControlServer& server, const EndpointId& id, const rq::Join& request) {
  // The callback can return only a bool, so the full result, value or refusal, leaves through this
  // variable. It is optional because there is nothing to hold until the callback has run.
  std::optional<Refusable<JoinStep>> outcome;
  auto steps = [&](store::LockedStore& locked) -> bool {
    auto step = [&]() -> Refusable<JoinStep> {
      auto joined = store::store_join(locked, request.key, id, request.info, server.now_ms(), request.machine);
      if (!joined) return refuse(answer_from_store_error(joined.error()));
      auto is_signed = store::store_has_signed_rules(locked, joined->network);
      // Two layers are checked here: first whether the lookup itself worked, then, through
      // *is_signed further down, what it found.
      if (!is_signed) return refuse(storage_error(is_signed.error()));
      const auto& device = joined->device;
      std::string text = joined->person ? fmt::format("{} enrolled {} as {} with an invite", *joined->person,
                                                      device.name, kind_words(device))
                                        : fmt::format("{} joined as {} ({})", device.name, kind_words(device),
                                                      device.info.os);
      // An audit text can thus read "desk joined as ... (...); it waits for approval". Under
      // signed rules the ending is left out, even for a pending device.
      if (device.status == proto::DeviceStatus::Pending && !*is_signed) text += "; it waits for approval";
      // Written through the locked store, so the record belongs to the same transaction as the
      // join. A failure to read the relays after it refuses the whole step, record included.
      record_audit(server, locked, joined->network, id, text);
      auto relays = relays_for_network(locked, joined->network);
      if (!relays) return refuse(std::move(relays).error());
      return JoinStep{std::move(*joined), *is_signed, std::move(*relays)};
    }();
    // Read before the move below, since step should not be relied on afterwards. False tells the
    // store that this join is refused.
    const bool ok = step.has_value();
    outcome.emplace(std::move(step));
    return ok;
  };
  // Two kinds of failure stay apart: an error here is the store's own and becomes a storage error,
  // while a refused join is carried in outcome and returned below with its own reason.
  auto committed = server.store().commit_together(steps);
  if (!committed) return refuse(storage_error(committed.error()));
  // The dereference relies on the callback having run whenever commit_together() reports no error.
  return std::move(*outcome);
}

}  // namespace

// Logging and announcing wait until join_and_record() has returned a committed join, so others are
// not told of a device that the store then fails to keep.
Answered handle_join(const ControlServer& server, const EndpointId& id, const rq::Join& request) {
  auto step = join_and_record(server, id, request);
  if (!step) return refuse(std::move(step).error());
  const auto& joined = step->joined;
  const auto& device = joined.device;
  log().info("device enrolled device={} kind={} network={}", device.name, kind_name(device.kind),
             joined.network_name);
  const bool active_client = device.kind == proto::DeviceKind::Client && device.status == proto::DeviceStatus::Active;
  // The flag is true for any device under signed rules and otherwise only for an active client: a
  // pending client, or an agent of any status, gives false when the rules are not signed.
  announce_join(server, joined.network, Joined{device.id, step->is_signed || active_client});
  // The relay lists are moved out of step while device still refers into step->joined. That works
  // because they are separate members, so with_presence() reads an intact device whatever the
  // order of the moves.
  return proto::control_answer::Joined{joined.network, with_presence(server, device), std::move(step->relays.relays),
                                       std::move(step->relays.fallback)};
}

Refusable<std::vector<proto::Device>> network_view(const ControlServer& server, const Caller& caller) {
  // A device that is not active sees itself and nothing else, and the network's rows are not even
  // fetched for it.
  if (caller.device.status != proto::DeviceStatus::Active) return std::vector<proto::Device>{caller.device};
  auto rows = network_rows(server, caller.network);
  if (!rows) return refuse(std::move(rows).error());
  return caller_view(server, **rows, caller);
}

// A reference names the caller itself by its exact name or its id in hex.
static bool names_itself(const Caller& caller, std::string_view ref) {
  const auto text = trim(ref);
  // The name is compared with its case, the id without: for a device named "Desk", " Desk "
  // matches after trimming but "desk" does not. Only the typed text is lowered, so the match
  // relies on hex_id() giving lower-case digits.
  return text == caller.device.name || lower(text) == hex_id(caller.device.id);
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::RemoveDevice& request) {
  // Comes before the store is touched, so a refused request changes nothing and leaves no audit
  // record.
  if (names_itself(admin, request.device)) {
    return refuse(ControlErrorCode::Invalid, "an admin device cannot remove itself");
  }
  // The lambda bounds the lock's life: it is released as soon as the removal returns, before the
  // logging, the audit record and the announcement below, which are given the server and not the
  // locked store.
  store::StoreResult<store::RemovedDevice> removed = [&] {
    auto locked = server.lock_store();
    return store::store_remove_device(locked, admin.network, request.device);
  }();
  if (!removed) return refuse(answer_from_store_error(removed.error()));
  const auto& device = removed->device.device;
  log().info("device removed by={} device={}", admin.device.name, device.name);
  std::string text = fmt::format("removed device {}", device.name);
  // Rules and join keys that went with the device are named in the same record, for example
  // "removed device desk; removed the rules that named it: A, B; deleted 2 join key(s)". Either
  // part is left out when there is nothing to tell.
  if (!removed->rules.empty()) {
    std::vector<std::string> parts;
    for (const auto& rule : removed->rules) parts.push_back(wire::access_rule_text(rule.spec));
    text += "; removed the rules that named it: " + fmt::format("{}", fmt::join(parts, ", "));
  }
  if (removed->deleted_keys > 0) text += fmt::format("; deleted {} join key(s)", removed->deleted_keys);
  record_audit(server, admin.network, admin.device.id, text);
  // Announced last, once the removal is done and the audit call has returned.
  announce_change(server, admin.network);
  return proto::control_answer::Removed{device};
}

// Follows the same order as a removal: change under the lock, then log, record and announce
// without it. A refusal by the store returns before any of these.
Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::ApproveDevice& request) {
  store::StoreResult<store::StoredDevice> approved = [&] {
    auto locked = server.lock_store();
    return store::store_approve_device(locked, admin.network, request.device);
  }();
  if (!approved) return refuse(answer_from_store_error(approved.error()));
  const auto& device = approved->device;
  log().info("device approved by={} device={}", admin.device.name, device.name);
  std::string text = fmt::format("approved device {}", device.name);
  // The person is optional, so the record reads "approved device desk of ann" or just "approved
  // device desk".
  if (approved->person) text += fmt::format(" of {}", *approved->person);
  record_audit(server, admin.network, admin.device.id, text);
  announce_change(server, admin.network);
  return proto::control_answer::Approved{with_presence(server, device)};
}

Answered handle_admin_request(const ControlServer& server, const Caller& admin, const rq::SetTags& request) {
  store::StoreResult<store::StoredDevice> tagged = [&] {
    auto locked = server.lock_store();
    return store::store_set_device_tag(locked, admin.network, request.device, request.add, request.remove);
  }();
  if (!tagged) return refuse(answer_from_store_error(tagged.error()));
  const auto& device = tagged->device;
  // Taken from the device the store returned, not from the request, so log and audit show the
  // whole set after the change. It is empty when no tag is left.
  const std::string tags = fmt::format("{}", fmt::join(device.tags, " "));
  log().info("tags changed by={} device={} tags={}", admin.device.name, device.name, tags);
  record_audit(server, admin.network, admin.device.id, fmt::format("tags of {}: {}", device.name, tags));
  announce_change(server, admin.network);
  return proto::control_answer::Tagged{with_presence(server, device)};
}

}  // namespace quorvel::server
