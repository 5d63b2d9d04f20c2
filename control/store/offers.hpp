#pragma once
// Subnet and exit offers of the machines of a network. A refusal outlives a
// withdrawal: a refused offer that its machine withdraws stays as a row with
// offered = 0, so that offering it again brings the refusal back; an offer
// nobody refused is simply deleted when it is withdrawn.

#include <cstdint>
#include <string_view>
#include <vector>

#include "control/store/store.hpp"
#include "proto/member.hpp"
#include "proto/subnet_msg.hpp"

namespace quorvel::store {

// The network's subnets still offered, refused or not, by since_ms, then
// machine name, then subnet.
StoreResult<std::vector<proto::Offer>> store_subnet_offers(LockedStore& store, std::string_view network);
// The network's exit offers still offered, by since_ms, then machine name.
StoreResult<std::vector<proto::ExitOffer>> store_exit_offers(LockedStore& store, std::string_view network);

struct OfferChange {
  std::vector<proto::Subnet> added;
  std::vector<proto::Subnet> gone;
};

// The machine now offers exactly `subnets` (sorted, without repeats): new
// ones from `now_ms`, the others withdrawn. One transaction.
StoreResult<OfferChange> store_set_subnet_offer(LockedStore& store, std::string_view network,
                                                const proto::EndpointId& machine,
                                                const std::vector<proto::Subnet>& subnets, std::uint64_t now_ms);

// Marks the offer refused when that machine is of `network`, offers the
// subnet now and it is not refused yet; whether a row changed.
StoreResult<bool> store_refuse_subnet_offer(LockedStore& store, std::string_view network,
                                            const proto::EndpointId& machine, const proto::Subnet& subnet);

struct ExitOfferChange {
  bool changed = false;
  // When offering: an earlier refusal that still stands.
  bool refused = false;
};

StoreResult<ExitOfferChange> store_set_exit_offer(LockedStore& store, const proto::EndpointId& machine, bool offer,
                                                  std::uint64_t now_ms);

// Scoped like the subnet refusal; whether a row changed.
StoreResult<bool> store_refuse_exit_offer(LockedStore& store, std::string_view network,
                                          const proto::EndpointId& machine);

}  // namespace quorvel::store
