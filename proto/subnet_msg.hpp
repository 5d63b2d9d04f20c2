#pragma once
// quorvel/subnet/1: subnets that machines offer to the network, and machines
// that offer to be exits. One request per stream, or a watch: after Watch or
// WatchExits the control server sends the whole list at once, then again on
// every change.
//
//   SubnetRequest  0 Offer(Subnet[]) | 1 Watch | 2 Refuse { machine subnet }
//                  | 3 OfferExit(bool) | 4 WatchExits | 5 RefuseExit { machine }
//   SubnetAnswer   0 Offered(Subnet[]) | 1 Offers(Offer[]) | 2 Done
//                  | 3 Refused(ControlError) | 4 ExitOffered(refused) | 5 Exits(ExitOffer[])
//   Offer          machine(32) subnet since_ms refused
//   ExitOffer      machine(32) since_ms refused
//
// No catch-alls: an index past the last variant is UnknownVariant.

#include <cstdint>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

// One machine's offer of one subnet.
struct Offer {
  EndpointId machine{};
  Subnet subnet;
  std::uint64_t since_ms = 0;
  bool refused = false;
  QV_RECORD(Offer, machine, subnet, since_ms, refused)
};

struct ExitOffer {
  EndpointId machine{};
  std::uint64_t since_ms = 0;
  bool refused = false;
  QV_RECORD(ExitOffer, machine, since_ms, refused)
};

namespace subnet_request {
// The asking machine offers these subnets (all of them, each time).
struct Offer {
  std::vector<Subnet> subnets;
  QV_TUPLE(Offer, subnets)
};
struct Watch {
  QV_RECORD(Watch)
};
struct Refuse {
  EndpointId machine{};
  Subnet subnet;
  QV_RECORD(Refuse, machine, subnet)
};
// True offers to be an exit, false withdraws the offer.
struct OfferExit {
  bool offer = false;
  QV_TUPLE(OfferExit, offer)
};
struct WatchExits {
  QV_RECORD(WatchExits)
};
struct RefuseExit {
  EndpointId machine{};
  QV_RECORD(RefuseExit, machine)
};
}  // namespace subnet_request
using SubnetRequest = std::variant<subnet_request::Offer, subnet_request::Watch, subnet_request::Refuse,
                                   subnet_request::OfferExit, subnet_request::WatchExits, subnet_request::RefuseExit>;

namespace subnet_answer {
struct Offered {
  std::vector<Subnet> subnets;
  QV_TUPLE(Offered, subnets)
};
struct Offers {
  std::vector<Offer> offers;
  QV_TUPLE(Offers, offers)
};
struct Done {
  QV_RECORD(Done)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
// The answer to an exit offer: whether an admin refused this machine as an exit.
struct ExitOffered {
  bool refused = false;
  QV_TUPLE(ExitOffered, refused)
};
struct Exits {
  std::vector<ExitOffer> exits;
  QV_TUPLE(Exits, exits)
};
}  // namespace subnet_answer
using SubnetAnswer = std::variant<subnet_answer::Offered, subnet_answer::Offers, subnet_answer::Done,
                                  subnet_answer::Refused, subnet_answer::ExitOffered, subnet_answer::Exits>;

}  // namespace quorvel::proto
