#include "ip/dns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::ip {
namespace {

// A query as a stub resolver sends it: ID 0x1234, recursion desired, and
// an OPT record announcing `edns` bytes when given.
DnsMessage query(std::string_view name, std::uint16_t type, std::optional<std::uint16_t> edns = std::nullopt) {
  DnsMessage m = build_question(name, type);
  m[0] = 0x12;
  m[1] = 0x34;
  if (edns) {
    m[11] = 1;
    for (std::uint8_t b : {0, 0, 41, static_cast<int>(*edns >> 8), static_cast<int>(*edns & 0xFF), 0, 0, 0, 0, 0, 0}) {
      m.push_back(b);
    }
  }
  return m;
}

DnsQuestion parsed(const DnsMessage& m) { return std::get<DnsQuestion>(parse_dns_question(m)); }

std::uint16_t count(const DnsMessage& m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// An answer of `n` A records of TTL `ttl` to the question `q`.
DnsMessage upstream_answer(const DnsQuestion& q, std::size_t n, std::uint32_t ttl) {
  DnsMessage a(q.message.begin(), q.message.begin() + static_cast<std::ptrdiff_t>(q.end));
  a[2] |= 0x80;
  a[7] = static_cast<std::uint8_t>(n);
  a[11] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint8_t b : {0xC0, 0x0C, 0, 1, 0, 1}) a.push_back(b);
    for (int s : {24, 16, 8, 0}) a.push_back(static_cast<std::uint8_t>(ttl >> s));
    for (std::uint8_t b : {0, 4, 192, 0, 2, static_cast<int>(i)}) a.push_back(b);
  }
  return a;
}

TEST(DnsQuestions, ReadsNamesRefusesOtherOperationsAndDropsWhatIsNoQuery) {
  const DnsQuestion q = parsed(query("DB.Office.quorvel", dns_type_aaaa, 4096));
  EXPECT_EQ(q.name, "db.office.quorvel");
  EXPECT_EQ(q.type, dns_type_aaaa);
  EXPECT_TRUE(q.class_in);
  EXPECT_EQ(q.edns, 4096);
  EXPECT_EQ(q.end, 12u + 19u + 4u);

  // Operation code 2 in a bare header: not implemented, no question, no OPT.
  DnsMessage status(12, 0);
  status[2] = 2 << 3;
  const auto refused = std::get<DnsRefused>(parse_dns_question(status)).answer;
  EXPECT_EQ(refused.size(), 12u);
  EXPECT_EQ(refused[3] & 0x0F, rcode_not_implemented);
  EXPECT_EQ(count(refused, 4), 0);

  DnsMessage pointer = query("a.example", dns_type_a);
  pointer[12] = 0xC0;
  DnsMessage response = query("a.example", dns_type_a);
  response[2] |= 0x80;
  DnsMessage cut = query("a.example", dns_type_a);
  cut.resize(cut.size() - 2);
  for (const auto& bad : {DnsMessage(11, 0), pointer, response, cut}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_dns_question(bad)));
  }
}

TEST(DnsAnswers, OwnAnswersKeepTheClientsQuestionAndTypes) {
  const DnsQuestion q = parsed(query("DB.office.quorvel", dns_type_a, 1232));
  const std::vector<proto::IpAddr> both{*proto::IpAddr::parse("100.64.0.5"), *proto::IpAddr::parse("fd00::5")};
  const DnsMessage a = answer_with_addresses(q, both);
  EXPECT_EQ(a[0], 0x12);
  EXPECT_EQ(a[2] & 0x84, 0x84);
  EXPECT_EQ(count(a, 6), 1);   // the A record only
  EXPECT_EQ(count(a, 10), 1);  // the OPT record
  EXPECT_TRUE(std::equal(q.section().begin(), q.section().end(), a.begin() + 12));
  EXPECT_EQ(answer_addresses(a), std::vector<proto::IpAddr>{both[0]});

  EXPECT_EQ(answer_with_addresses(q, NoSuchName{})[3] & 0x0F, rcode_no_such_name);
  const DnsMessage none = answer_with_addresses(q, NoData{});
  EXPECT_EQ(none[3] & 0x0F, rcode_ok);
  EXPECT_EQ(count(none, 6), 0);
  DnsMessage chaos = query("db.office.quorvel", dns_type_a);
  chaos[chaos.size() - 1] = 3;
  EXPECT_EQ(answer_with_addresses(parsed(chaos), both)[3] & 0x0F, rcode_refused);
}

