#pragma once
// The texts of a connection check in a machine's details: one summary line,
// a line per path, a line per side about how its internet traffic leaves,
// and the notes a person needs when another VPN or the relay is in the way.

#include <string>
#include <string_view>
#include <vector>

#include "mesh/trust/connection_ways.hpp"

namespace quorvel::desktop {

// "{machine}: direct, N ms", "{machine}: through a relay, N ms" or
// "{machine}: no way open", from the first path in use.
std::string connection_summary(const mesh::trust::ConnectionCheck& check, std::string_view machine);

// "* direct  12 ms  203.0.113.5:41641": the mark of the path in use, the
// kind in a column six wide, the round-trip time and the address.
std::vector<std::string> path_lines(const mesh::trust::ConnectionCheck& check);

// "this computer's internet: eth0" and "{machine}'s internet: wg0 (another VPN)".
std::vector<std::string> internet_lines(const mesh::trust::ConnectionCheck& check, std::string_view machine);

// The notes, in their order; none when nothing is in the way.
std::vector<std::string> describe_connection_path(const mesh::trust::ConnectionCheck& check);

// A direct path is in use and nothing is to be noted.
bool connection_is_clear(const mesh::trust::ConnectionCheck& check);

}  // namespace quorvel::desktop
