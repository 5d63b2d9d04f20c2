/*
 * Turns raw DNS bytes into questions and builds the answers to them, with bounds checked before
 * bytes are read. A query goes through parse_dns_question, whose result keeps a copy of the
 * message and the end of its question section; the answer builders copy ID, flags and section from
 * there. fit_udp_answer comes last, when the size is known. Answers from elsewhere are compared
 * with the kept question, then walked record by record for addresses or TTLs.
 */
#include "ip/dns.hpp"

#include <algorithm>

namespace quorvel::ip {

namespace {

// Neither this nor be32 checks bounds: the caller must have made sure that the bytes at `at` are
// there.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Label lengths are at most 63, below 'A' (65), so folding a name together with its length bytes
// leaves the lengths as they were.
std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

// Skips a name of labels or ending in a compression pointer; none when it
// runs past the end or holds a label byte of 64 to 191.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> m, std::size_t at) {
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    const std::uint8_t len = m[at];
    if (len == 0) return at + 1;
    // A pointer ends the name and is not followed, so the walk only moves forward and cannot
    // circle.
    if (len >= 192) {
      if (at + 2 > m.size()) return std::nullopt;
      return at + 2;
    }
    if (len >= 64) return std::nullopt;
    // This may step past the end; the check at the top of the next turn catches it.
    at += 1 + len;
  }
}

// Answer, authority and additional records together, added as size_t because three 16-bit counts
// can exceed 65535.
std::size_t record_count(std::span<const std::uint8_t> m) {
  return std::size_t{be16(m, 6)} + be16(m, 8) + be16(m, 10);
}

// The offset after the question section of an answer, none when malformed.
std::optional<std::size_t> after_questions(std::span<const std::uint8_t> m) {
  if (m.size() < 12) return std::nullopt;
  std::size_t at = 12;
  for (std::uint16_t q = be16(m, 4); q > 0; --q) {
    auto end = skip_name(m, at);
    if (!end || *end + 4 > m.size()) return std::nullopt;
    at = *end + 4;
  }
  return at;
}

}  // namespace

proto::IpAddr name_server_v4(const proto::Ipv4Addr& range) {
  auto o = range.octets;
  return proto::IpAddr::v4({o[0], o[1], static_cast<std::uint8_t>(o[2] | 0x0F), 254});
}

proto::IpAddr name_server_v6(const proto::Ipv6Addr& range) {
  std::array<std::uint8_t, 16> o{};
  // The first six bytes are the prefix; bytes 6 to 14 stay zero.
  std::copy_n(range.octets.begin(), 6, o.begin());
  o[15] = 0x35;
  return proto::IpAddr::v6(o);
}

ParsedQuestion parse_dns_question(std::span<const std::uint8_t> m) {
  // A message with the response bit set gets no answer at all, so two servers cannot go on
  // answering each other.
  if (m.size() < 12 || (m[2] & 0x80) != 0) return std::monostate{};
  const std::uint8_t opcode = (m[2] >> 3) & 0x0F;
  if (opcode != 0 || be16(m, 4) != 1) {
    DnsRefused refused;
    // The question section has not been walked yet, so this answer carries none and its question
    // count is 0.
    refused.answer = build_dns_answer(m, {}, rcode_not_implemented, {}, false);
    return refused;
  }
  DnsQuestion q;
  std::size_t at = 12;
  for (;;) {
    if (at >= m.size()) return std::monostate{};
    const std::uint8_t len = m[at];
    if (len == 0) {
      ++at;
      break;
    }
    // This takes in compression pointers too: a question whose name is compressed gives no result.
    if (len >= 64) return std::monostate{};
    // The length the text would have with this label and its dot: "ab" and a 3-byte label give 2 +
    // 1 + 3 = 6.
    const std::size_t grown = q.name.size() + (q.name.empty() ? 0 : 1) + len;
    if (grown > 253 || at + 1 + len > m.size()) return std::monostate{};
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint8_t c = fold(m[at + 1 + i]);
      const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      // A dot inside a label becomes "?" as well, so it cannot pass for a separator: the single
      // label "a.b" reads "a?b".
      q.name.push_back(kept ? static_cast<char>(c) : '?');
    }
    at += 1 + len;
  }
  if (at + 4 > m.size()) return std::monostate{};
  q.type = be16(m, at);
  q.class_in = be16(m, at + 2) == 1;
  q.end = at + 4;
  // An OPT record has the root name (one zero byte), then its type, then the UDP size in the place
  // of the class. Elsewhere than right after the question it goes unnoticed.
  if (be16(m, 10) != 0 && q.end + 5 <= m.size() && m[q.end] == 0 && be16(m, q.end + 1) == dns_type_opt) {
    q.edns = be16(m, q.end + 3);
  }
  q.message.assign(m.begin(), m.end());
  return q;
}

