#pragma once
// quorvel/network/2: the network's DNS settings. The request is DnsRequest
// (proto/dns_settings.hpp); every answer frame is a DnsAnswer.
//
//   DnsAnswer   0 State(DnsState) | 1 Error(ControlError)

#include <variant>

#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/dns_settings.hpp"
#include "proto/record.hpp"

namespace quorvel::proto::dns {

namespace dns_answer {
struct State {
  DnsState state;
  QV_TUPLE(State, state)
};
struct Error {
  ControlError error;
  QV_TUPLE(Error, error)
};
}  // namespace dns_answer
using DnsAnswer = std::variant<dns_answer::State, dns_answer::Error>;

}  // namespace quorvel::proto::dns
