/*
 * Cuts messages out of the checked rules, whose headers run from oldest to newest. The counting
 * helper decides how many versions fit a budget, and the other functions choose from which end to
 * count and whether a partial result will do. The document and directory go along only when the
 * cut reaches the newest version.
 */
#include "mesh/rules/messages.hpp"

#include <algorithm>

#include "mesh/rules/document.hpp"

namespace quorvel::mesh::rules {

namespace {

std::uint64_t encoded_size(const proto::SignedHeader& h, std::span<const proto::Seal> seals) {
  std::uint64_t size = proto::encode_body(h).size();
  for (const proto::Seal& s : seals)
    if (s.number == h.header.number) return add_saturating(size, proto::encode_body(s).size());
  return size;
}

}  // namespace

std::size_t count_versions_within(std::span<const proto::SignedHeader* const> headers,
                                  std::span<const proto::Seal> seals, std::uint64_t budget) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    total = add_saturating(total, encoded_size(*headers[i], seals));
    // The first version is taken even when it alone exceeds the budget, so a non-empty list never
    // yields 0. With a budget of 4, sizes 3 and 2 give 1, and a single 9 gives 1 as well.
    if (i > 0 && total > budget) return i;
  }
  return headers.size();
}

std::optional<RulesVersions> rules_message_since(const CheckedRules& rules, Since mode, std::uint64_t number,
                                                 std::optional<std::uint64_t> budget) {
  RulesVersions out;
  const std::uint64_t newest = rules.newest_number();
  auto add_seals = [&] {
    for (const proto::Seal& s : rules.seals)
      if (std::any_of(out.headers.begin(), out.headers.end(),
                      [&](const proto::SignedHeader& h) { return h.header.number == s.number; }))
        out.seals.push_back(s);
  };
  if (mode == Since::newest_only || number == newest) {
    out.headers.push_back(rules.newest());
    if (mode == Since::newest_only) out.document = rules.document_bytes, out.directory = rules.directory_bytes;
    add_seals();
    return out;
  }
  if (number > newest) return std::nullopt;
  const std::uint64_t oldest = rules.headers.front().header.number;
  // The message must connect to what the receiver holds. If the oldest version kept is 5, number 4
  // works, but number 3 would leave version 4 missing, so there is no message.
  if (add_saturating(number, 1) < oldest) return std::nullopt;
  std::vector<const proto::SignedHeader*> picked;
  for (const proto::SignedHeader& h : rules.headers)
    if (h.header.number > number && picked.size() < max_message_headers) picked.push_back(&h);
  if (budget) picked.resize(count_versions_within(picked, rules.seals, *budget));
  for (const auto* h : picked) out.headers.push_back(*h);
  if (!out.headers.empty() && out.headers.back().header.number == newest)
    out.document = rules.document_bytes, out.directory = rules.directory_bytes;
  add_seals();
  return out;
}

RulesVersions rules_message_within(const CheckedRules& rules) {
  std::vector<const proto::SignedHeader*> descending;
  for (auto it = rules.headers.rbegin(); it != rules.headers.rend(); ++it) descending.push_back(&*it);
  // Counting runs from the newest backwards, so old versions are dropped first. With versions 1 to
  // 10 of which the newest three fit, the oldest fitting is 8, and asking for those after 7 gives
  // 8, 9 and 10.
  const std::size_t fit =
      std::max<std::size_t>(1, count_versions_within(descending, rules.seals, rules_message_budget));
  const std::uint64_t oldest_fitting = descending[fit - 1]->header.number;
  return *rules_message_since(rules, Since::after, oldest_fitting == 0 ? 0 : oldest_fitting - 1, std::nullopt);
}

std::optional<RulesVersions> whole_rules_message(const CheckedRules& rules, std::uint64_t number) {
  auto m = rules_message_since(rules, Since::after, number, rules_message_budget);
  // A cut that stops short of the newest version carries no document, so it is refused here.
  if (!m || m->headers.empty() || m->headers.back().header.number != rules.newest_number()) return std::nullopt;
  m->directory.clear();
  return m;
}

proto::TrustState as_trust_state(const RulesVersions& v) {
  proto::TrustState s;
  s.headers = v.headers;
  s.document = v.document;
  s.directory = v.directory;
  s.seals = v.seals;
  return s;
}

}  // namespace quorvel::mesh::rules
