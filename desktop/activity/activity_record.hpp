#pragma once
// One audit entry as the Activity page holds it: the entry as served, who
// acted (device and person, taken from the entry's peer text "name" or
// "name (person)"), its local time, whether its signature verified when it
// was fetched, and a lower-case text the search looks in. Also the filter
// value, the kind of a record and the predicate that decides what is shown.

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mesh/rules/audit_log.hpp"
#include "proto/audit.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

struct ActivityRecord {
  proto::AuditEntry entry;
  std::optional<std::string> device;
  // The device's name is not known: `device` holds a text for it.
  bool device_unknown = false;
  std::optional<std::string> person;  // e-mail
  // The peer text's brackets held the short key of the record's peer (the
  // first 12 lower-case hex digits of its key) rather than a person.
  bool short_key_matches = false;
  std::optional<proto::EndpointId> device_id;
  std::tm local{};
  bool signature_valid = false;
  std::string search;

  std::uint64_t time_ms() const { return entry.signed_.record.time_ms; }
  const std::optional<std::string>& machine() const { return entry.source; }
};

// The writers' keys met while building records on one thread, each checked
// once for all of that writer's records, as the log check does.
using mesh::rules::WriterKeys;

// Made once when the entry is fetched; `control` verifies the control
// plane's own records. The peer text is "name" or "name (short key)" or
// "name (person)".
ActivityRecord build_activity_record(proto::AuditEntry entry, const proto::EndpointId& control, WriterKeys& keys);

// Records of unknown devices take the name and person of another record of
// the same device id (the last one in the list wins).
void fill_unknown_devices(std::vector<ActivityRecord>& records);

using People = std::vector<std::pair<std::string, std::string>>;  // (e-mail, name)

// The network's people as the pages name them, in the list's order.
People people_of(std::span<const proto::User> users);

// The person's trimmed name when the list has one, else the e-mail.
std::string person_name(const People& people, const std::string& email);

// 0 all, 1 commands, 2 shells, 3 screens, 4 files, 5 ports, 6 refused and
// revoked, 7 network changes, 8 failed log checks.
inline constexpr std::uint8_t kind_failed_checks = 8;
std::uint8_t record_kind(const proto::AuditEvent& event);

struct ActivityFilter {
  struct Anyone {
    bool operator==(const Anyone&) const = default;
  };
  struct Person {
    std::string email;
    bool operator==(const Person&) const = default;
  };
  struct DeviceNamed {
    std::string name;
    bool operator==(const DeviceNamed&) const = default;
  };
  struct AllMachines {
    bool operator==(const AllMachines&) const = default;
  };
  struct NetworkChanges {
    bool operator==(const NetworkChanges&) const = default;
  };
  struct Machine {
    std::string name;
    bool operator==(const Machine&) const = default;
  };
  std::variant<Anyone, Person, DeviceNamed> by;
  std::variant<AllMachines, NetworkChanges, Machine> place;
  std::uint8_t kind = 0;
  std::string search;
  std::uint64_t time_window = 0;  // seconds; 0 any time
  std::uint64_t cleared = 0;      // Unix ms; 0 none
  bool operator==(const ActivityFilter&) const = default;
};

// The default filter, keeping `cleared`.
void reset_filter(ActivityFilter& filter);
bool is_default_filter(const ActivityFilter& filter);

using Problems = std::map<std::uint64_t, std::string>;  // record id -> problem

struct RecordProblem {
  std::string text;
  bool signature = false;
};
std::optional<RecordProblem> record_problem(const Problems& problems, const ActivityRecord& record);

// Who acted, in words.
std::string record_actor(const People& people, const ActivityRecord& record);

bool record_matches(const ActivityFilter& filter, const ActivityRecord& record, const People& people,
                    const Problems& problems, std::uint64_t now_ms);

std::uint64_t wall_now_ms();

}  // namespace quorvel::desktop