DnsMessage build_dns_answer(std::span<const std::uint8_t> question, std::span<const std::uint8_t> section,
                            std::uint8_t rcode, const std::vector<DnsRecord>& records, bool with_opt) {
  DnsMessage out;
  // An AAAA record takes 12 fixed bytes and 16 of address, 28 in all; the OPT record takes 11.
  out.reserve(12 + section.size() + records.size() * 28 + 11);
  out.push_back(question.size() > 0 ? question[0] : 0);
  out.push_back(question.size() > 1 ? question[1] : 0);
  // Keeps the opcode and the recursion-desired bit, clears truncation, and sets the response and
  // authoritative bits: 0x01 becomes 0x85.
  out.push_back(static_cast<std::uint8_t>(((question.size() > 2 ? question[2] : 0) & 0x79) | 0x84));
  out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)));
  put16(out, section.empty() ? 0 : 1);
  put16(out, records.size() >= 65536 ? 0 : static_cast<std::uint16_t>(records.size()));
  put16(out, 0);
  put16(out, with_opt ? 1 : 0);
  out.insert(out.end(), section.begin(), section.end());
  for (const auto& r : records) {
    // Points to offset 12, where the copied section begins, so records need a section that is not
    // empty.
    put16(out, 0xC00C);
    put16(out, r.type);
    put16(out, 1);
    put16(out, 0);
    put16(out, 10);
    put16(out, static_cast<std::uint16_t>(r.data.size()));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  if (with_opt) {
    out.push_back(0);
    put16(out, dns_type_opt);
    put16(out, 1232);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
  }
  return out;
}

DnsMessage answer_with_code(const DnsQuestion& q, std::uint8_t rcode) {
  return build_dns_answer(q.message, q.section(), rcode, {}, q.edns.has_value());
}

DnsMessage answer_with_addresses(const DnsQuestion& q, const AddressResult& result) {
  if (!q.class_in) return answer_with_code(q, rcode_refused);
  if (std::holds_alternative<NoSuchName>(result)) return answer_with_code(q, rcode_no_such_name);
  std::vector<DnsRecord> records;
  if (const auto* list = std::get_if<std::vector<proto::IpAddr>>(&result)) {
    for (const auto& a : *list) {
      const bool v4 = a.is_v4();
      const bool wanted = q.type == dns_type_any || (v4 && q.type == dns_type_a) || (!v4 && q.type == dns_type_aaaa);
      // Addresses of the other family are left out. When none remain, the answer has code 0 and no
      // records, just as for NoData.
      if (!wanted) continue;
      const auto octets = a.octets();
      records.push_back(DnsRecord{v4 ? dns_type_a : dns_type_aaaa, {octets.begin(), octets.end()}});
    }
  }
  return build_dns_answer(q.message, q.section(), rcode_ok, records, q.edns.has_value());
}

DnsMessage fit_udp_answer(const DnsQuestion& q, DnsMessage answer) {
  std::size_t limit = 512;
  // An announced 4096 gives 1232 and an announced 100 gives 512.
  if (q.edns) limit = std::clamp<std::size_t>(*q.edns, 512, 1232);
  if (answer.size() <= limit) return answer;
  const std::uint8_t rcode = answer.size() >= 4 ? (answer[3] & 0x0F) : rcode_server_failure;
  DnsMessage cut = answer_with_code(q, rcode);
  // Sets the truncation bit, which tells the client to ask again over TCP. The byte is there,
  // since a built answer has at least its 12-byte header.
  cut[2] |= 0x02;
  return cut;
}

