/*
 * Turns served audit entries into the records the Activity page holds, and answers its questions
 * about them: who acted, what kind of event it was, what is wrong with it and whether the filter
 * shows it. The costly work, checking the signature and preparing the local time and search text,
 * happens once in build_activity_record, so the filter can run over many records cheaply.
 * fill_unknown_devices then works on a whole list, since it borrows names from other records.
 * People's names and log check problems are passed in with each call, so changes to them need no
 * rebuilt records.
 */
#include "desktop/activity/activity_record.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/activity/activity_sentence.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/audit_sentences.hpp"

namespace quorvel::desktop {

namespace {

// Counted in hex digits, two to a byte, so the code takes 12 / 2 = 6 bytes of the key.
constexpr std::size_t short_key_digits = 12;

bool outcome_ok(const proto::Outcome& outcome) { return std::holds_alternative<proto::outcome::Ok>(outcome); }

}  // namespace

// A clock set before 1970 counts as 0, since a negative value would become a huge unsigned one.
std::uint64_t wall_now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ActivityRecord build_activity_record(proto::AuditEntry entry, const proto::EndpointId& control, WriterKeys& keys) {
  ActivityRecord r;
  const auto& record = entry.signed_.record;
  if (entry.peer) {
    std::string_view text = *entry.peer;
    if (text.ends_with(')')) {
      // Searches from the right, so a device name may hold brackets itself. "laptop (ann)" has its
      // " (" at 6: the device is "laptop" and the person is the 3 characters from position 8,
      // "ann".
      const auto open = text.substr(0, text.size() - 1).rfind(" (");
      if (open != std::string_view::npos) {
        r.device = std::string(text.substr(0, open));
        r.person = std::string(text.substr(open + 2, text.size() - 1 - open - 2));
      }
    }
    // Without a bracketed end the whole text is the device's name.
    if (!r.device) r.device = std::string(text);
  }
  // Brackets that hold the peer's own short key name no person.
  if (record.peer && r.person && r.person->size() == short_key_digits &&
      *r.person == crypto::to_hex(std::span(record.peer->data(), short_key_digits / 2))) {
    r.short_key_matches = true;
    r.person.reset();
  }
  r.device_id = record.peer;
  // A key without peer text still gets something to show: its first 12 hex digits, flagged so that
  // fill_unknown_devices can replace them.
  if (!r.device && record.peer) {
    r.device_unknown = true;
    r.device = crypto::to_hex(std::span(record.peer->data(), short_key_digits / 2));
  }
  const std::time_t secs = static_cast<std::time_t>(record.time_ms / 1000);
  localtime_r(&secs, &r.local);
  // An entry without a source id is checked against the control plane's key.
  const auto& signer = entry.source_id ? *entry.source_id : control;
  r.signature_valid = keys.verifies(record, entry.signed_.sig, signer);
  // Lower-cased once here; record_matches lower-cases only what the user typed.
  r.search = lower(mesh::rules::describe_audit_event(record.event) + " " + entry.peer.value_or("") + " " +
                   entry.source.value_or(""));
  // The move comes last because record, signer and the search text all read from entry.
  r.entry = std::move(entry);
  return r;
}

// Works in two passes, so a name can come from a record before or after the unknown one. Only
// records with a known device are collected, so a short key is never passed on as a name.
void fill_unknown_devices(std::vector<ActivityRecord>& records) {
  std::map<proto::EndpointId, std::pair<std::optional<std::string>, std::optional<std::string>>> known;
  for (const auto& r : records)
    if (r.device_id && !r.device_unknown) known[*r.device_id] = {r.device, r.person};
  if (known.empty()) return;
  for (auto& r : records) {
    if (!r.device_unknown || !r.device_id) continue;
    auto it = known.find(*r.device_id);
    if (it == known.end()) continue;
    r.device = it->second.first;
    r.person = it->second.second;
    r.device_unknown = false;
  }
}

People people_of(std::span<const proto::User> users) {
  People out;
  out.reserve(users.size());
  for (const auto& u : users) out.emplace_back(u.email, u.name);
  return out;
}

// A blank name does not end the search: a later entry with the same e-mail may still supply one.
std::string person_name(const People& people, const std::string& email) {
  for (const auto& [e, name] : people)
    if (e == email) {
      const auto trimmed = trim(name);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  return email;
}

// Refused use is grouped by result: a port, network, USB or similar opening counts as 5 when its
// outcome is Ok and as 6 otherwise. A command that file_command recognises counts as files, 4, not
// commands. Types not named here fall into the last branch, 5.
std::uint8_t record_kind(const proto::AuditEvent& event) {
  namespace ev = proto::audit_event;
  return std::visit(
      [](const auto& e) -> std::uint8_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Rejected> || std::is_same_v<T, ev::Denied> ||
                      std::is_same_v<T, ev::Revoked> || std::is_same_v<T, ev::RejectedMore>)
          return 6;
        else if constexpr (std::is_same_v<T, ev::Exec>)
          return file_command(e.argv) ? 4 : 1;
        else if constexpr (std::is_same_v<T, ev::ShellStart> || std::is_same_v<T, ev::ShellAttach> ||
                           std::is_same_v<T, ev::ShellEnd>)
          return 2;
        else if constexpr (std::is_same_v<T, ev::Stat> || std::is_same_v<T, ev::List> ||
                           std::is_same_v<T, ev::Download> || std::is_same_v<T, ev::Upload>)
          return 4;
        else if constexpr (std::is_same_v<T, ev::Control>)
          return 7;
        else if constexpr (std::is_same_v<T, ev::ScreenStart> || std::is_same_v<T, ev::ScreenEnd>)
          return 3;
        else if constexpr (std::is_same_v<T, ev::PortOpen> || std::is_same_v<T, ev::NetworkUse> ||
                           std::is_same_v<T, ev::SubnetUse> || std::is_same_v<T, ev::DeviceOpen> ||
                           std::is_same_v<T, ev::ExitUse> || std::is_same_v<T, ev::UsbImport>)
          return outcome_ok(e.outcome) ? 5 : 6;
        else if constexpr (std::is_same_v<T, ev::RunAsPassword>)
          return 1;
        else
          return 5;  // the closing events
      },
      event);
}

