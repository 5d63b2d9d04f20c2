/*
 * Encodes audit records, signs and verifies them, and writes and reads the text of a removal note.
 * Signing and verifying both rebuild the same message from the hash of the encoded record, so a
 * change to the encoding changes hashes and signatures together. The ed25519 signature leads in
 * both signature forms, and the total length alone tells the forms apart. Writer and reader of the
 * note share one summary function: the reader parses the numbers, renders the summary again and
 * accepts only an identical text. Nothing is kept between calls.
 */
#include "mesh/rules/audit_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "crypto/contexts.hpp"
#include "crypto/encoding.hpp"
#include "crypto/mldsa65.hpp"
#include "crypto/pq_key.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh::rules {

// The copies into the signed message are not bounds-checked, so a context of another length has to
// stop the build here instead of overrunning the array or leaving zero bytes at its end.
static_assert(crypto::contexts::audit_record_signing.size() + 32 == audit_signed_message_bytes);
// The parts are cut out by offset: bytes 0 to 63 are ed25519, 64 to 3372 the ML-DSA-65 signature,
// 3373 to 5324 the public key.
static_assert(audit_ed_sig_bytes + crypto::mldsa65_signature_bytes + crypto::mldsa65_public_key_bytes ==
              audit_pq_sig_bytes);

std::vector<std::uint8_t> encode_audit_record(const AuditRecord& record) { return proto::encode_body(record); }

void encode_audit_event(const AuditEvent& event, std::vector<std::uint8_t>& out) {
  proto::encode_body_append(out, event);
}

crypto::Hash audit_record_hash(const AuditRecord& record) { return crypto::blake3(encode_audit_record(record)); }

// The context goes in front of the hash so that a signature over an audit record cannot pass for
// one over a message with a different context.
std::array<std::uint8_t, audit_signed_message_bytes> audit_signed_message(const AuditRecord& record) {
  std::array<std::uint8_t, audit_signed_message_bytes> message{};
  const auto context = crypto::contexts::audit_record_signing;
  std::copy(context.begin(), context.end(), message.begin());
  const crypto::Hash hash = audit_record_hash(record);
  std::copy(hash.begin(), hash.end(), message.begin() + context.size());
  return message;
}

std::vector<std::uint8_t> sign_audit_record(const AuditRecord& record, const crypto::SecretKey& key,
                                            bool post_quantum) {
  const auto message = audit_signed_message(record);
  const auto ed = key.sign(message);
  std::vector<std::uint8_t> sig(ed.begin(), ed.end());
  if (post_quantum) {
    const auto pair = crypto::device_pq_key(key);
    const auto pq = pair->sign(message);
    // The order of these two inserts is the layout that the verifying side cuts apart: signature
    // first, public key last.
    sig.insert(sig.end(), pq.begin(), pq.end());
    sig.insert(sig.end(), pair->public_key().begin(), pair->public_key().end());
  }
  return sig;
}

std::span<const std::uint8_t> audit_pq_public_key(std::span<const std::uint8_t> sig) {
  // Only the long form has a key at its tail. The returned view points into sig, so it is valid
  // only as long as those bytes are.
  if (sig.size() != audit_pq_sig_bytes) return {};
  return sig.subspan(audit_ed_sig_bytes + crypto::mldsa65_signature_bytes);
}

bool audit_signature_verifies(const AuditRecord& record, std::span<const std::uint8_t> sig,
                              std::span<const std::uint8_t> writer) {
  const auto key = crypto::VerifyingKey::from(writer);
  return key && audit_signature_verifies(record, sig, *key);
}

bool audit_signature_verifies(const AuditRecord& record, std::span<const std::uint8_t> sig,
                              const crypto::VerifyingKey& writer) {
  // The length is tested first because first() and subspan() below must not be called on a span
  // that is too short.
  if (sig.size() != audit_ed_sig_bytes && sig.size() != audit_pq_sig_bytes) return false;
  const auto message = audit_signed_message(record);
  if (!writer.verifies(message, sig.first(audit_ed_sig_bytes))) return false;
  if (sig.size() == audit_ed_sig_bytes) return true;
  return crypto::mldsa65_verify(audit_pq_public_key(sig), message,
                                sig.subspan(audit_ed_sig_bytes, crypto::mldsa65_signature_bytes));
}

// ---- the removal note ----------------------------------------------------------

