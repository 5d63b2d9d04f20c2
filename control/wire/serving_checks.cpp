#include "control/wire/serving_checks.hpp"

#include <fmt/format.h>

#include "mesh/rules/text.hpp"

namespace quorvel::wire {

namespace {

constexpr std::size_t max_host_bytes = 253;
constexpr std::size_t max_label_bytes = 63;
// The example in the text for a `to` that names nothing.
constexpr std::string_view example_name_with_port = "nas.lan:80";

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more digits after at most one "+", at most 65535 (leading zeros allowed).
std::optional<std::uint32_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

bool is_host_header(std::string_view host) {
  if (host.empty() || host.size() > max_host_bytes) return false;
  for (char c : host)
    if (c < '!' || c > '~') return false;
  return true;
}

bool passes_nowhere(const proto::IpAddr& ip) {
  const auto o = ip.octets();
  bool unspecified = true;
  for (auto b : o) unspecified = unspecified && b == 0;
  if (unspecified) return true;
  if (ip.is_v4()) return o[0] >= 224 && o[0] <= 239;
  return o[0] == 0xff;
}

}  // namespace

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > max_host_bytes) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > max_label_bytes) return false;
    for (char c : label)
      if (!is_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::variant<FrontTarget, std::string> check_host_port(std::string_view to) {
  std::string_view text = mesh::rules::trim_space(to);
  if (text.size() >= 7 && text.substr(0, 7) == "http://") text.remove_prefix(7);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.size() > max_host_bytes) return std::string("the address is too long");

  if (auto port = port_number(text)) {
    if (*port == 0) return std::string("port 0 is no port");
    return FrontTarget{front_target::Port{static_cast<std::uint16_t>(*port)}};
  }
  if (auto at = proto::SocketAddr::parse(text)) {
    if (at->port == 0) return std::string("port 0 is no port");
    if (passes_nowhere(at->ip)) return fmt::format("{} is no address to pass requests to", at->ip.to_string());
    return FrontTarget{front_target::Address{*at}};
  }
  if (proto::IpAddr::parse(text)) return fmt::format("{} needs a port, such as {}:80", text, text);

  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return fmt::format("{} is neither a port nor an address with a port, such as 3100 or {}", text,
                       example_name_with_port);
  const std::string_view port_part = text.substr(colon + 1);
  const auto port = port_number(port_part);
  if (!port) return fmt::format("{} is not a port", port_part);
  const std::string host = mesh::rules::ascii_lower(text.substr(0, colon));
  if (!is_host_name(host)) return fmt::format("{} is not a name", host);
  if (*port == 0) return std::string("port 0 is no port");
  return FrontTarget{front_target::Name{host, static_cast<std::uint16_t>(*port)}};
}

std::optional<std::string> check_host_name(const proto::Front& front) {
  if (front.name && !is_host_name(*front.name)) return fmt::format("{} is not a name", *front.name);
  if (front.host && !is_host_header(*front.host)) return fmt::format("{} cannot be a Host header", *front.host);
  auto target = check_host_port(front.to);
  if (auto* problem = std::get_if<std::string>(&target)) return std::move(*problem);
  return std::nullopt;
}

std::optional<std::string> check_serving(const proto::Serving& serving) {
  if (serving.fronts.size() > max_served_fronts) return std::string("a machine serves too many things");
  auto too_long = [](const std::optional<std::string>& problem) {
    return problem && problem->size() > max_problem_bytes;
  };
  bool verbose = too_long(serving.problem);
  for (const auto& served : serving.fronts) verbose = verbose || too_long(served.problem);
  if (verbose) return std::string("a problem is described at too much length");
  for (const auto& served : serving.fronts)
    if (auto problem = check_host_name(served.front)) return problem;
  return std::nullopt;
}

bool is_app_return_address(std::string_view address, std::uint16_t expected_port) {
  constexpr std::string_view head = "http://127.0.0.1:";
  constexpr std::string_view tail = "/quorvel";
  if (address.size() < head.size() + tail.size()) return false;
  if (address.substr(0, head.size()) != head || address.substr(address.size() - tail.size()) != tail) return false;
  const std::string_view port_text = address.substr(head.size(), address.size() - head.size() - tail.size());
  if (port_text.empty()) return false;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  return expected_port == 0 || expected_port == port;
}

bool is_target_name(std::string_view name) {
  if (name.empty() || name.size() > max_target_name_bytes) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace quorvel::wire
