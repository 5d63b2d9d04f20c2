#pragma once
// Small texts the pages show, as pure functions of their values.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// First character upper-cased (ä becomes Ä, ß becomes SS), then "." unless
// it already ends with ".", "!" or "?". "" gives ".".
std::string as_sentence(std::string_view text);

// A machine's failure as a person reads it: any time limit becomes "It did
// not answer. Check that it is switched on and online, then try again.",
// and every 64-digit endpoint ID among the words becomes the machine's
// name. The first letter is left to as_sentence.
std::string friendly_machine_error(std::string_view text, std::string_view name);

// An id up to 16 characters as it is, else its first 8, "…" and its last 6.
std::string short_id(std::string_view id);

// The text with its ASCII letters in lower case, for matching a search.
std::string lower(std::string_view text);

// n characters at most: the first n − 1 and "…" when it is longer.
std::string shorten_text(std::string_view text, std::size_t n);

// "1 machine", "0 machines", "3 machines".
std::string count_noun(std::uint64_t count, std::string_view singular, std::string_view plural);

// "just now", "12 s ago", "5 min ago", "3 h ago", "2 d ago".
std::string time_ago(std::uint64_t past_ms, std::uint64_t now_ms);

// "999 B", "1.0 KB", ... in powers of 1000 up to TB.
std::string byte_size_text(std::uint64_t bytes);

// "", "A", "A and B", "A, B and C".
std::string join_names(const std::vector<std::string>& names);
// At most `most` names, then " and {} more": "A, B and 3 more".
std::string names_with_more(const std::vector<std::string>& names, std::size_t most);

// The pieces between the separators, empty pieces left out.
std::vector<std::string_view> split_words(std::string_view text, char by);

// What quitting would end, or "" when nothing: the open shells and the
// files still being copied.
std::string quit_consequences(std::size_t shells, const std::vector<std::string>& machines, std::size_t copies);

}  // namespace quorvel::desktop
