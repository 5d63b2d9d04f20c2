#pragma once
// Names of files as the Files page compares, checks and shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::files {

// Lower case without a locale (ASCII, Latin-1 and Extended-A, Greek,
// Cyrillic): made once per listed name, so that filtering and sorting
// compare plain bytes.
std::string fold_case(std::string_view text);
// Byte order with runs of digits compared by their value: file2 < file10.
int natural_name_order(std::string_view a, std::string_view b);
// Why a new name cannot be used, or none. `windows`: the folder is a
// Windows one.
std::optional<std::string> check_file_name(std::string_view name, bool windows);
// Whether two names in one folder name the same item: the same bytes, or in
// a Windows folder with A to Z the same as a to z.
bool same_file_name(std::string_view a, std::string_view b, bool windows);
// A name as the list draws it: each control character (U+0000 to U+001F,
// U+007F to U+009F) as U+FFFD, the stand-in that bytes which are no text
// get, so that a line break or a tab cannot move the row's text.
std::string shown_file_name(std::string_view name);
// Whether a path as a machine listed it may name something else than what
// it was listed for: a listing gives the bytes of a name that are no UTF-8
// as U+FFFD, and a request names its file by text, so a path holding U+FFFD
// may name another file whose name holds that character, or nothing. Every
// action on such a path is refused.
bool listed_path_uncertain(std::string_view path);
// Why: the name (or path) as listed and the machine.
std::string uncertain_name_text(std::string_view name, std::string_view machine);
inline constexpr std::string_view uncertain_name_mark = "Name not readable here";
// A remote name made safe for this computer's disk; never empty.
std::string local_file_name(std::string_view name, bool windows);
// How many characters of a name the name field selects when it first
// shows it: the name without its extension, so that typing keeps the
// extension; the whole name of a folder, of a name without a dot, and of
// one whose only dot is its first character. The last dot counts
// (a.tar.gz gives a.tar).
std::size_t name_stem_chars(std::string_view name, bool folder);
// 5 Mar 2024 or, with the time, 5 Mar 2024, 09:07 UTC.
std::string format_file_time(std::uint64_t ms, bool with_time);

}  // namespace quorvel::desktop::files
