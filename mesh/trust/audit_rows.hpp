#pragma once
// Audit entries of a machine's log as the activity list shows them: the
// peer's name and short key taken apart, the time in the local zone, a
// lower-case text to search in, and whether the record's signature holds.
// Pure conversion; the caller runs it off the window's thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/audit.hpp"

namespace quorvel::mesh::trust {

// The words a list shows for an event; the desktop gives its own.
using EventWords = std::function<std::string(const proto::AuditEvent&)>;

struct LocalTime {
  std::tm tm{};
  std::uint32_t nanos = 0;
};

struct AuditRow {
  proto::AuditEntry entry;
  std::string name;
  std::optional<std::string> short_key;
  // The short key is the first 6 bytes of the record's peer key.
  bool short_key_matches = false;
  LocalTime time;
  std::string search;
  bool verified = false;
};

// Name and short key of a peer text "name (short key)".
struct PeerText {
  std::string name;
  std::optional<std::string> short_key;
};
PeerText split_peer_text(const std::optional<std::string>& peer);

// `fallback` is the writer's key for entries that do not name their source.
AuditRow audit_row_from_record(const proto::AuditEntry& entry, const proto::EndpointId& fallback,
                               const EventWords& words);

}  // namespace quorvel::mesh::trust