bool answer_matches_question(const DnsQuestion& q, std::span<const std::uint8_t> m) {
  const auto& asked = q.message;
  // Has to come before the comparison below, which reads the answer up to q.end.
  if (m.size() < q.end) return false;
  if (m.size() < 2 || m[0] != asked[0] || m[1] != asked[1]) return false;
  if (m.size() < 3 || (m[2] & 0x80) == 0) return false;
  if (m.size() < 6 || m[4] != 0 || m[5] != 1) return false;
  for (std::size_t i = 12; i < q.end; ++i) {
    if (fold(m[i]) != fold(asked[i])) return false;
  }
  return true;
}

std::vector<std::uint8_t> question_key(const DnsQuestion& q) {
  // The ID is dropped, so the same question asked under two IDs has one key. Flags and any OPT
  // record stay in it, so a different EDNS size makes a different key.
  std::vector<std::uint8_t> key(q.message.begin() + 2, q.message.end());
  // Key indexes lie two below message offsets: 10 is offset 12, the start of the name.
  for (std::size_t i = 10; i + 2 < q.end; ++i) key[i] = fold(key[i]);
  return key;
}

DnsMessage build_question(std::string_view name, std::uint16_t type) {
  DnsMessage out{0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  // With "<=" an empty name still takes one turn. Empty labels are skipped, so "a.b." and "a.b"
  // build the same query.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    std::string_view label = name.substr(start, dot - start);
    if (!label.empty()) {
      if (label.size() > 63) label = label.substr(0, 63);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, type);
  put16(out, 1);
  return out;
}

std::vector<proto::IpAddr> answer_addresses(std::span<const std::uint8_t> m) {
  std::vector<proto::IpAddr> out;
  auto at = after_questions(m);
  if (!at) return out;
  std::size_t pos = *at;
  for (std::uint16_t n = be16(m, 6); n > 0; --n) {
    auto end = skip_name(m, pos);
    // Ten bytes follow the name: type, class, TTL and data length. A broken record ends the walk
    // but keeps the addresses found before it, whereas find_answer_ttls then gives nothing.
    if (!end || *end + 10 > m.size()) break;
    const std::uint16_t type = be16(m, *end);
    const std::uint16_t len = be16(m, *end + 8);
    const std::size_t data = *end + 10;
    if (data + len > m.size()) break;
    if (type == dns_type_a && len == 4) {
      out.push_back(proto::IpAddr::v4({m[data], m[data + 1], m[data + 2], m[data + 3]}));
    } else if (type == dns_type_aaaa && len == 16) {
      std::array<std::uint8_t, 16> o{};
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(data), 16, o.begin());
      out.push_back(proto::IpAddr::v6(o));
    }
    pos = data + len;
  }
  return out;
}

std::optional<std::uint8_t> response_code(std::span<const std::uint8_t> m) {
  if (m.size() < 4) return std::nullopt;
  return m[3] & 0x0F;
}

std::optional<AnswerTtls> find_answer_ttls(std::span<const std::uint8_t> m) {
  auto at = after_questions(m);
  if (!at) return std::nullopt;
  AnswerTtls ttls;
  ttls.smallest = UINT32_MAX;
  std::size_t pos = *at;
  for (std::size_t n = record_count(m); n > 0; --n) {
    auto end = skip_name(m, pos);
    if (!end || *end + 10 > m.size()) return std::nullopt;
    const std::uint16_t type = be16(m, *end);
    const std::uint16_t len = be16(m, *end + 8);
    // In an OPT record these four bytes hold flags and an extended code, not a lifetime, and would
    // spoil the minimum.
    if (type != dns_type_opt) {
      ttls.offsets.push_back(*end + 4);
      ttls.smallest = std::min(ttls.smallest, be32(m, *end + 4));
    }
    pos = *end + 10 + len;
    if (pos > m.size()) return std::nullopt;
  }
  // Without this, `smallest` would go out as its starting value, UINT32_MAX.
  if (ttls.offsets.empty()) return std::nullopt;
  return ttls;
}

}  // namespace quorvel::ip
