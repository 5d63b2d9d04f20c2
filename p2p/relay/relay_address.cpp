/*
 * Reads relay texts into settings a device can connect with. parse_relay_address splits off the
 * access key, parses the rest as a URL, checks scheme, host, key and port, and fills in the
 * default port and path; collect_relays does this for a list. Splitting happens in
 * split_relay_access_key alone, and error messages and relay_addresses_text use only the address
 * part it returns, which keeps keys out of them.
 */
#include "p2p/relay/relay_address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/code_points.hpp"

namespace quorvel::p2p::relay {
namespace {

bool is_loopback_host(const boost::urls::url_view& url) {
  const auto host = url.host();
  if (url.host_type() == boost::urls::host_type::name) return host == "localhost";
  if (url.host_type() == boost::urls::host_type::ipv4) return url.host_ipv4_address().to_bytes()[0] == 127;
  if (url.host_type() == boost::urls::host_type::ipv6) return url.host_ipv6_address().is_loopback();
  return false;
}

// Compares ASCII ranges itself, so the result does not depend on the locale. An empty key would
// pass, but the split never yields one.
bool letters_and_digits(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The URL parser keeps a port in 16 bits, so that a port above 65535 comes
// out as another, smaller one: read the digits themselves.
bool port_in_range(std::string_view port) {
  // With 32 bits, 65536 is read as itself and fails the range test; a number too long even for
  // these, an empty port and trailing characters fail too.
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  return error == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

}  // namespace

SplitRelayText split_relay_access_key(std::string_view text) {
  const auto trimmed = trim_space(text);
  const auto hash = trimmed.find('#');
  if (hash == std::string_view::npos) return {std::string(trimmed), std::nullopt};
  SplitRelayText out{std::string(trimmed.substr(0, hash)), std::nullopt};
  if (hash + 1 < trimmed.size()) out.key = std::string(trimmed.substr(hash + 1));
  return out;
}

// A path of "/" gives "/relay", and "/base" and "/base/" both give "/base/relay".
std::string RelaySetting::upgrade_target() const {
  std::string target = path.empty() ? "/" : path;
  if (target.back() != '/') target += '/';
  return target + "relay";
}

Result<RelaySetting> parse_relay_address(std::string_view text) {
  const auto trimmed = trim_space(text);
  auto split = split_relay_access_key(trimmed);
  // An empty key comes back from the split as none, just like a text without "#", so the last
  // character has to tell the two apart.
  if (!trimmed.empty() && trimmed.back() == '#')
    return fail("the access key after # is missing in the relay " + split.address, ErrorKind::invalid_input);
  const auto& address = split.address;
  if (address.empty()) return fail(std::string(relay_missing_text), ErrorKind::invalid_input);
  auto invalid = [&](std::string_view reason) {
    return fail("invalid relay URL " + address + ": " + std::string(reason), ErrorKind::invalid_input);
  };
  // The URL parser's own reasons ("mismatch") say nothing to a person.
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return invalid("write it as a web address, such as https://relay.example.com/");
  const auto& url = *parsed;
  const std::string scheme(url.scheme());
  if (scheme != "http" && scheme != "https") return invalid("the scheme must be http or https");
  if (!url.has_authority() || url.host().empty()) return invalid("the URL has no host");
  if (split.key) {
    if (!letters_and_digits(*split.key))
      return fail("the access key of relay " + address + " may hold only letters and digits",
                  ErrorKind::invalid_input);
    // The key is sent in a request header, which plain http would show to the network in between;
    // on a loopback host it does not leave the machine.
    if (scheme != "https" && !is_loopback_host(url))
      return fail("relay " + address + " has an access key, so it needs an https:// address",
                  ErrorKind::invalid_input);
  }
  RelaySetting out;
  out.url = address;
  out.scheme = scheme;
  // The encoded host of an IPv6 URL keeps its brackets, "[::1]", so the parsed address is printed
  // instead, giving "::1".
  if (url.host_type() == boost::urls::host_type::ipv6) {
    out.host = url.host_ipv6_address().to_string();
  } else {
    out.host = std::string(url.encoded_host());
  }
  if (url.has_port()) {
    if (!port_in_range(url.port())) return invalid("the port is not a number from 1 to 65535");
    out.port = url.port_number();
  } else {
    out.port = scheme == "https" ? 443 : 80;
  }
  // Left percent-encoded, because upgrade_target builds the request target from it.
  out.path = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  out.access_key = std::move(split.key);
  return out;
}

Result<std::vector<RelaySetting>> collect_relays(const std::vector<std::string>& texts) {
  std::vector<RelaySetting> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto setting = parse_relay_address(text);
    if (!setting) return fail(std::move(setting).error());
    out.push_back(std::move(*setting));
  }
  return out;
}

// The texts are not validated, so one that parse_relay_address refuses can still be named.
std::string relay_addresses_text(std::span<const std::string> texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += split_relay_access_key(text).address;
  }
  return out;
}

}  // namespace quorvel::p2p::relay
