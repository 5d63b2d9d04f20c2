// Feeds arbitrary bytes, read as a page of the audit trail that the control
// plane serves, to the whole-log check and its continuity check, and every
// `Control` action in it to the removal note reader. Every input ends in a
// result with findings, never a crash.

#include <cstdint>
#include <span>

#include "mesh/rules/audit_log.hpp"
#include "proto/body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mesh::rules::removed_before_marker(text);

  auto page = proto::decode_body<proto::AuditPage>(bytes);
  if (!page) return 0;
  mesh::rules::LogCheck check;
  check.now_ms = UINT64_MAX;
  // A tip per source seen, so that the continuity check has work to do.
  for (const auto& e : page->entries)
    check.tips.try_emplace(e.source_id, mesh::rules::CheckTip{"tip", e.signed_.record.log, e.signed_.record.seq,
                                                               e.signed_.record.time_ms, e.signed_.record.prev});
  for (const auto& e : page->entries) mesh::rules::check_audit_entry(check, e);
  mesh::rules::finish_log_check(check);
  return 0;
}
