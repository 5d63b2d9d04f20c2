/*
 * Gives the pipe version a caller message needs; a kind without its own test counts as version 1,
 * so later additions need a line here.
 */
#include "ip/net_pipe.hpp"

namespace quorvel::ip {

std::uint16_t first_version_of(const CallerMessage& message) {
  if (std::holds_alternative<caller_message::UseAuthorities>(message)) return 2;
  if (std::holds_alternative<caller_message::StrictSubnetMode>(message)) return 3;
  return 1;
}

}  // namespace quorvel::ip
