#pragma once
// File work as the machine's administrator. The daemon runs as an ordinary
// account; for one `administrator` request it starts its own program as
//
//   sudo -k -S|-n -p quorvel-asks-for-the-password: -- <quorveld>
//        [--state-dir <state>] admin-files
//
// (never a shell line), answers sudo's prompt with the peer's password on
// the child's standard input, waits for the banner "quorvel-admin-files-1"
// and then relays, over the child's standard input and output:
//
//   daemon -> helper   the request (AdminFileRequest), then for an upload
//                      HelperInput frames: 0 a chunk of the peer's bytes (at
//                      most 256 KiB), 1 the end of the peer's bytes
//   helper -> daemon   HelperOutput frames: 0 a chunk of what the file
//                      service wrote for the peer, then 1 the outcome or 2
//                      the error that stopped the helper
//
// The helper serves the request with the same file service, with `admin`
// set, and ends. At most 16 helpers run at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/semaphore.hpp"
#include "proto/agent.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon::files {

inline constexpr std::size_t admin_slots = 16;
inline constexpr std::string_view admin_banner = "quorvel-admin-files-1\n";
inline constexpr std::string_view sudo_prompt = "quorvel-asks-for-the-password:";

struct Admin {
  explicit Admin(std::optional<std::filesystem::path> state) : state_dir(std::move(state)) {}
  std::optional<std::filesystem::path> state_dir;
  std::shared_ptr<Semaphore> slots = std::make_shared<Semaphore>(admin_slots);
};

}  // namespace quorvel::daemon::files
