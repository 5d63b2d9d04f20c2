#pragma once
// DNS messages as the private network's name server reads and writes them:
// raw RFC 1035 bytes, a 12-byte header whose first two bytes are the ID.
//
//   parse_dns_question   a query of one question: Question, Refused (the
//                        not-implemented answer, ready to send) or nothing
//   build_dns_answer     the server's own answers: the question section
//                        copied, records named by the pointer 0xC00C with a
//                        TTL of 10 s, an OPT record of 1232 bytes on request
//   fit_udp_answer       512 bytes, or the EDNS size clamped to 512..1232;
//                        a longer answer becomes an empty truncated one
//   answer_matches_question / question_key   answers matched to questions
//                        and equal questions keyed alike, ASCII letters of
//                        the question section folded to lower case
//
// Nothing here throws or keeps state; malformed input gives no result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::ip {

using DnsMessage = std::vector<std::uint8_t>;

// The private network's name server: the network's /20 block's last
// address but one, and its IPv6 prefix with 0x35 as the last byte.
proto::IpAddr name_server_v4(const proto::Ipv4Addr& range);
proto::IpAddr name_server_v6(const proto::Ipv6Addr& range);

inline constexpr std::uint16_t dns_type_a = 1;
inline constexpr std::uint16_t dns_type_ns = 2;
inline constexpr std::uint16_t dns_type_aaaa = 28;
inline constexpr std::uint16_t dns_type_opt = 41;
inline constexpr std::uint16_t dns_type_any = 255;

inline constexpr std::uint8_t rcode_ok = 0;
inline constexpr std::uint8_t rcode_server_failure = 2;
inline constexpr std::uint8_t rcode_no_such_name = 3;
inline constexpr std::uint8_t rcode_not_implemented = 4;
inline constexpr std::uint8_t rcode_refused = 5;

struct DnsQuestion {
  DnsMessage message;
  // Labels joined by "."; a-z, 0-9, "-" and "_" kept, capitals lowered,
  // every other byte "?".
  std::string name;
  std::uint16_t type = 0;
  bool class_in = false;
  // The UDP size an OPT record right after the question announces.
  std::optional<std::uint16_t> edns;
  // The end of the question section (the section is [12, end)).
  std::size_t end = 12;

  std::span<const std::uint8_t> section() const { return {message.data() + 12, end - 12}; }
};

struct DnsRefused {
  DnsMessage answer;
};

using ParsedQuestion = std::variant<std::monostate, DnsQuestion, DnsRefused>;

ParsedQuestion parse_dns_question(std::span<const std::uint8_t> message);

struct DnsRecord {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> data;
};

DnsMessage build_dns_answer(std::span<const std::uint8_t> question_message, std::span<const std::uint8_t> section,
                            std::uint8_t rcode, const std::vector<DnsRecord>& records, bool with_opt);

// The server's own answer on a question: class other than IN refused,
// addresses of the asked type as records, none for "no data", code 3 for
// a name that does not exist.
struct NoSuchName {};
struct NoData {};
using AddressResult = std::variant<std::vector<proto::IpAddr>, NoData, NoSuchName>;
DnsMessage answer_with_addresses(const DnsQuestion& question, const AddressResult& result);
// An answer with only a response code (and the question's OPT record).
DnsMessage answer_with_code(const DnsQuestion& question, std::uint8_t rcode);

DnsMessage fit_udp_answer(const DnsQuestion& question, DnsMessage answer);

bool answer_matches_question(const DnsQuestion& question, std::span<const std::uint8_t> answer);
std::vector<std::uint8_t> question_key(const DnsQuestion& question);

// A recursion-desired query with ID 0 for `name` ("" is the root).
DnsMessage build_question(std::string_view name, std::uint16_t type);

// The A and AAAA records of the answer section, in order.
std::vector<proto::IpAddr> answer_addresses(std::span<const std::uint8_t> answer);

// The response code (low four bits of byte 3), none for under 4 bytes.
std::optional<std::uint8_t> response_code(std::span<const std::uint8_t> answer);

struct AnswerTtls {
  std::vector<std::size_t> offsets;
  std::uint32_t smallest = 0;
};
// The TTL fields of every record but OPT; none for a malformed message or
// one without such records.
std::optional<AnswerTtls> find_answer_ttls(std::span<const std::uint8_t> answer);

}  // namespace quorvel::ip
