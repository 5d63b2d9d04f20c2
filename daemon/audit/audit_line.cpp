/*
 * Writes signed audit records as lines of JSON and reads them back in two stages.
 * read_audit_line_json takes the JSON apart and keeps hashes, ids and signature as text;
 * parse_audit_line then decodes these and compares the record's hash. read_audit_lines runs both
 * stages over a whole file and keeps a result for each line, good or bad, so one damaged line does
 * not hide the others.
 */
#include "daemon/audit/audit_line.hpp"

#include <fmt/format.h>

#include "base/hex_digit.hpp"
#include "base/private_file.hpp"
#include "base/strict_json.hpp"
#include "crypto/encoding.hpp"
#include "daemon/audit/audit_event_json.hpp"
#include "mesh/rules/audit_record.hpp"

namespace quorvel::daemon {
namespace {

using Json = nlohmann::ordered_json;

// The log id as a hexadecimal number of either case, in the words of the
// number parser: empty, a digit that is none, or too many digits.
expected<std::uint64_t, std::string> parse_log_id(std::string_view text) {
  if (text.empty()) return unexpected<std::string>("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // The digits are all checked before the number is built, so a text that is both too long and
  // holds a wrong character is reported for the character.
  for (char c : text) {
    if (hex_value(c) < 0) return unexpected<std::string>("invalid digit found in string");
  }
  for (char c : text) {
    const auto digit = static_cast<unsigned>(hex_value(c));
    // Above this bound, shifting by four bits would push set bits out at the top. Leading zeros
    // never reach it, so they may be of any number.
    if (value > (UINT64_MAX >> 4)) return unexpected<std::string>("number too large to fit in target type");
    value = value << 4 | digit;
  }
  return value;
}

bool read_hex32(std::string_view text, std::array<std::uint8_t, 32>& out) {
  // The length is tested first, so that exactly 64 digits go into the 32 bytes.
  return text.size() == 64 && crypto::from_hex_into(text, out).has_value();
}

}  // namespace

std::string audit_line_text(const proto::SignedRecord& signed_record) {
  const proto::AuditRecord& r = signed_record.record;
  // The quotes are part of this text because null has to stand without them.
  const std::string peer = r.peer ? fmt::format("\"{}\"", crypto::to_hex(*r.peer)) : std::string("null");
  // The hash is computed from the record at each writing. The texts put between quotes here are
  // hexadecimal and need no JSON escaping; the event's text is already JSON.
  return fmt::format(
      R"({{"log":"{:016x}","seq":{},"time_ms":{},"prev":"{}","hash":"{}","peer":{},"event":{},"sig":"{}"}})", r.log,
      r.seq, r.time_ms, crypto::to_hex(r.prev), crypto::to_hex(mesh::rules::audit_record_hash(r)), peer,
      audit_event_json_text(r.event), crypto::to_hex(signed_record.sig));
}

Result<AuditLine> read_audit_line_json(std::string_view text) {
  const Json value = QV_TRY(json::parse(text));
  const auto object = QV_TRY(json::Object::of(value, "struct Line"));
  AuditLine line;
  line.log = QV_TRY(object.text("log"));
  line.seq = QV_TRY(object.unsigned_int("seq", UINT64_MAX));
  line.time_ms = QV_TRY(object.unsigned_int("time_ms", UINT64_MAX));
  line.prev = QV_TRY(object.text("prev"));
  line.hash = QV_TRY(object.text("hash"));
  line.peer = QV_TRY(object.optional_text("peer"));
  // The event is decoded in this first stage, so a bad event makes the line "not a record" before
  // its hash is looked at.
  line.event = QV_TRY(audit_event_from_json(*QV_TRY(object.require("event"))));
  line.sig = QV_TRY(object.text("sig"));
  return line;
}

expected<proto::SignedRecord, std::string> parse_audit_line(const AuditLine& line) {
  proto::SignedRecord out;
  proto::AuditRecord& r = out.record;
  const auto log = parse_log_id(line.log);
  if (!log) return unexpected<std::string>("log id: " + log.error());
  r.log = *log;
  r.seq = line.seq;
  r.time_ms = line.time_ms;
  if (!read_hex32(line.prev, r.prev)) return unexpected<std::string>("prev is not a 32-byte hex hash");
  if (line.peer) {
    proto::EndpointId peer{};
    if (!read_hex32(*line.peer, peer)) return unexpected<std::string>("peer is not a 32-byte hex ID");
    r.peer = peer;
  }
  r.event = line.event;
  // The hash covers the record, so its fields must be filled in before this step. The comparison
  // is of text: a hash written in another letter case than to_hex uses does not match.
  if (crypto::to_hex(mesh::rules::audit_record_hash(r)) != line.hash)
    return unexpected<std::string>("the record does not match its hash");
  auto sig = crypto::from_hex(line.sig);
  if (!sig) return unexpected<std::string>("the signature is not hex");
  out.sig = std::move(*sig);
  return out;
}

std::vector<ReadAuditLine> read_audit_lines(std::span<const std::uint8_t> file) {
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::vector<ReadAuditLine> out;
  std::size_t at = 0;
  // "a\nb" and "a\nb\n" both give two lines, while an empty line in the middle counts as one and
  // fails as JSON.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view one = text.substr(at, end - at);
    // An expected needs a content from the start; this empty error is replaced in both branches
    // below.
    ReadAuditLine line{unexpected<std::string>(std::string()), one.size()};
    auto parsed = read_audit_line_json(one);
    if (!parsed) {
      line.record = unexpected<std::string>("not a record: " + parsed.error().text());
    } else {
      line.record = parse_audit_line(*parsed);
    }
    out.push_back(std::move(line));
    at = end + 1;
  }
  return out;
}

Result<std::vector<ReadAuditLine>> read_audit_records(const std::filesystem::path& path) {
  const auto bytes = QV_TRY(read_state_file(path, audit_read_limit));
  return read_audit_lines(bytes);
}

}  // namespace quorvel::daemon
