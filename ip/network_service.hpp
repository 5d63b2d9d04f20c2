#pragma once
// The network service's pipe /run/quorvel-network/pipe: the desktop asks one
// question per connection, one NetworkServiceRequest in a Message frame, and
// the service answers with one NetworkServiceAnswer the same way. Every
// request about a setting is answered with the state of that setting's group.
//
//   NetworkServiceRequest                          answered with
//     0 GetState   1 TurnOn   2 TurnOff            State
//     3 Join { ticket }   4 Leave                  State
//     5 GetNames   6 SetNames { value }            NamesState
//     7 GetSubnets   8 SetSubnets { value }        SubnetsState
//     9 GetExit   10 SetExit { exit }   11 SetLan { value }   ExitState
//     12 GetHttpsTrust   13 SetHttpsTrust { value }           HttpsTrustState
//     14 SetStrictSubnets { value }                SubnetsState
//
//   NetworkServiceAnswer
//     0 State(ServiceState)   1 Failed(text)
//     2 NamesState(bool, bool, bool, u64, text[])
//     3 SubnetsState(bool, SubnetEntry[], u32)     entry: Subnet, text, text?, text?
//     4 ExitState(text, bool, text[], text?, bool, bool, text?)
//     5 HttpsTrustState(bool)
//
// ServiceState is the network service's own record: this layer carries its
// encoding whole (the rest of the answer) and the service reads it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::ip {

namespace service_request {
struct GetState {
  QV_RECORD(GetState)
};
struct TurnOn {
  QV_RECORD(TurnOn)
};
// Turns the kill switch off and the private network off.
struct TurnOff {
  QV_RECORD(TurnOff)
};
// A join ticket in its text form.
struct Join {
  std::string ticket;
  QV_RECORD(Join, ticket)
  QV_SECRETS(ticket)
};
struct Leave {
  QV_RECORD(Leave)
};
struct GetNames {
  QV_RECORD(GetNames)
};
struct SetNames {
  bool value = false;
  QV_RECORD(SetNames, value)
};
struct GetSubnets {
  QV_RECORD(GetSubnets)
};
struct SetSubnets {
  bool value = false;
  QV_RECORD(SetSubnets, value)
};
struct GetExit {
  QV_RECORD(GetExit)
};
// "off" or "none", "any" or "auto", or the name of a machine.
struct SetExit {
  std::string exit;
  QV_RECORD(SetExit, exit)
};
struct SetLan {
  bool value = false;
  QV_RECORD(SetLan, value)
};
struct GetHttpsTrust {
  QV_RECORD(GetHttpsTrust)
};
struct SetHttpsTrust {
  bool value = false;
  QV_RECORD(SetHttpsTrust, value)
};
struct SetStrictSubnets {
  bool value = false;
  QV_RECORD(SetStrictSubnets, value)
};
}  // namespace service_request

using NetworkServiceRequest =
    std::variant<service_request::GetState, service_request::TurnOn, service_request::TurnOff, service_request::Join,
                 service_request::Leave, service_request::GetNames, service_request::SetNames,
                 service_request::GetSubnets, service_request::SetSubnets, service_request::GetExit,
                 service_request::SetExit, service_request::SetLan, service_request::GetHttpsTrust,
                 service_request::SetHttpsTrust, service_request::SetStrictSubnets>;

struct SubnetEntry {
  proto::Subnet subnet;
  std::string text;
  std::optional<std::string> first;
  std::optional<std::string> second;
  QV_TUPLE(SubnetEntry, subnet, text, first, second)
};

namespace service_answer {
// The body encoding of the service's ServiceState, as it wrote it.
struct State {
  std::vector<std::uint8_t> service_state;
  QV_TUPLE(State, service_state)
};
// The written-out error that stopped the service.
struct Failed {
  std::string error;
  QV_TUPLE(Failed, error)
};
struct NamesState {
  // As SetNames sets it.
  bool names = false;
  bool second = false;
  bool third = false;
  std::uint64_t number = 0;
  std::vector<std::string> texts;
  QV_TUPLE(NamesState, names, second, third, number, texts)
};
struct SubnetsState {
  // Whether subnets are used, as SetSubnets sets it.
  bool subnets = false;
  std::vector<SubnetEntry> entries;
  std::uint32_t number = 0;
  QV_TUPLE(SubnetsState, subnets, entries, number)
};
struct ExitState {
  // "off", "any" or the chosen machine's name.
  std::string exit;
  // The local-network part: true for `lan`.
  bool lan = false;
  std::vector<std::string> texts;
  std::optional<std::string> fourth;
  bool fifth = false;
  bool sixth = false;
  std::optional<std::string> seventh;
  QV_TUPLE(ExitState, exit, lan, texts, fourth, fifth, sixth, seventh)
};
struct HttpsTrustState {
  bool trust_https = false;
  QV_TUPLE(HttpsTrustState, trust_https)
};
}  // namespace service_answer

using NetworkServiceAnswer =
    std::variant<service_answer::State, service_answer::Failed, service_answer::NamesState,
                 service_answer::SubnetsState, service_answer::ExitState, service_answer::HttpsTrustState>;

std::vector<std::uint8_t> encode_network_service_request(const NetworkServiceRequest& request);
proto::Decoded<NetworkServiceAnswer> decode_network_service_answer(std::span<const std::uint8_t> body);

}  // namespace quorvel::ip

namespace quorvel::proto {

// The service's state is the rest of the answer, whatever it holds.
template <>
struct Codec<ip::service_answer::State> {
  static void encode(Writer& w, const ip::service_answer::State& v) { w.write_raw(v.service_state); }
  static Decoded<void> decode(Reader& r, ip::service_answer::State& v) {
    auto rest = r.rest();
    v.service_state.assign(rest.begin(), rest.end());
    return r.read_raw(v.service_state);
  }
};

}  // namespace quorvel::proto
