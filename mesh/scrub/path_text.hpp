#pragma once
// Paths and host names carry user and machine names in their middle, so they
// are not replaced whole: a path keeps the well-known folder names that tell a
// reader where a file lives and loses the personal ones, and a dotted name is
// taken for a host only when it cannot be a file name, a version number, a
// name of the desktop's bus or one of the few public domains that stay.

#include <optional>
#include <string>
#include <string_view>

#include "mesh/scrub/scrubber.hpp"

namespace quorvel::mesh::scrub {

// The last "." is neither first nor last, and what follows it is a file
// extension the scrubber knows.
bool has_known_extension(std::string_view name);
bool is_kept_domain(std::string_view host);
// A name of the desktop's message bus: an interface or error under a kept
// domain written backwards, or the bus library's name of a system error.
bool is_bus_name(std::string_view name);
// Whether a token reads like ordinary words rather than a random key.
bool looks_like_words(std::string_view token);
// Home folders become "~", known folders stay, personal ones become "…".
std::string scrub_path(std::string_view path);
// At byte i of well-formed UTF-8 text.
std::optional<Match> scrub_host(Scrubber& scrubber, std::string_view s, std::size_t i);
// A path starting at byte i, scrubbed, with the line and column after it kept.
std::optional<Match> scrub_path_token(std::string_view s, std::size_t i);

}  // namespace quorvel::mesh::scrub
