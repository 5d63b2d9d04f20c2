/*
 * Builds one activity row from an audit entry, without waiting or shared state. The peer text is
 * split first, because the short key found in it is then compared with the key in the record. The
 * signature check works on the record and the writer's key alone, so neither the split nor the
 * search text affects it.
 */
#include "mesh/trust/audit_rows.hpp"

#include <span>

#include "crypto/encoding.hpp"
#include "mesh/rules/audit_record.hpp"

namespace quorvel::mesh::trust {

namespace {

constexpr std::size_t short_key_chars = 12;

// Changes only A to Z; other bytes, such as those of accented letters in UTF-8, stay as they are.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Splits milliseconds into whole seconds and the rest: 1500 gives second 1 and 500000000
// nanoseconds.
LocalTime local_time(std::uint64_t time_ms) {
  LocalTime out;
  const auto secs = static_cast<std::time_t>(time_ms / 1000);
  out.nanos = static_cast<std::uint32_t>(time_ms % 1000) * 1'000'000u;
  localtime_r(&secs, &out.tm);
  return out;
}

}  // namespace

// Splits at the last " (" so that a name may hold brackets itself: "desk (lab) (ab12)" gives "desk
// (lab)" and "ab12". Text without that ending becomes the name whole, and no peer gives an empty
// name.
PeerText split_peer_text(const std::optional<std::string>& peer) {
  PeerText out;
  if (!peer) return out;
  const std::string& text = *peer;
  if (!text.empty() && text.back() == ')') {
    const std::string_view inner(text.data(), text.size() - 1);
    if (auto at = inner.rfind(" ("); at != std::string_view::npos) {
      out.name = std::string(inner.substr(0, at));
      out.short_key = std::string(inner.substr(at + 2));
      return out;
    }
  }
  out.name = text;
  return out;
}

AuditRow audit_row_from_record(const proto::AuditEntry& entry, const proto::EndpointId& fallback,
                               const EventWords& words) {
  AuditRow row;
  row.entry = entry;
  const proto::AuditRecord& record = entry.signed_.record;
  PeerText peer = split_peer_text(entry.peer);
  row.name = std::move(peer.name);
  row.short_key = std::move(peer.short_key);
  // Twelve hexadecimal characters stand for 6 bytes. A short key of another length, or a record
  // without a peer key, leaves the match false.
  if (record.peer && row.short_key && row.short_key->size() == short_key_chars) {
    const std::span<const std::uint8_t> head(record.peer->data(), short_key_chars / 2);
    row.short_key_matches = *row.short_key == crypto::to_hex(head);
  }
  row.time = local_time(record.time_ms);
  const std::string event = words ? words(record.event) : std::string();
  row.search = lower(event + " " + entry.peer.value_or("") + " " + entry.source.value_or(""));
  const proto::EndpointId& writer = entry.source_id ? *entry.source_id : fallback;
  row.verified = rules::audit_signature_verifies(record, entry.signed_.sig, writer);
  return row;
}

}  // namespace quorvel::mesh::trust
