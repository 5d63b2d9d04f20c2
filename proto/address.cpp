/*
 * Turns typed text into port sets, subnets and DNS labels, formats ports and subnets back into
 * text, and derives the names and addresses a device has in a network map. Port text is split at
 * commas, each number is checked by parse_port, and the ranges are sorted and merged before they
 * are returned. Subnet text goes through Subnet::make, which accepts only what subnet_problem
 * finds nothing against; Subnet::contains relies on the zero host bits this ensures. The machine
 * search compares its text with a row's own fields first, then with the address and name derived
 * from the map.
 */
#include "proto/address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/code_points.hpp"
#include "base/text.hpp"

namespace quorvel::proto {

// ---- port sets ----------------------------------------------------------------

std::vector<PortRange> normalize_port_ranges(std::vector<PortRange> ranges) {
  // Port 0 and reversed ranges are dropped silently here; the merge below counts on first <=
  // second.
  std::erase_if(ranges, [](const PortRange& r) { return r.first == 0 || r.first > r.second; });
  // Pairs sort by first port, then by last, so each range need only be compared with the last one
  // kept.
  std::sort(ranges.begin(), ranges.end());
  std::vector<PortRange> out;
  out.reserve(ranges.size());
  // Overlapping and adjacent ranges join: 80-90, 85-100 and 101-101 become 80-101, since 100 + 1
  // reaches 101.
  for (const PortRange& r : ranges) {
    // In 32 bits, so that a range ending at 65535 swallows everything after it.
    if (!out.empty() && std::uint32_t{out.back().second} + 1 >= r.first)
      out.back().second = std::max(out.back().second, r.second);
    else
      out.push_back(r);
  }
  return out;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  // Typed text: a no-break or ideographic space around the number is a blank
  // too.
  std::string_view t = trim_space(text);
  auto refuse = [&] { return fail(fmt::format("invalid port {}: use numbers from 1 to 65535", t)); };
  std::string_view digits = t;
  // One leading plus is accepted; a second one fails the digit check below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits however long the text is. Leading zeros are harmless: 00080 gives
    // 80.
    if (value > 65535) return refuse();
  }
  if (value == 0) return refuse();
  return static_cast<std::uint16_t>(value);
}

Result<Ports> parse_port_ranges(std::string_view text) {
  std::string lower(trim(text));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.empty() || lower == "none") return Ports{};
  if (lower == "*" || lower == "all") return Ports{{{1, 65535}}};

  std::vector<PortRange> ranges;
  std::string_view rest = lower;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    // Empty pieces are skipped: "80,,443," reads as 80 and 443, and a lone comma gives the empty
    // set.
    if (!piece.empty()) {
      // Split at the first dash only: in 1-2-3 the second half is 2-3, which parse_port refuses,
      // as it does the empty half of -5.
      auto dash = piece.find('-');
      if (dash == std::string_view::npos) {
        auto port = QV_TRY(parse_port(piece));
        ranges.emplace_back(port, port);
      } else {
        auto first = QV_TRY(parse_port(piece.substr(0, dash)));
        auto last = QV_TRY(parse_port(piece.substr(dash + 1)));
        if (last < first) return fail(fmt::format("invalid ports {}: the first one must be the lower one", piece));
        ranges.emplace_back(first, last);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Ports{normalize_port_ranges(std::move(ranges))};
}

std::string format_ports(const Ports& ports) {
  // parse_port_ranges reads both words back as the same sets. "all" needs the single range
  // 1-65535; adjoining ranges that were not merged are listed one by one.
  if (ports.ranges.empty()) return "none";
  if (ports.ranges.size() == 1 && ports.ranges[0] == PortRange{1, 65535}) return "all";
  std::string out;
  for (const auto& [first, last] : ports.ranges) {
    if (!out.empty()) out += ',';
    out += first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
  }
  return out;
}

// ---- subnets --------------------------------------------------------------------

namespace {

// The address with every bit after the first `length` cleared.
IpAddr clear_host_bits(const IpAddr& address, unsigned length) {
  auto octets = address.octets();
  std::array<std::uint8_t, 16> o{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // How many leading bits of this byte belong to the network: with length 20, bytes 0 and 1 keep
    // 8, byte 2 keeps 4 (mask 0xF0) and byte 3 keeps none.
    unsigned keep = length >= 8 * (i + 1) ? 8 : length > 8 * i ? length - 8 * i : 0;
    std::uint8_t mask = keep == 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - keep));
    o[i] = octets[i] & mask;
  }
  if (address.is_v4()) return IpAddr::v4({o[0], o[1], o[2], o[3]});
  return IpAddr::v6(o);
}

}  // namespace

std::optional<std::string> subnet_problem(const IpAddr& address, std::uint8_t length) {
  const unsigned longest = address.is_v4() ? 32 : 128;
  const unsigned shortest = address.is_v4() ? 8 : 32;
  if (length > longest) return fmt::format("/{} is not possible; the longest is /{}", length, longest);
  if (length < shortest) return fmt::format("/{} is too much at once; the largest is /{}", length, shortest);
  IpAddr network = clear_host_bits(address, length);
  if (network != address) {
    Subnet meant;
    meant.address = network;
    meant.length = length;
    return fmt::format("{}/{} is not a network; did you mean {}?", address.to_string(), length, meant.to_string());
  }
  return std::nullopt;
}

Result<Subnet> Subnet::make(IpAddr address, std::uint8_t length) {
  if (auto problem = subnet_problem(address, length)) return fail(std::move(*problem), ErrorKind::invalid_input);
  Subnet s;
  s.address = address;
  s.length = length;
  return s;
}

