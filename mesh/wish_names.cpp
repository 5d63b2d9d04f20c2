/*
 * Gathers the texts that a wish change carries, whichever kind it is, and tests each for length
 * and characters before looking at the counts of tags and machines. A result holding a string is a
 * refusal, and an empty optional means the change passes.
 */
#include "mesh/wish_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "proto/diag.hpp"

namespace quorvel::mesh {

namespace {

namespace wc = proto::wish_change;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".-_:@*,/+").find(c) != std::string_view::npos;
}

std::optional<std::string> check_name(std::string_view text) {
  // An empty text passes, and so does one of exactly max_wished_name_bytes.
  if (text.size() <= max_wished_name_bytes && std::all_of(text.begin(), text.end(), name_char)) return std::nullopt;
  return fmt::format("{} is not a name or a number", proto::diag_text(std::string(text)));
}

}  // namespace

std::optional<std::string> check_name_list(const proto::WishChange& change) {
  // The views point into change, so nothing is copied and they hold only during this call.
  std::vector<std::string_view> texts;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, wc::AddRule>) {
          texts = {c.from, c.to, c.allow, c.ports};
        } else if constexpr (std::is_same_v<T, wc::Tags>) {
          for (const auto& t : c.add) texts.push_back(t);
          for (const auto& t : c.remove) texts.push_back(t);
        } else if constexpr (std::is_same_v<T, wc::SetRole> || std::is_same_v<T, wc::RemovePerson> ||
                             std::is_same_v<T, wc::Invite>) {
          texts = {c.email};
        } else if constexpr (std::is_same_v<T, wc::RevokeKey>) {
          texts = {c.id};
        } else if constexpr (std::is_same_v<T, wc::Names>) {
          texts = {c.value, c.domain};
        }
      },
      change);
  // Kinds not picked out above add no texts and pass this loop.
  for (std::string_view t : texts)
    if (auto refused = check_name(t)) return refused;
  // Additions and removals share one limit: 25 added and 16 removed make 41 and are refused.
  if (auto* t = std::get_if<wc::Tags>(&change); t && t->add.size() + t->remove.size() > max_wished_tags)
    return "too many names at once";
  if (auto* u = std::get_if<wc::Update>(&change); u && u->devices.size() > max_wished_machines)
    return "too many machines at once";
  return std::nullopt;
}

}  // namespace quorvel::mesh
