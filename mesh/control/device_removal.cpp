/*
 * Takes a named device out of the network by one of three roads, tried in a fixed order.
 * remove_device loads the rules first; when none are held, the control plane does the removal
 * itself. With rules held, a device they do not admit is looked for among the waiting ones and
 * refused with a trust question, and other texts become an edit that take_device_out makes on a
 * draft. The waiting list has to be asked before the edit, because a device that only waits is not
 * in the document and would end as "device not found".
 */
#include "mesh/control/device_removal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "crypto/encoding.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/devices.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh {

namespace {

using Held = std::shared_ptr<const rules::CheckedRules>;

// Both forms must come from the same text. The name is compared with its case kept, so "Laptop"
// does not find "laptop", while a key typed in capitals is found through the lower-case form.
bool names_device(std::string_view trimmed, const std::string& lower, const proto::Bytes32& id,
                  const std::string& name) {
  return name == trimmed || crypto::to_hex(id) == lower;
}

// The draft edit: by key in either case, or by name exactly.
Result<proto::Device> take_device_out(rules::Draft& draft, std::string_view text) {
  const std::string_view trimmed = rules::trim_space(text);
  const std::string lower = rules::ascii_lower(trimmed);
  const auto& members = draft.document.devices;
  // Keys are tried over the whole list before any name, so a device named like another one's key
  // is not taken in its place.
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const rules::Member& m) { return crypto::to_hex(m.id) == lower; });
  if (it == members.end())
    it = std::find_if(members.begin(), members.end(), [&](const rules::Member& m) { return m.name == trimmed; });
  if (it == members.end()) return fail("device not found");
  // The id is copied because the iterator points into the draft's own list, which the removal
  // below changes.
  const proto::Bytes32 id = it->id;
  if (id == draft.by) return fail("an admin device cannot remove itself");
  auto removed = rules::draft_remove_devices(draft, std::span(&id, 1));
  if (removed.empty()) return fail("device not found");
  return std::move(removed.back());
}

}  // namespace

Result<std::optional<proto::Waiting>> find_waiting_device(const std::vector<proto::Waiting>& waiting,
                                                          std::string_view text) {
  const std::string lower = rules::ascii_lower(rules::trim_space(text));
  for (const proto::Waiting& w : waiting)
    if (crypto::to_hex(w.id) == lower) return std::optional<proto::Waiting>(w);
  // The loop goes on after a match, since only a full pass shows that the name is unique. Two
  // waiting devices called "laptop" give the error, one gives that device, and none gives an empty
  // optional, which is a success and not a failure.
  const proto::Waiting* found = nullptr;
  for (const proto::Waiting& w : waiting) {
    if (w.name != lower) continue;
    if (found) return fail(fmt::format("several devices called {} wait; use the key instead of the name", lower));
    found = &w;
  }
  if (!found) return std::optional<proto::Waiting>();
  return std::optional<proto::Waiting>(*found);
}

Task<Result<proto::Device>> remove_device(const RulesClient& client, const proto::Bytes32& network,
                                          std::string device) {
  const std::string text = device;
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto loaded = co_await load_rules(client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (const auto* held = std::get_if<Held>(&*loaded)) {
    const std::string trimmed(rules::trim_space(text));
    const std::string lower = rules::ascii_lower(trimmed);
    const auto admitted = devices_from_rules(**held, now_ms());
    const bool is_admitted = std::any_of(admitted.begin(), admitted.end(), [&](const proto::Device& d) {
      return names_device(trimmed, lower, d.id, d.name);
    });
    // A device the rules already describe skips the waiting list, even when a waiting device bears
    // the same name.
    if (!is_admitted) {
      const auto waiting = rules::keeper_waiting(*keeper);
      auto named = find_waiting_device(*waiting, text);
      if (!named) co_return fail(std::move(named).error());
      // An entry with again set gets no trust question: it goes on to the edit, like a text that
      // names no waiting device.
      if (*named && !(*named)->again) {
        proto::TrustRequest question = proto::trust_request::Refuse{(*named)->id};
        auto asking = ask_trust(client, std::move(question));
        auto answer = co_await std::move(asking);
        if (!answer) co_return fail(std::move(answer).error());
        // A refusal is no refused device: the device may still get in.
        if (auto* refused = std::get_if<proto::trust_answer::Refused>(&*answer))
          co_return fail(trust_refused(std::move(refused->error)));
        // The rules have no record of this device to give back, so one is put together from the
        // waiting entry. The place Machine gives an Agent, every other place a Client.
        proto::Device out;
        out.id = (*named)->id;
        out.name = (*named)->name;
        out.kind = (*named)->place == proto::Place::Machine ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
        out.info = (*named)->info;
        out.user = (*named)->email;
        out.status = proto::DeviceStatus::Pending;
        co_return out;
      }
    }
    // The change writes its result here through a reference, so this variable has to outlive the
    // edit; it does, because the edit is awaited before this frame returns.
    proto::Device removed;
    DraftChange change = [&removed, text](rules::Draft& draft) -> Result<void> {
      removed = QV_TRY(take_device_out(draft, text));
      return {};
    };
    auto editing = edit_signed_rules(client, network, std::move(change));
    auto edited = co_await std::move(editing);
    if (!edited) co_return fail(std::move(edited).error());
    // not_signed falls through to the control plane's own removal, the same end as when no rules
    // were held at loading.
    if (*edited != Edited::not_signed) co_return removed;
  }
  auto asking = ask_control_for<proto::control_answer::Removed>(client, proto::control_request::RemoveDevice{text});
  auto gone = co_await std::move(asking);
  if (!gone) co_return fail(std::move(gone).error());
  co_return std::move(gone->device);
}

}  // namespace quorvel::mesh
