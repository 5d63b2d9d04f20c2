#pragma once
// Joining with a ticket. A join into the network the service already
// belongs to works in place; one into another network builds the new
// membership in `joining/` and moves it into place only once the control
// plane took the device, so a failed join leaves the old one intact.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "network/service_state.hpp"

namespace quorvel::network {

inline constexpr std::string_view joining_folder = "joining";

// The whole request, with the service lock held.
Task<Result<void>> join_with_ticket_text(ServiceState& state, std::string_view ticket_text);

// Removes `joining/` with its contents; a missing folder is fine.
Result<void> delete_unfinished_membership(const std::filesystem::path& state_dir);

}  // namespace quorvel::network