namespace {

// The leading space is part of the marker, so the text in front of a match is exactly what
// summary_text returned.
constexpr std::string_view bracket_open = " [removed before ";
constexpr std::uint64_t ms_per_day = 86'400'000;

// Days since 1970-01-01 to a proleptic Gregorian date.
struct Date {
  std::uint64_t year;
  unsigned month, day;
};
// Works in eras of 400 years (146'097 days) and years that start in March. Day 0 gives z =
// 719'468, era 4, doe 135'080, yoe 369 and doy 306; mp is then 10, which means January, the day is
// 1, and the year is 369 + 1600 + 1 = 1970.
Date civil_from_days(std::uint64_t days) {
  // Shifted to 0000-03-01 so that leap days fall at the end of a year.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  return Date{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The reader compares against this wording, so after a change to it, notes already stored with the
// old wording read as ordinary actions.
std::string summary_text(std::uint64_t count, std::uint64_t before_ms, std::uint64_t days) {
  return fmt::format("removed {} activity record(s) stored before {} UTC: activity is kept for {} days", count,
                     utc_date_time(before_ms), days);
}

// Decimal digits with an optional leading "+", within the type.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Rejects an empty text, a minus sign and a second plus sign; from_chars itself takes no leading
  // plus, which is why it was removed above.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for T ends here: 4294967296 is no value for a 32-bit T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<proto::Bytes32> parse_hex32(std::string_view text) {
  proto::Bytes32 out{};
  if (text.size() != 64 || !crypto::from_hex_into(text, out)) return std::nullopt;
  return out;
}

// Returns at least one piece, even for an empty text, so callers may use front(). Two separators
// in a row give an empty piece, which the parsers then refuse.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

std::optional<LastRemoved> parse_item(std::string_view piece) {
  const auto parts = split(piece, " ");
  if (parts.size() != 4) return std::nullopt;
  LastRemoved item;
  if (parts[0] != "control") {
    item.source = parse_hex32(parts[0]);
    if (!item.source) return std::nullopt;
  }
  const auto log = parse_decimal<std::uint64_t>(parts[1]);
  const auto seq = parse_decimal<std::uint64_t>(parts[2]);
  const auto hash = parse_hex32(parts[3]);
  if (!log || !seq || !hash) return std::nullopt;
  item.log = *log;
  item.seq = *seq;
  item.hash = *hash;
  return item;
}

}  // namespace

std::string utc_date_time(std::uint64_t unix_ms) {
  const Date date = civil_from_days(unix_ms / ms_per_day);
  // The remainder of the day in whole seconds: 1'000'000'000'000 ms is day 11'574 plus 6400
  // seconds, shown as 2001-09-09 01:46:40.
  const std::uint64_t secs = unix_ms % ms_per_day / 1000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::string removal_note_text(std::uint64_t count, std::uint64_t before_ms, std::uint32_t days,
                              std::span<const LastRemoved> removed) {
  std::string text = summary_text(count, before_ms, days);
  text += fmt::format("{}{}", bracket_open, before_ms);
  for (const LastRemoved& item : removed)
    text += fmt::format("; {} {} {} {}", item.source ? crypto::to_hex(*item.source) : std::string("control"), item.log,
                        item.seq, crypto::to_hex(item.hash));
  text += "]";
  return text;
}

std::optional<RemovalNote> removed_before_marker(std::string_view action) {
  const std::size_t open = action.find(bracket_open);
  if (open == std::string_view::npos || !action.ends_with(']')) return std::nullopt;
  const std::size_t inside_at = open + bracket_open.size();
  if (inside_at > action.size() - 1) return std::nullopt;
  const auto pieces = split(action.substr(inside_at, action.size() - 1 - inside_at), "; ");

  RemovalNote note;
  const auto before = parse_decimal<std::uint64_t>(pieces.front());
  if (!before) return std::nullopt;
  note.before_ms = *before;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto item = parse_item(pieces[i]);
    if (!item) return std::nullopt;
    note.removed.push_back(*item);
  }

  // Everything before the marker has to be the summary; its count and days are read back only to
  // render it again.
  const std::string_view summary = action.substr(0, open);
  constexpr std::string_view removed_word = "removed ";
  if (!summary.starts_with(removed_word)) return std::nullopt;
  const std::string_view after_word = summary.substr(removed_word.size());
  const auto count = parse_decimal<std::uint64_t>(after_word.substr(0, after_word.find(' ')));
  if (!count) return std::nullopt;

  constexpr std::string_view kept_for = "kept for ";
  constexpr std::string_view days_word = " days";
  const std::size_t kept_at = summary.rfind(kept_for);
  if (kept_at == std::string_view::npos || !summary.ends_with(days_word)) return std::nullopt;
  const std::size_t days_at = kept_at + kept_for.size();
  // In "kept for days" the two patterns share one space, so days_at would lie past the end of the
  // number and the length below would wrap around.
  if (days_at > summary.size() - days_word.size()) return std::nullopt;
  const auto days = parse_decimal<std::uint32_t>(summary.substr(days_at, summary.size() - days_word.size() - days_at));
  if (!days) return std::nullopt;

  // This ties the date in the sentence to before_ms in the brackets, and refuses forms that parse
  // but are never written, such as a count of "+3" or "03".
  if (summary_text(*count, note.before_ms, *days) != summary) return std::nullopt;
  note.summary = std::string(summary);
  return note;
}

}  // namespace quorvel::mesh::rules
