#pragma once
// This machine's offer to be an exit, and what became of it:
//
//   exit_offer     the offer; it stands while this is a regular file (state_files.hpp)
//   exit_known     empty; the control plane has the offer and no admin refused it
//   exit_refused   empty; an admin refused it
//
// The running daemon tells the control plane and keeps the two answer files.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quorvel::daemon {

// Fails with "this machine is not offered as an exit" when there is no offer.
Result<void> withdraw_exit(const std::filesystem::path& state_dir);

// The state of the offer in words ("offered, and waits for an admin", ...).
// Reads the membership and the signed rules; creates nothing.
Result<std::string> describe_exit_offer(const std::filesystem::path& state_dir);

// Removes exit_refused and exit_known; failures are ignored.
void forget_exit_answers(const std::filesystem::path& state_dir);

}  // namespace quorvel::daemon
