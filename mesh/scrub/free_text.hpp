#pragma once
// Free text (a log message, a span name, a field's value, the system's
// version text) is scrubbed by walking it and, where a token can begin,
// trying recognisers in a fixed order; the first that matches decides what
// the token becomes: kept (timestamps, earlier replacements, short hex
// numbers, loopback), replaced by a pseudonym (addresses, identifiers, quoted
// text, host names, e-mail addresses), rewritten (web addresses, paths) or
// removed (secrets, long random tokens). Results still hold the marks.

#include <optional>
#include <string>
#include <string_view>

#include "mesh/scrub/scrubber.hpp"

namespace quorvel::mesh::scrub {

std::string scrub_free_text(Scrubber& scrubber, std::string_view text);
// The same, appended to `out`.
void append_scrubbed_free_text(Scrubber& scrubber, std::string& out, std::string_view text);
// At byte i of well-formed UTF-8 text.
std::optional<Match> scrub_text(Scrubber& scrubber, std::string_view s, std::size_t i);
std::optional<Match> scrub_quoted(Scrubber& scrubber, std::string_view s, std::size_t i);
// Addresses in host order of their text; loopback and the unspecified
// addresses stay as they are.
std::string label_ipv4(Scrubber& scrubber, std::uint32_t address);
std::string label_ipv6(Scrubber& scrubber, const unsigned char (&address)[16]);

}  // namespace quorvel::mesh::scrub
