#pragma once
// Opening a terminal tab as an account of the network on the machine.

#include <cstddef>
#include <optional>
#include <string>

#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

// A new tab with one shell on the machine, as `run_as` when one is given
// (else as the machine chooses); the new tab's index.
std::size_t open_terminal_tab(DesktopApp& app, UiContext& ui, const std::string& name, const proto::EndpointId& machine,
                              std::optional<std::string> run_as = std::nullopt);

}  // namespace quorvel::desktop
