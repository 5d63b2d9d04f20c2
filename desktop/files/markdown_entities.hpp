#pragma once
// Character references of Markdown text ("&amp;", "&#169;", "&#x2014;"),
// as the Markdown preview shows them: as the characters they stand for.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::files {

// One whole reference, "&" to ";", as its characters; a reference that
// names nothing known stays as written.
std::string decode_entity(std::string_view raw);

}  // namespace quorvel::desktop::files
