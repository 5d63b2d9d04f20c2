#pragma once
// Private files: keys, memberships and settings. They are written with mode
// 0600 into folders made with mode 0700, through a temporary file that is
// flushed to disk and then renamed over the old one, so that a reader (or a
// crash) sees either the old or the new contents, never a torn file.
//
// Every error names the path ("writing /var/lib/quorveld/device.key: ...").

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel {

// Creates `dir` and its missing parents. Only the folders it creates get mode
// 0700; folders that already exist keep their mode and owner (a state folder
// under /var/lib or a home folder is not ours to tighten). Succeeds when `dir`
// already exists as a folder.
Result<void> make_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes`: writes `path` + ".tmp" with mode 0600, syncs
// it, renames it over `path` and syncs the folder. Missing parent folders are
// made as by make_private_dir. On failure the temporary file is removed and
// the old file is left as it was.
Result<void> write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

// Moves the file `from` over `to` in the same file system, as one rename, and
// syncs the folder that holds `to` so that the move outlives a crash.
Result<void> move_private_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Publishes `bytes` at `path` only if no file is there yet, atomically even
// between processes: the contents are written completely to a temporary file
// of this call's own (never ".tmp", which write_private_file uses), synced and
// then hard-linked to `path`; the temporary name is removed in every case.
// Returns true when this call created the file, false when one existed (its
// contents are left untouched). Two racing callers end with exactly one file,
// written whole by one of them.
Result<bool> create_private_file_once(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<bool> create_private_file_once(const std::filesystem::path& path, std::string_view text);

// The most a state file is read to unless its reader allows more: each is
// small, and what parses them keeps several copies of the text.
inline constexpr std::size_t state_file_limit = 1024 * 1024;

// Reads a file of this program's own state whole. Refused, before anything
// is read, is what someone else could have put there or what would stall or
// swamp the reader: a link ("{path} is not safe to use: it is a link, not a
// file"), anything but a plain file ("...: it is not a plain file"; a FIFO
// would block the read for ever), a file of another user ("...: it belongs
// to another user (uid {})"), one that everybody may write to ("...: other
// users can write to it"), and one of more than `limit` bytes ("{path} is
// larger than {limit} bytes"). A missing file is an error of kind not_found.
Result<std::vector<std::uint8_t>> read_state_file(const std::filesystem::path& path,
                                                  std::size_t limit = state_file_limit);
Result<std::string> read_state_text(const std::filesystem::path& path, std::size_t limit = state_file_limit);

// Reads a whole file. A missing file is an error of kind not_found, so that
// callers can tell "not made yet" from a failure.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace quorvel