TEST(DnsAnswers, LongAnswersAreTruncatedForUdp) {
  struct Case {
    std::optional<std::uint16_t> edns;
    std::size_t records;
    bool cut;
    std::size_t limit;
  };
  for (const Case c : {Case{4096, 90, true, 1232}, Case{std::nullopt, 36, true, 512},
                       Case{std::nullopt, 30, false, 512}, Case{100, 30, false, 512}}) {
    const DnsQuestion q = parsed(query("many.example", dns_type_a, c.edns));
    const DnsMessage full = upstream_answer(q, c.records, 60);
    const DnsMessage fitted = fit_udp_answer(q, full);
    EXPECT_LE(fitted.size(), c.limit);
    EXPECT_EQ((fitted[2] & 0x02) != 0, c.cut) << full.size();
    if (c.cut) {
      EXPECT_EQ(count(fitted, 6), 0);
      EXPECT_EQ(count(fitted, 10), c.edns ? 1 : 0);
    } else {
      EXPECT_EQ(fitted, full);
    }
  }
}

TEST(DnsMatching, AnswersMatchTheirQuestionWhateverTheLetterCase) {
  const DnsQuestion q = parsed(query("www.example", dns_type_a));
  DnsMessage a = upstream_answer(q, 1, 60);
  EXPECT_TRUE(answer_matches_question(q, a));
  DnsMessage mixed = a;
  mixed[13] = 'W';
  EXPECT_TRUE(answer_matches_question(q, mixed));
  DnsMessage other_id = a, not_response = a, two = a, other_name = a;
  other_id[1] ^= 1;
  not_response[2] &= 0x7F;
  two[5] = 2;
  other_name[14] = 'x';
  for (const auto& m : {other_id, not_response, two, other_name, DnsMessage(a.begin(), a.begin() + 20)}) {
    EXPECT_FALSE(answer_matches_question(q, m));
  }

  DnsMessage upper = query("WWW.Example", dns_type_a);
  upper[0] = 0x55;
  EXPECT_EQ(question_key(parsed(upper)), question_key(q));
  EXPECT_EQ(question_key(q).size(), q.message.size() - 2);
}

TEST(DnsMatching, TtlsOfEveryRecordButOpt) {
  const DnsQuestion q = parsed(query("www.example", dns_type_a));
  DnsMessage a = upstream_answer(q, 2, 300);
  const std::size_t second_ttl = q.end + 16 + 6;
  a[second_ttl + 2] = 0;
  a[second_ttl + 3] = 30;
  const auto ttls = find_answer_ttls(a);
  ASSERT_TRUE(ttls);
  EXPECT_EQ(ttls->offsets, (std::vector<std::size_t>{q.end + 6, second_ttl}));
  EXPECT_EQ(ttls->smallest, 30u);
  EXPECT_FALSE(find_answer_ttls(upstream_answer(q, 0, 300)));
  DnsMessage broken = upstream_answer(q, 1, 300);
  broken.pop_back();
  EXPECT_FALSE(find_answer_ttls(broken));
}

TEST(DnsQuestions, BuiltQuestionsReadBack) {
  const DnsMessage root = build_question("", dns_type_ns);
  EXPECT_EQ(root.size(), 17u);
  const DnsQuestion q = parsed(build_question("a..b.example.", dns_type_a));
  EXPECT_EQ(q.name, "a.b.example");
  EXPECT_EQ(q.message[2], 0x01);
}

}  // namespace
}  // namespace quorvel::ip