Result<Subnet> Subnet::parse(std::string_view text) {
  std::string_view t = trim(text);
  auto slash = t.find('/');
  auto address = IpAddr::parse(t.substr(0, slash));
  if (!address)
    return fail(fmt::format("{} is not a network; write it as 192.168.1.0/24, or as one address", t),
                ErrorKind::invalid_input);
  // Without a slash the text is one address, so the full length of its family stands.
  unsigned length = address->is_v4() ? 32 : 128;
  if (slash != std::string_view::npos) {
    std::string_view digits = t.substr(slash + 1);
    const bool plus = digits.starts_with('+');
    // from_chars does not take a plus sign itself.
    if (plus) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // Anything above 255 must be refused before the cast to 8 bits, which would turn 280 into 24.
    // Smaller lengths that are still too long for the family are left to make.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || length > 255)
      return fail(fmt::format("{} is not a network; its length is a number, as in 192.168.1.0/24", t),
                  ErrorKind::invalid_input);
  }
  return make(*address, static_cast<std::uint8_t>(length));
}

std::string Subnet::to_string() const {
  const unsigned full = address.is_v4() ? 32 : 128;
  if (length == full) return address.to_string();
  return fmt::format("{}/{}", address.to_string(), length);
}

bool Subnet::contains(const IpAddr& ip) const {
  if (ip.is_v4() != address.is_v4()) return false;
  // Compared in place: it is asked for every packet routed beyond the network.
  const auto a = ip.octets();
  const auto n = address.octets();
  const std::size_t whole = std::min<std::size_t>(length / 8, a.size());
  if (!std::equal(a.begin(), a.begin() + whole, n.begin())) return false;
  for (std::size_t i = whole; i < a.size(); ++i) {
    const unsigned keep = i == whole ? length % 8 : 0;
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    if ((a[i] & mask) != n[i]) return false;
  }
  return true;
}

// ---- the private network map -----------------------------------------------------

IpAddr private_ipv6(const Ranges& ranges, const EndpointId& id) {
  std::array<std::uint8_t, 16> o{};
  std::copy_n(ranges.v6.octets.begin(), 6, o.begin());
  // The network's six prefix bytes are followed by the first ten bytes of the id, so the address
  // can be computed from the map without being stored.
  std::copy_n(id.begin(), 10, o.begin() + 6);
  return IpAddr::v6(o);
}

std::string private_dns_name(const Map& map, const Peer& peer) {
  return peer.name + "." + map.label + ".quorvel";
}

// The search text has to be in lower case already: texts[1] is lowered before comparing, while the
// other fields are compared as they stand.
bool machine_matches_search(std::string_view s, const MachineRow& row, const Map* map,
                            const std::optional<IpAddr>& shown_ipv4) {
  if (s.empty()) return true;
  auto in = [&](std::string_view text) { return text.find(s) != std::string_view::npos; };
  std::string second = row.texts[1];
  for (char& c : second)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (in(row.texts[0]) || in(second) || in(row.texts[2])) return true;
  for (const auto& tag : row.tags)
    if (in(tag)) return true;
  for (const auto& ip : row.addresses)
    if (in(ip.to_string())) return true;
  if (!map) return false;
  const Peer* peer = map->me.id == row.id ? &map->me : nullptr;
  for (std::size_t i = 0; !peer && i < map->peers.size(); ++i)
    if (map->peers[i].id == row.id) peer = &map->peers[i];
  // A device absent from the map matches on its row alone; even shown_ipv4 is not considered for
  // it.
  if (!peer) return false;
  if (shown_ipv4 && in(shown_ipv4->to_string())) return true;
  if (peer->v4 && in(peer->v4->to_string())) return true;
  return in(private_ipv6(map->ranges, peer->id).to_string()) || in(private_dns_name(*map, *peer));
}

std::optional<std::string> dns_label(std::string_view name) {
  // Every character that is not an ASCII letter or digit becomes "-", so of
  // the full Unicode lower-case mapping only the code points whose lower case
  // is ASCII matter: KELVIN SIGN gives "k", and a capital I with a dot gives
  // "i" and a combining dot (which becomes "-").
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        mapped += static_cast<char>(c);
      else if (c >= 'A' && c <= 'Z')
        mapped += static_cast<char>(c - 'A' + 'a');
      else
        mapped += '-';
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 character; a stray continuation byte counts as
    // one. substr shortens a character cut off at the end, and advancing by ch.size() keeps i
    // within the name.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::string_view ch = name.substr(i, len);
    if (ch == "\xE2\x84\xAA")  // U+212A KELVIN SIGN
      mapped += 'k';
    else if (ch == "\xC4\xB0")  // U+0130
      mapped += "i-";
    else
      mapped += '-';
    i += ch.size();
  }

  std::string label;
  std::size_t start = 0;
  // Joins the non-empty pieces between dashes with single ones, so "--a--b-" becomes "a-b".
  while (start <= mapped.size()) {
    auto dash = mapped.find('-', start);
    if (dash == std::string::npos) dash = mapped.size();
    if (dash > start) {
      if (!label.empty()) label += '-';
      label.append(mapped, start, dash - start);
    }
    start = dash + 1;
  }
  // A DNS label holds at most 63 bytes. The cut can leave a dash at the end, so trailing dashes
  // are removed after it.
  if (label.size() > 63) label.resize(63);
  while (!label.empty() && label.back() == '-') label.pop_back();
  if (label.empty()) return std::nullopt;
  return label;
}

std::string label_from_name(std::string_view name) {
  const auto at = name.find('@');
  // Only the part before the first @ counts; when it yields no label, the fixed name below is
  // used.
  auto label = dns_label(at == std::string_view::npos ? name : name.substr(0, at));
  return label ? std::move(*label) : std::string("network");
}

}  // namespace quorvel::proto
