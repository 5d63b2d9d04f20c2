#pragma once
// Checks of texts that reach the server from outside:
//   - what a machine reports to serve over HTTPS (quorvel/https/1), stored
//     only when check_serving finds no problem;
//   - the address a browser comes back to after a sign-in, which must be the
//     desktop application's own page on the same computer
//     ("http://127.0.0.1:{port}/quorvel").
// Release target names are checked by proto::is_target_name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/https_msg.hpp"

namespace quorvel::wire {

inline constexpr std::size_t max_served_fronts = 32;
inline constexpr std::size_t max_problem_bytes = 1024;

// A whole report; none when it is acceptable, else the text of its first problem.
std::optional<std::string> check_serving(const proto::Serving& serving);

// `expected_port` 0 takes any port.
bool is_app_return_address(std::string_view address, std::uint16_t expected_port);

}  // namespace quorvel::wire
