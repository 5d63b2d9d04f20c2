#pragma once
// The check of the names that one change of a website wish carries, made
// by the admin's app before it describes a wish and by the control server
// before it takes one: every text that names something (the four texts of
// a rule, the tags, the addresses of people, a key's id, the value and domain
// of a name setting) is at most 253 bytes of ASCII letters, digits and
// ".-_:@*,/+"; a change names at most 40 tags and asks at most 253 machines
// to update.

#include <cstddef>
#include <optional>
#include <string>

#include "proto/console.hpp"

namespace quorvel::mesh {

inline constexpr std::size_t max_wished_name_bytes = 253;
inline constexpr std::size_t max_wished_tags = 40;
inline constexpr std::size_t max_wished_machines = 253;

// Nothing when every name passes; else the first failure's text:
// "\"{name}\" is not a name or a number", "too many names at once" or
// "too many machines at once".
std::optional<std::string> check_name_list(const proto::WishChange& change);

}  // namespace quorvel::mesh
