#include "control/services/subnet_checks.hpp"

#include "proto/offer_checks.hpp"

// The checks themselves live with the address records, so that every program
// gives the same sentence.

namespace quorvel::services {

std::optional<std::string> subnet_offer_problem(const proto::Subnet& subnet) {
  auto r = proto::subnet_offer_problem(subnet);
  if (!r) return r.error().text();
  return std::nullopt;
}

bool overlaps_own_ranges(const proto::Subnet& subnet, const store::NetworkRanges& ranges) {
  proto::Ranges own;
  own.v4.octets = ranges.v4;
  own.v6.octets = ranges.v6;
  return proto::overlaps_own_ranges(subnet, own);
}

}  // namespace quorvel::services
