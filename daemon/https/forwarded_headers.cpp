/*
 * Turns a client's request headers, in place, into those sent on to the local web service. The
 * order of steps matters: whether this is an upgrade and which headers Connection lists are read
 * first, since later steps may erase them. The X-Forwarded headers are set after those erasures,
 * so a Connection list that names them can't take them away.
 */
#include "daemon/https/forwarded_headers.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace quorvel::daemon::https {
namespace http = boost::beast::http;

namespace {

// Visible ASCII and tabs only; other values are not read as text.
bool readable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// Bytes from 0x80 up pass here, unlike in readable. Control characters other than tab are refused,
// among them the CR and LF that would end the header line.
bool valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool valid_name(std::string_view name) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The pieces of every readable Connection value, trimmed and in lower case.
std::vector<std::string> connection_pieces(const http::fields& headers) {
  std::vector<std::string> out;
  auto [from, to] = headers.equal_range(http::field::connection);
  for (auto it = from; it != to; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    if (!readable(value)) continue;
    std::size_t at = 0;
    for (;;) {
      // "Keep-Alive, Upgrade" gives "keep-alive" and "upgrade". An empty piece, as after a
      // trailing comma, stays in the list; valid_name turns it down later.
      const std::size_t comma = value.find(',', at);
      out.push_back(
          lower(trimmed(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at))));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  return out;
}

}  // namespace

bool is_upgrade_request(const http::fields& headers) {
  // Both are needed: an Upgrade header, and "upgrade" among the Connection pieces.
  if (headers.find(http::field::upgrade) == headers.end()) return false;
  const auto pieces = connection_pieces(headers);
  return std::find(pieces.begin(), pieces.end(), "upgrade") != pieces.end();
}

void rewrite_forwarded_headers(http::fields& headers, const ServedFront& front, const proto::IpAddr& client,
                               const std::optional<std::string>& server_name) {
  const bool upgrade = is_upgrade_request(headers);
  // The pieces are copies, so erasing headers doesn't disturb the loop. "upgrade" is left to the
  // step below, which drops that header only when this is no upgrade.
  for (const auto& name : connection_pieces(headers))
    if (name != "upgrade" && valid_name(name)) headers.erase(name);
  for (const char* name :
       {"keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization", "te", "trailer"})
    headers.erase(name);
  if (!upgrade) {
    headers.erase(http::field::connection);
    headers.erase(http::field::upgrade);
  }
  // Copied out now, because X-Forwarded-Host has to carry the host the client asked for even when
  // the front's own host replaces Host below.
  std::optional<std::string> asked;
  const bool has_host = headers.find(http::field::host) != headers.end();
  if (has_host) {
    const auto value = headers.find(http::field::host)->value();
    asked = std::string(value.data(), value.size());
  } else if (server_name && valid_value(*server_name)) {
    asked = *server_name;
  }
  headers.set("x-forwarded-proto", "https");
  headers.set("x-forwarded-for", client.to_string());
  headers.erase("x-forwarded-host");
  if (asked) headers.set("x-forwarded-host", *asked);
  if (front.host && valid_value(*front.host)) {
    headers.set(http::field::host, *front.host);
  } else if (asked && !has_host) {
    // Reached only without a Host header, so `server_name` becomes the Host the local service
    // sees.
    headers.insert(http::field::host, *asked);
  }
}

}  // namespace quorvel::daemon::https
