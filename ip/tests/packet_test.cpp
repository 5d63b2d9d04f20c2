/*
 * Builds raw IPv4 and IPv6 packets and checks how they are summarized, refused and translated, and
 * how their checksums add up. The small builders fill in transport headers and leave the IP header
 * to the library; the tests then read or spoil single bytes at fixed offsets. Those offsets count
 * from a 20-byte IPv4 or 40-byte IPv6 header, so the builders must not add options. The sums are
 * checked with a separate plain implementation kept here.
 */
#include "ip/packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::ip {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address.
proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }
proto::Ipv4Addr v4(const char* text) { return {ip(text).v4_octets()}; }

// Makes a TCP header of 20 bytes with zeroed data behind it. The checksum field stays zero here;
// its offset, 16, goes to wrap_in_ip, and the tests below check the sum over the finished packet.
Packet tcp_segment(const char* from, std::uint16_t sport, const char* to, std::uint16_t dport, std::uint8_t flags,
                   std::uint32_t seq = 1000, std::uint32_t ack = 0, std::size_t data = 0) {
  Packet t(20 + data);
  // Storing into a byte keeps the low eight bits: port 40000 (0x9C40) becomes 0x9C, 0x40.
  t[0] = sport >> 8, t[1] = sport & 0xFF, t[2] = dport >> 8, t[3] = dport & 0xFF;
  t[4] = seq >> 24, t[5] = seq >> 16, t[6] = seq >> 8, t[7] = seq;
  t[8] = ack >> 24, t[9] = ack >> 16, t[10] = ack >> 8, t[11] = ack;
  // The header length is in 32-bit words in the upper four bits: 5 words are 20 bytes.
  t[12] = 5 << 4;
  t[13] = flags;
  return *wrap_in_ip(ip(from), ip(to), 6, t, 16);
}

Packet echo(const char* from, const char* to, bool request, std::uint16_t id = 77) {
  const bool v6 = ip(from).is_v6();
  Packet t(16);
  // Echo request and reply are types 128 and 129 in ICMPv6, 8 and 0 in ICMP. The identifier
  // follows at bytes 4 and 5 in both.
  t[0] = v6 ? (request ? 128 : 129) : (request ? 8 : 0);
  t[4] = id >> 8, t[5] = id & 0xFF;
  return *wrap_in_ip(ip(from), ip(to), v6 ? 58 : 1, t, 2);
}

Packet udp(const char* from, std::uint16_t sport, const char* to, std::uint16_t dport, std::size_t payload = 4) {
  return *build_udp_packet({ip(from), sport}, {ip(to), dport}, Packet(payload, 0xAB));
}

