#pragma once
// Page jobs of the shell: the actions it starts on the run time and whose
// outcome comes back through a job slot.

#include <chrono>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

inline constexpr std::uint64_t command_line_ticket_secs = 300;
inline constexpr std::uint64_t machine_ticket_secs = 86'400;

// A single-use join ticket for a new device of this person (the
// command-line tool on this computer), as ticket text.
Task<Result<std::string>> command_line_ticket(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                              std::array<std::uint8_t, 32> network, std::optional<std::string> person,
                                              proto::Role role);

// A join ticket for new machines (a member's key of no person that lasts a
// day, for several machines when `several`), as ticket text.
Task<Result<std::string>> machine_ticket(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                         std::array<std::uint8_t, 32> network, bool several);

// Asks the person where to save a file (the desktop's file chooser, starting in
// the download folder the Files page starts in, with the proposed name); none when they cancelled,
// files::no_chooser_text when there is none that could ask.
Task<Result<std::optional<std::filesystem::path>>> choose_save_location(std::string proposed_name);

}  // namespace quorvel::desktop
