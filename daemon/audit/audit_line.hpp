#pragma once
// One line of audit.log: a signed record as compact JSON, keys in this order,
// ended by a single line feed:
//
//   {"log":"<16 hex>","seq":7,"time_ms":1700000000000,"prev":"<64 hex>",
//    "hash":"<64 hex>","peer":"<64 hex>"|null,"event":<event JSON>,"sig":"<128 or 10650 hex>"}
//
// `hash` is the record hash (mesh/rules/audit_record.hpp) written out so that
// a reader sees at once which line was changed. A reader takes the keys in
// any order, skips unknown ones, takes `peer` missing or null and needs all
// the others.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {

// A line as JSON gave it, before its encodings and its hash are checked.
struct AuditLine {
  std::string log;
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;
  std::string prev;
  std::string hash;
  std::optional<std::string> peer;
  proto::AuditEvent event;
  std::string sig;
};

// The line of a signed record, without its line feed.
std::string audit_line_text(const proto::SignedRecord& record);

// One JSON object of the line's shape (only blanks may follow it). Its
// errors are the JSON reader's; callers put "not a record: " in front.
Result<AuditLine> read_audit_line_json(std::string_view line);

// The record of a line, checked in this order: "log id: {why}", "prev is not
// a 32-byte hex hash", "peer is not a 32-byte hex ID", "the record does not
// match its hash", "the signature is not hex". The signature itself is not
// checked here.
expected<proto::SignedRecord, std::string> parse_audit_line(const AuditLine& line);

// One line of a file as read: the record or why it is not one, and the
// line's length in bytes without its line feed.
struct ReadAuditLine {
  expected<proto::SignedRecord, std::string> record;
  std::size_t bytes = 0;
};

// The lines of a file's bytes, separated by single line feeds (a last line
// without one counts too); a line that is not JSON of the line's shape is
// "not a record: {JSON error}".
std::vector<ReadAuditLine> read_audit_lines(std::span<const std::uint8_t> file);

// The most an audit log file is read to. A log goes past its rotation size
// by at most the record that made it rotate, so a larger file was not
// written by this program.
inline constexpr std::size_t audit_read_limit = 32 * 1024 * 1024;

// read_audit_lines of the file at `path`; an error opening or reading it is
// returned as it is.
Result<std::vector<ReadAuditLine>> read_audit_records(const std::filesystem::path& path);

}  // namespace quorvel::daemon
