#pragma once
// The partial file of an upload: "<name>.qvpart" beside the destination,
// mode 0600, locked while an upload writes it, reused by a resumed upload
// only when nobody else could have written it, and moved into place with one
// rename once its data matched the client's hash. Everything goes through
// the destination's folder handle. The functions block.

#include <cstdint>
#include <optional>

#include "daemon/files/file_service.hpp"

namespace quorvel::daemon::files {

inline constexpr std::string_view partial_suffix = ".qvpart";

std::string partial_name(const Located& destination);

struct OpenPartial {
  Fd file;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t kept = 0;
};

// Reuses the kept partial file when `resume` allows and it passes the
// reuse rules, else makes it again empty; locks it and cuts it to `limit`.
FileResult<OpenPartial> open_partial(const Located& destination, bool resume, std::uint64_t limit);
FileResult<void> remove_partial(const Located& destination);
// Gives the partial file its owner and mode (the asked one; without one the
// daemon's keeps the partial file's 0600 and the administrator's gets 0644;
// as administrator, a replaced regular file's own owner, group and mode),
// writes it out and renames it over the destination (never over one that
// appeared, without `overwrite`). A mode asked by a client never carries the
// setuid, setgid or sticky bits.
FileResult<void> move_into_place(const Located& destination, Fd partial, std::optional<std::uint32_t> mode,
                                 bool apply, bool overwrite);

}  // namespace quorvel::daemon::files
