#pragma once
// The host behind a machine, as a person or a peer writes it: a name of the
// machine's own network or an IP address there. Both ends read it the same
// way, so that the machine checks what the person's app showed.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::mesh {

// The host made plain: blanks at both ends and one pair of brackets around
// an IPv6 address taken off, an address in its standard form, a name in
// lower case. "{} is neither a name nor an address" for anything else, and
// "{} is a device of the network itself; use it directly, not behind a
// machine" for a name under the network's own top label.
Result<std::string> parse_host(std::string_view text);

}  // namespace quorvel::mesh
