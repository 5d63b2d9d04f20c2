/*
 * Builds a new resolv.conf text from the current one and reads the name servers out of such a
 * text, working on strings alone without touching the file. Both jobs split the text into lines
 * and judge each by its first word. In the new text the added lines come first and the old ones
 * follow in their order, either unchanged or behind a mark.
 */
#include "net/system/resolver.hpp"

#include <sstream>

#include "base/text.hpp"
#include "net/journal.hpp"

namespace quorvel::net {

namespace {

// The first word of a line and the rest.
std::pair<std::string_view, std::string_view> keyword(std::string_view line) {
  line = trim(line);
  const auto space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), trim(line.substr(space))};
}

// Each view keeps its newline, so the views joined give back the exact text: "a\nb" becomes "a\n"
// and "b". They point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, next - at));
    at = next;
  }
  return out;
}

}  // namespace

std::string resolv_conf_with(std::string_view current, const std::vector<proto::IpAddr>& servers,
                             const NameSettings& settings) {
  const auto lines = lines_of(current);
  // The resolver takes the last search (or domain) line.
  std::vector<std::string> old_search;
  for (auto line : lines) {
    auto [word, rest] = keyword(line);
    if (word == "search" || word == "domain") {
      old_search.clear();
      std::istringstream words{std::string(rest)};
      for (std::string w; words >> w;) old_search.push_back(w);
    }
  }
  const bool own_search = !settings.search_domains.empty();
  std::string out;
  for (const auto& server : servers) {
    out += std::string(added_line_mark) + "\nnameserver " + server.to_string() + "\n";
  }
  if (own_search) {
    out += std::string(added_line_mark) + "\nsearch";
    for (const auto& d : settings.search_domains) out += " " + d;
    // The old domains are carried over behind the new ones, so short names that resolved through
    // them still can.
    for (const auto& d : old_search) out += " " + d;
    out += "\n";
  }
  for (auto line : lines) {
    auto [word, rest] = keyword(line);
    // An old search line left active would come after the new one and win. Old name servers stay
    // active as fallbacks unless every name is to go to the added ones.
    const bool off =
        (settings.all_names && word == "nameserver") || (own_search && (word == "search" || word == "domain"));
    if (off) out += kept_line_mark;
    out += line;
  }
  return out;
}

std::vector<proto::IpAddr> resolv_conf_servers(std::string_view text) {
  std::vector<proto::IpAddr> out;
  for (auto line : lines_of(text)) {
    auto [word, rest] = keyword(line);
    if (word != "nameserver") continue;
    auto [address, ignored] = keyword(rest);
    // A scope ("fe80::1%eth0") is not part of the address.
    if (auto parsed = proto::IpAddr::parse(address.substr(0, address.find('%')))) out.push_back(*parsed);
  }
  return out;
}

}  // namespace quorvel::net
