#pragma once
// The daemon's state directory and the small files in it that hold choices
// made on this machine and caches of what the network said:
//
//   trusted_peers    "# Endpoint IDs allowed to call this Quorvel agent.", then one id a line
//   exit_offer       two fixed comment lines; only its presence counts
//   control_peers    "{id} {permissions}[ {expires_ms}]" a line, no comments (a cache)
//   usb-shared       one comment line, then one vendor:product or bus id a line
//   keep_awake       empty; only its presence counts
//   relay-addresses  the address keeper's file (mesh/address_keeper.hpp)
//
// Ids are written as 64 lower-case hex digits and read from hex of either
// case or from base32. Errors name the file: "reading {path}: ...".

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/state_dir.hpp"
#include "crypto/ed25519.hpp"
#include "proto/member.hpp"

namespace quorvel::daemon {

using crypto::EndpointId;

inline constexpr std::string_view trusted_peers_header = "# Endpoint IDs allowed to call this Quorvel agent.\n";
inline constexpr std::string_view exit_offer_text =
    "# This machine offers to be an exit: other devices of the network may leave through it to the internet, if "
    "an admin approves it\n"
    "# and a rule lets them. Remove this file, or run `quorveld exit withdraw`, to stop.\n";
inline constexpr std::string_view usb_shared_header =
    "# USB devices this machine shares: vendor:product IDs, or bus IDs. See quorveld usb.\n";

// Writes a file that people may read and edit in place: created or
// truncated, 0666 before the umask, not atomic. "writing {path}: ..." on failure.
Result<void> write_state_file(const std::filesystem::path& path, std::string_view text);

// The daemon's state folder is checked as every program's is (base/state_dir.hpp).
inline Result<void> prepare_state_dir(const std::filesystem::path& dir) { return secure_state_dir(dir); }

// An id as these files write it (hex of either case, or base32).
Result<EndpointId> parse_state_endpoint_id(std::string_view text);

Result<std::set<EndpointId>> parse_trusted_peers(std::string_view text);
// A file whose status cannot be read is the empty set.
Result<std::set<EndpointId>> read_trusted_peers(const std::filesystem::path& state_dir);
// True when added, false when it was trusted already (the file is left alone).
Result<bool> add_trusted_peer(const std::filesystem::path& state_dir, const EndpointId& id);

bool exit_offered(const std::filesystem::path& state_dir);
// True when the file was written, false when the machine offered already.
Result<bool> offer_exit(const std::filesystem::path& state_dir);

struct ControlPeers {
  std::map<EndpointId, proto::Permissions> permissions;
  std::map<EndpointId, std::uint64_t> expires_ms;
  bool operator==(const ControlPeers&) const = default;
};
std::string control_peers_text(const ControlPeers& peers);
// Bad lines are skipped one by one; an unreadable file is empty.
ControlPeers parse_control_peers(std::string_view text);
ControlPeers load_control_peers(const std::filesystem::path& state_dir);
// Through a temporary file and a rename, so a start never reads half a list.
Result<void> save_control_peers(const std::filesystem::path& state_dir, const ControlPeers& peers);

}  // namespace quorvel::daemon