void reset_filter(ActivityFilter& filter) {
  const auto cleared = filter.cleared;
  filter = ActivityFilter{};
  filter.cleared = cleared;
}

bool is_default_filter(const ActivityFilter& filter) {
  ActivityFilter d;
  // Copies cleared first, so a cleared list alone does not make the filter count as changed.
  d.cleared = filter.cleared;
  return filter == d;
}

// Reports one problem, the gravest first: a bad signature, then a failed log check, then a broken
// chain.
std::optional<RecordProblem> record_problem(const Problems& problems, const ActivityRecord& record) {
  if (!record.signature_valid)
    return RecordProblem{"The signature does not match. Someone changed this record after it was written.", true};
  if (auto it = problems.find(record.entry.id); it != problems.end())
    return RecordProblem{"Failed the check: " + it->second + ".", false};
  if (!record.entry.chain_ok)
    return RecordProblem{
        "It does not follow the record before it: records are missing or were changed, or the machine started a "
        "new log.",
        false};
  return std::nullopt;
}

std::string record_actor(const People& people, const ActivityRecord& record) {
  // Comes first because this event sums up many devices, so no single actor fits.
  if (std::holds_alternative<proto::audit_event::RejectedMore>(record.entry.signed_.record.event))
    return "Unknown devices";
  if (record.person) return person_name(people, *record.person);
  if (record.device) return record.device_unknown ? "Unknown device " + *record.device : *record.device;
  return "The operator";
}

// Each test can only reject, so a record is shown when it passes them all. The text search comes
// last, as it is the dearest.
bool record_matches(const ActivityFilter& filter, const ActivityRecord& record, const People& people,
                    const Problems& problems, std::uint64_t now_ms) {
  // An absent person differs from any e-mail, so records without one are rejected too.
  if (auto* p = std::get_if<ActivityFilter::Person>(&filter.by); p && record.person != p->email) return false;
  if (auto* d = std::get_if<ActivityFilter::DeviceNamed>(&filter.by); d && record.device != d->name) return false;
  if (std::holds_alternative<ActivityFilter::NetworkChanges>(filter.place) && record.machine()) return false;
  if (auto* m = std::get_if<ActivityFilter::Machine>(&filter.place); m && record.machine() != m->name) return false;
  // Kind 8 is no kind of event but asks for records with a problem, so it must be handled before
  // record_kind is compared.
  if (filter.kind == kind_failed_checks) {
    if (!record_problem(problems, record)) return false;
  } else if (filter.kind != 0 && record_kind(record.entry.signed_.record.event) != filter.kind) {
    return false;
  }
  if (filter.time_window != 0) {
    // The window is in seconds, and a huge one is capped instead of overflowing in the
    // multiplication.
    const std::uint64_t window_ms = filter.time_window > UINT64_MAX / 1000 ? UINT64_MAX : filter.time_window * 1000;
    // A window longer than the time since 1970 gives edge 0 rather than wrapping. A record exactly
    // at the edge is kept: now 100000 and 60 seconds give 40000.
    const std::uint64_t edge = now_ms > window_ms ? now_ms - window_ms : 0;
    if (record.time_ms() < edge) return false;
  }
  if (record.time_ms() < filter.cleared) return false;
  const auto wanted = lower(trim(filter.search));
  if (wanted.empty()) return true;
  if (record.search.find(wanted) != std::string::npos) return true;
  // The actor's display name depends on the people list and is not in record.search, so it is
  // looked up here.
  return lower(record_actor(people, record)).find(wanted) != std::string::npos;
}

}  // namespace quorvel::desktop
