#pragma once
// The signed rules that the tests of subnets and exits start from.

#include <stdexcept>
#include <string>

#include "control/world/world.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::testing {

inline constexpr std::string_view test_subnet = "fd77:1::/64";

// The first signed version, as a proposal: `machine` offers `network`
// (fd77:1::/64 unless given) and an admin approved it; device `computer` may
// reach `port` there and, with `exit`, use the machine as its exit.
proto::TrustRequest subnet_version(World& world, const WorldDevice& admin, const WorldDevice& machine,
                                   const std::string& computer, bool exit, std::uint16_t port,
                                   std::string_view network = test_subnet);

}  // namespace quorvel::testing
