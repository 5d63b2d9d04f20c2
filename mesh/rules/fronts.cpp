/*
 * Validates what a machine is to serve over HTTPS and turns the text of `to` into a port, an
 * address or a name with a port. Both forms of check_front go through check_parts, which ends in
 * check_host_port, so fronts from messages and from the rules meet the same tests.
 * check_serve_targets applies them to a whole list and adds the limits that need sight of other
 * entries. Nothing here keeps state or resolves a name.
 */
#include "mesh/rules/fronts.hpp"

#include <fmt/format.h>

#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

namespace {

constexpr std::size_t http_prefix_bytes = 7;
// The example in the text for a `to` that names nothing.
constexpr std::string_view example_name_with_port = "nas.lan:80";

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// One or more digits after at most one "+", at most 65535.
std::optional<std::uint32_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop keeps the value at 655,359 at most before it is refused, so a long
    // run of digits cannot overflow. Zero passes here and is turned down by check_host_port.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// Wider than is_host_name: visible ASCII is accepted, including capitals and a ":port", but no
// space, control character or line break.
bool is_host_header(std::string_view host) {
  if (host.empty() || host.size() > max_host_bytes) return false;
  for (char c : host)
    if (c < '!' || c > '~') return false;
  return true;
}

// True for the all-zero address and for multicast, which is 224 to 239 in the first byte for IPv4
// and 0xff for IPv6.
bool passes_nowhere(const proto::IpAddr& ip) {
  const auto o = ip.octets();
  bool unspecified = true;
  for (auto b : o) unspecified = unspecified && b == 0;
  if (unspecified) return true;
  if (ip.is_v4()) return o[0] >= 224 && o[0] <= 239;
  return o[0] == 0xff;
}

Result<FrontTarget> check_parts(const std::optional<std::string>& name, std::string_view to,
                                const std::optional<std::string>& host) {
  if (name && !is_host_name(*name)) return fail(fmt::format("{} is not a name", *name));
  if (host && !is_host_header(*host)) return fail(fmt::format("{} cannot be a Host header", *host));
  return check_host_port(to);
}

}  // namespace

// Walks the labels from dot to dot. "a..b" and "a." fail on an empty label, and capitals fail too,
// so a caller that wants to accept them must lower the text first.
bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > max_host_bytes) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > max_label_bytes) return false;
    for (char c : label)
      if (!is_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<FrontTarget> check_host_port(std::string_view to) {
  std::string_view text = trim_space(to);
  if (text.size() >= http_prefix_bytes && text.substr(0, http_prefix_bytes) == "http://")
    text.remove_prefix(http_prefix_bytes);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.size() > max_host_bytes) return fail("the address is too long");

  // The order of the attempts matters from here on. A bare number such as "3100" is a port of the
  // machine itself.
  if (auto port = port_number(text)) {
    if (*port == 0) return fail("port 0 is no port");
    return FrontTarget{front_target::Port{static_cast<std::uint16_t>(*port)}};
  }
  if (auto at = proto::SocketAddr::parse(text)) {
    if (at->port == 0) return fail("port 0 is no port");
    if (passes_nowhere(at->ip)) return fail(fmt::format("{} is no address to pass requests to", at->ip.to_string()));
    return FrontTarget{front_target::Address{*at}};
  }
  // Caught before the split at the last colon, which would read the end of an IPv6 address such as
  // "fd00::1" as port 1.
  if (proto::IpAddr::parse(text)) return fail(fmt::format("{} needs a port, such as {}:80", text, text));

  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fail(fmt::format("{} is neither a port nor an address with a port, such as 3100 or {}", text,
                            example_name_with_port));
  const std::string_view port_part = text.substr(colon + 1);
  const auto port = port_number(port_part);
  if (!port) return fail(fmt::format("{} is not a port", port_part));
  // Lowered before the check, so "NAS.lan:80" becomes the name "nas.lan" with port 80.
  std::string lower = ascii_lower(text.substr(0, colon));
  if (!is_host_name(lower)) return fail(fmt::format("{} is not a name", lower));
  if (*port == 0) return fail("port 0 is no port");
  return FrontTarget{front_target::Name{std::move(lower), static_cast<std::uint16_t>(*port)}};
}

Result<FrontTarget> check_front(const proto::Front& front) { return check_parts(front.name, front.to, front.host); }
Result<FrontTarget> check_front(const Front& front) { return check_parts(front.name, front.to, front.host); }

// Stops at the first entry that fails, in list order. The list's size is tested first, which
// bounds the nested loops below to 256 by 256.
Result<void> check_serve_targets(std::span<const Chosen> fronts) {
  if (fronts.size() > max_network_fronts) return fail("a network serves at most 256 things over HTTPS");
  for (std::size_t i = 0; i < fronts.size(); ++i) {
    const Chosen& pair = fronts[i];
    auto target = check_front(pair.front);
    if (!target) return fail(std::move(target).error());
    if (std::holds_alternative<front_target::Name>(*target))
      return fail("admins choose a port or an address; names that the machine resolves are for its administrator");
    // Looking only at earlier entries compares each pair once. Two absent names clash because both
    // mean the machine's own name. An exact comparison is enough for the others, since check_front
    // has already refused capitals.
    for (std::size_t k = 0; k < i; ++k) {
      const Chosen& earlier = fronts[k];
      if (earlier.machine != pair.machine) continue;
      if (!earlier.front.name && !pair.front.name) return fail("its own name is served twice on one machine");
      if (earlier.front.name && pair.front.name && *earlier.front.name == *pair.front.name)
        return fail(fmt::format("{} is served twice on one machine", *pair.front.name));
    }
    std::size_t of_machine = 0;
    // The count runs over the whole list and includes the entry itself, so the first of 17 fronts
    // on one machine already fails.
    for (const auto& other : fronts) of_machine += other.machine == pair.machine ? 1 : 0;
    if (of_machine > max_machine_fronts) return fail("a machine serves at most 16 things over HTTPS");
  }
  return {};
}

Front rules_front(const proto::Front& front) { return Front{front.name, front.to, front.host}; }

}  // namespace quorvel::mesh::rules