// The one's-complement sum over the IPv4 header is 0xFFFF when its
// checksum is right; for the transport the pseudo-header counts too.
std::uint16_t fold_sum(const Packet& p, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  for (std::size_t i = from; i + 1 < to; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if ((to - from) % 2) sum += p[to - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
// Needs a 20-byte IPv4 header. The pseudo-header is both addresses (bytes 12 to 19), the protocol
// and the transport length; for a bare TCP header the last two add 6 + 20 = 26.
bool v4_transport_checksum_ok(const Packet& p) {
  std::uint32_t pseudo = 0;
  for (std::size_t i = 12; i < 20; i += 2) pseudo += (p[i] << 8) | p[i + 1];
  pseudo += p[9] + (p.size() - 20);
  return fold_sum(p, 20, p.size(), pseudo) == 0xFFFF;
}

TEST(PacketSummary, FlowsAndWhatIsNotHandled) {
  auto syn = tcp_segment("100.96.0.5", 40000, "100.96.0.9", 22, tcp_syn);
  auto s = summarize_packet(syn);
  ASSERT_TRUE(std::holds_alternative<FlowSummary>(s));
  const auto& f = std::get<FlowSummary>(s);
  EXPECT_EQ(f.conversation.protocol, FlowProtocol::tcp);
  EXPECT_EQ(f.conversation.to.port, 22);
  EXPECT_EQ(f.tcp_flags, tcp_syn);
  EXPECT_TRUE(f.opens);

  auto reply = summarize_packet(echo("fd00::1", "fd00::2", false));
  ASSERT_TRUE(std::holds_alternative<FlowSummary>(reply));
  EXPECT_FALSE(std::get<FlowSummary>(reply).opens);
  // ICMP has no ports, so the echo identifier, 77 by default, stands in the port's place.
  EXPECT_EQ(std::get<FlowSummary>(reply).conversation.from.port, 77);

  auto options = syn;
  // Header length 6 words, 24 bytes, which means options are present.
  options[0] = 0x46;
  auto fragment = syn;
  // Sets the more-fragments bit; the case after it sets a nonzero fragment offset instead.
  fragment[6] |= 0x20;
  auto offset = syn;
  offset[7] = 1;
  auto dont_fragment = syn;  // wrap_in_ip sets DF already
  auto v6_short = echo("fd00::1", "fd00::2", true);
  v6_short.push_back(0);
  auto bad_offset = syn;
  // Four words are 16 bytes, below TCP's smallest header of 20.
  bad_offset[20 + 12] = 4 << 4;
  // The first entry spells out std::tuple because the list's element type is deduced from it; the
  // bare braces after it convert to that type.
  for (const auto& [name, packet, handled] : {std::tuple{"options", options, false}, {"fragment", fragment, false},
                                              {"offset", offset, false}, {"don't fragment", dont_fragment, true},
                                              {"v6 length", v6_short, false}, {"data offset 4", bad_offset, false},
                                              {"empty", Packet{}, false}}) {
    EXPECT_EQ(!std::holds_alternative<std::monostate>(summarize_packet(packet)), handled) << name;
  }
}

TEST(PacketSummary, IcmpErrorsQuoteWhatTheReceiverSent) {
  auto sent = udp("100.96.0.5", 5000, "100.96.0.9", 53);
  auto error = refusal_answer(sent, Refusal::port_unreachable);
  ASSERT_TRUE(error);
  auto s = summarize_packet(*error);
  ASSERT_TRUE(std::holds_alternative<IcmpErrorSummary>(s));
  EXPECT_EQ(std::get<IcmpErrorSummary>(s).quoted.from.port, 5000);
  EXPECT_EQ(std::get<IcmpErrorSummary>(s).quoted.to.port, 53);

  // The same error sent to someone who did not send the datagram.
  auto other = udp("100.96.0.6", 5000, "100.96.0.9", 53);
  auto foreign = refusal_answer(other, Refusal::port_unreachable);
  (*foreign)[16 + 3] = 5;  // destination 100.96.0.5; header checksum no matter here
  EXPECT_TRUE(std::holds_alternative<std::monostate>(summarize_packet(*foreign)));
}

TEST(UdpPayload, OnlyWholeUdpPacketsGiveTheirPayload) {
  const Packet v4 = udp("10.0.0.1", 5000, "10.0.0.2", 53, 5);
  const Packet v6 = udp("fd00::1", 5000, "fd00::2", 53, 7);
  Packet cut = v4;
  cut.pop_back();
  // An absent payload means the packet gives none; zero means a UDP packet was found and carries
  // nothing.
  struct Case {
    const char* what;
    Packet packet;
    std::optional<std::size_t> payload;
  };
  const Case cases[] = {
      {"IPv4", v4, 5},
      {"IPv6", v6, 7},
      {"empty payload", udp("10.0.0.1", 5000, "10.0.0.2", 53, 0), 0},
      {"TCP", tcp_segment("10.0.0.1", 5000, "10.0.0.2", 53, tcp_syn), std::nullopt},
      {"shorter than its IP length", cut, std::nullopt},
      {"nothing", Packet{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = udp_payload(c.packet);
    ASSERT_EQ(got.has_value(), c.payload.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->size(), *c.payload) << c.what;
    // Equal end pointers show that the result is a view into the packet itself, reaching its last
    // byte, and not a copy.
    EXPECT_EQ(got->data() + got->size(), c.packet.data() + c.packet.size()) << c.what;
    if (!got->empty()) {
      EXPECT_EQ((*got)[0], 0xAB) << c.what;
    }
  }
}

TEST(RefusalAnswer, ResetsAndUnreachables) {
  // A SYN carries no acknowledgement to take a sequence number from, so the reset acknowledges it
  // instead: 1000 plus one for the SYN is 1001.
  auto syn = tcp_segment("100.96.0.5", 40000, "100.96.0.9", 80, tcp_syn, 1000);
  auto rst = refusal_answer(syn, Refusal::port_unreachable);
  ASSERT_TRUE(rst);
  EXPECT_EQ((*rst)[20 + 13], tcp_rst | tcp_ack);
  EXPECT_EQ(((*rst)[28] << 24 | (*rst)[29] << 16 | (*rst)[30] << 8 | (*rst)[31]), 1001);
  EXPECT_EQ(((*rst)[20] << 8 | (*rst)[21]), 80);
  EXPECT_EQ(fold_sum(*rst, 0, 20), 0xFFFF);
  EXPECT_TRUE(v4_transport_checksum_ok(*rst));

  // With an ACK present, the reset takes its sequence number from it, 555, and carries no ACK
  // flag.
  auto acked = tcp_segment("100.96.0.5", 40000, "100.96.0.9", 80, tcp_ack, 1000, 555);
  auto rst2 = refusal_answer(acked, Refusal::prohibited);
  ASSERT_TRUE(rst2);
  EXPECT_EQ((*rst2)[20 + 13], tcp_rst);
  EXPECT_EQ(((*rst2)[24] << 24 | (*rst2)[25] << 16 | (*rst2)[26] << 8 | (*rst2)[27]), 555);

  // The reason decides the form: the same SYN that drew a reset above now draws an ICMP
  // destination unreachable, type 3 code 1.
  auto host = refusal_answer(syn, Refusal::host_unreachable);
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)[9], 1);
  EXPECT_EQ((*host)[20], 3);
  EXPECT_EQ((*host)[21], 1);
  // ICMP over IPv4 has no pseudo-header, so the sum starts from zero.
  EXPECT_EQ(fold_sum(*host, 20, host->size()), 0xFFFF);

  auto big = udp("fd00::1", 5000, "fd00::2", 9, 300 - 48);
  ASSERT_EQ(big.size(), 300u);
  auto net = refusal_answer(big, Refusal::network_unreachable);
  ASSERT_TRUE(net);
  EXPECT_EQ((*net)[40], 1);
  EXPECT_EQ((*net)[41], 0);
  // The quote is cut to 104 of the packet's 300 bytes, behind the IPv6 and ICMPv6 headers.
  EXPECT_EQ(net->size(), 40u + 8 + 104);

  // An echo reply and a reset get no answer at all, while an echo request does.
  EXPECT_FALSE(refusal_answer(echo("100.96.0.5", "100.96.0.9", false), Refusal::prohibited));
  EXPECT_FALSE(refusal_answer(tcp_segment("100.96.0.5", 1, "100.96.0.9", 2, tcp_rst), Refusal::prohibited));
  auto ping = refusal_answer(echo("100.96.0.5", "100.96.0.9", true), Refusal::prohibited);
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)[21], 13);
}

TEST(Translation, MovesTheBlockAndKeepsChecksums) {
  auto p = tcp_segment("10.40.1.7", 40000, "10.40.16.1", 22, tcp_syn);
  translate_ipv4_packet(p, v4("10.40.0.0"), v4("100.96.0.0"));
  EXPECT_EQ(ip("100.96.1.7").v4_octets(), (std::array<std::uint8_t, 4>{p[12], p[13], p[14], p[15]}));
  EXPECT_EQ(ip("10.40.16.1").v4_octets(), (std::array<std::uint8_t, 4>{p[16], p[17], p[18], p[19]}));
  EXPECT_EQ(fold_sum(p, 0, 20), 0xFFFF);
  EXPECT_TRUE(v4_transport_checksum_ok(p));

  auto u = udp("10.40.0.5", 1, "10.40.0.9", 2);
  translate_ipv4_packet(u, v4("10.40.0.0"), v4("100.96.0.0"));
  EXPECT_TRUE(v4_transport_checksum_ok(u));
  auto no_sum = udp("10.40.0.5", 1, "10.40.0.9", 2);
  // In UDP over IPv4 a zero checksum means none was computed. It has to stay zero, since adjusting
  // it for the new addresses would turn it into a wrong checksum.
  no_sum[26] = no_sum[27] = 0;
  translate_ipv4_packet(no_sum, v4("10.40.0.0"), v4("100.96.0.0"));
  EXPECT_EQ(no_sum[26], 0);
  EXPECT_EQ(no_sum[27], 0);

  // An ICMP error's quoted header moves too.
  auto error = *refusal_answer(udp("10.40.0.5", 1, "10.40.0.9", 2), Refusal::host_unreachable);
  translate_ipv4_packet(error, v4("10.40.0.0"), v4("100.96.0.0"));
  // Past 20 bytes of outer header and 8 of ICMP, byte 12 starts the quoted source address. The
  // ICMP checksum covers the quote, so it must follow the change.
  EXPECT_EQ(error[28 + 12], 100);
  EXPECT_EQ(fold_sum(error, 20, error.size()), 0xFFFF);

  auto options = tcp_segment("10.40.1.7", 1, "10.40.1.8", 2, tcp_syn);
  options[0] = 0x46;
  auto before = options;
  translate_ipv4_packet(options, v4("10.40.0.0"), v4("100.96.0.0"));
  // A header with options leaves the packet untouched, byte for byte.
  EXPECT_EQ(options, before);
}

// Sums taken several bytes at a time are those of the big-endian words one
// by one, for any length and any start, all ones and a sum carried in.
TEST(Checksums, SumsOfWordsAreThoseOfTheBigEndianWords) {
  Packet bytes(1500);
  // Since 151 is odd, each run of 256 bytes holds every value once, and a skipped or swapped byte
  // shows in the sum.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + 7);
  const Packet ones(64, 0xFF), zeros(64, 0);
  // The range is half open. An odd start shifts the word pairs, and an odd length leaves a last
  // byte to pad.
  struct Case {
    const Packet* bytes;
    std::size_t from, to;
    std::uint32_t carried;
  };
  const Case cases[] = {
      {&bytes, 0, 0, 0},       {&bytes, 0, 1, 0},       {&bytes, 0, 3, 0},     {&bytes, 0, 4, 0},
      {&bytes, 1, 6, 0},       {&bytes, 3, 12, 0},      {&bytes, 0, 20, 0x1c}, {&bytes, 20, 1300, 0x12345},
      {&bytes, 7, 1500, 0xFFFF}, {&ones, 0, 64, 0},     {&ones, 1, 63, 1},     {&zeros, 0, 64, 0},
  };
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> part(c.bytes->data() + c.from, c.to - c.from);
    // The qualified name finds the library's fold_sum, the plain one the helper above. Both sides
    // are compared after folding, because unfolded sums may differ and still mean the same.
    EXPECT_EQ(ip::fold_sum(sum_words(part, c.carried)), fold_sum(*c.bytes, c.from, c.to, c.carried))
        << c.from << ".." << c.to;
  }
}

}  // namespace
}  // namespace quorvel::ip
