#pragma once
// The client of the network service's pipe /run/quorvel-network/pipe, and
// the small helpers of the privileged helper's pipe that setting the service
// up uses.
//
// One connection per ask:
//   client  -> service   NetworkServiceRequest   one pipe frame of kind 1
//   service -> client    NetworkServiceAnswer    one pipe frame of kind 1
// then the client closes. The answer State carries the service's status
// record (ServiceStatus below) in its body encoding.
//
// Every ask has three outcomes: an answer, no service (nothing at the pipe,
// nobody listening, or an answer of a kind this version does not take; the
// optional is empty), or an error with a text. An ask waits at most 60
// seconds for its answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "ip/local.hpp"
#include "ip/net_pipe.hpp"
#include "ip/network_service.hpp"
#include "proto/address.hpp"
#include "proto/decode_error.hpp"
#include "proto/helper_msg.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::mesh {

// The network and this device's name in it.
struct ServiceMember {
  std::string network;
  std::string name;
  QV_TUPLE(ServiceMember, network, name)
};

struct ServiceAddresses {
  proto::Ipv4Addr v4;
  proto::Ipv6Addr v6;
  QV_TUPLE(ServiceAddresses, v4, v6)
};

// The machine's addresses on the tunnel device, as quorvel-net reports them.
using AdapterMachine = ip::AdapterMachine;

// The network service's status record, the State answer's content, in wire
// order. Fields 11 to 14 are quorvel-net's adapter state; the last two
// fields came later, and a status without them reads with none.
struct ServiceStatus {
  std::string version;
  // The private network is switched on (false while the service belongs to no network).
  bool on = false;
  // It runs, the adapter state is known and a network map is known.
  bool ready = false;
  std::optional<ServiceMember> member;
  // The control plane's endpoint id as control.toml writes it.
  std::optional<std::string> control;
  // The flag the packet engine publishes beside its network map.
  bool map_flag = false;
  std::optional<std::string> dns_name;
  std::optional<ServiceAddresses> addresses;
  std::optional<proto::Ipv4Addr> map_ipv4;
  std::optional<proto::Ipv6Addr> id_ipv6;
  std::optional<proto::Ipv4Addr> here;
  bool names = false;
  std::vector<std::string> problems;
  std::optional<AdapterMachine> machine;
  // The last failure to turn on, else the control plane's problem, else the adapter's.
  std::optional<std::string> problem;
  // The network's name as its control plane last gave it (the membership
  // holds only its id); absent from a service that predates it.
  std::optional<std::string> network_name;
  // The control plane's watch holds a stream that has given it the
  // network's state (false from its start until it has); absent from a
  // service that predates it, whose problem text is all there is to go by.
  std::optional<bool> server_answers;
  // The private network's link found quorvel-net out of reach (a failed try,
  // or the end of its pipe) and is not up again; false before its first try
  // and absent from a service that predates it.
  std::optional<bool> net_unreached;
  QV_RECORD(ServiceStatus, version, on, ready, member, control, map_flag, dns_name, addresses, map_ipv4, id_ipv6, here,
            names, problems, machine, problem, network_name, server_answers, net_unreached)
  QV_LENIENT_FROM(15)
};

std::vector<std::uint8_t> encode_service_status(const ServiceStatus& status);
proto::Decoded<ServiceStatus> decode_service_status(std::span<const std::uint8_t> body);

// Where the asks go and the clock their 60 seconds run on.
struct ServicePipe {
  std::string path = ip::network_pipe_path();
  Clock* clock = nullptr;  // the real clock when null
};

inline constexpr std::string_view service_not_yours_text =
    "another person set up the network service of this computer, and only they and an administrator can control it";

// The raw exchange; a Failed answer is already an error carrying its text.
Task<Result<std::optional<ip::NetworkServiceAnswer>>> ask_network_service(const ServicePipe& pipe,
                                                                          ip::NetworkServiceRequest request);

// Requests 0 to 4: the status; any other answer is "the network service gave no answer".
Task<Result<std::optional<ServiceStatus>>> ask_service_checked(const ServicePipe& pipe,
                                                               ip::NetworkServiceRequest request);
Task<Result<std::optional<ServiceStatus>>> service_state(const ServicePipe& pipe);

// The status question first, then the request. A caller that may ask the
// status but whose request the service closes on gets no service.
Task<Result<std::optional<ip::NetworkServiceAnswer>>> ask_service_after_probe(const ServicePipe& pipe,
                                                                              ip::NetworkServiceRequest request);

// Typed asks for each group of requests; an answer of another kind is no service.
Task<Result<std::optional<ip::service_answer::NamesState>>> ask_service_names(const ServicePipe& pipe,
                                                                               ip::NetworkServiceRequest request);
Task<Result<std::optional<ip::service_answer::SubnetsState>>> ask_service_subnets(const ServicePipe& pipe,
                                                                                   ip::NetworkServiceRequest request);
Task<Result<std::optional<ip::service_answer::ExitState>>> ask_service_exit(const ServicePipe& pipe,
                                                                             ip::NetworkServiceRequest request);
// Without a value it asks (request 12), with one it sets (request 13).
Task<Result<std::optional<bool>>> trust_authorities_here(const ServicePipe& pipe, std::optional<bool> trust);
Task<Result<std::optional<ip::service_answer::ExitState>>> set_service_exit(const ServicePipe& pipe,
                                                                             std::string_view exit);

// Up to 60 status questions 500 ms apart; "The network service was set up,
// but does not start." when none is answered.
Task<Result<void>> wait_service_started(const ServicePipe& pipe);

// Whether the service has to be joined (again) to the network of `control`.
bool service_needs_join(const ServiceStatus& status, const proto::EndpointId& control);

// The helper's proof pipe: "<helper pipe>-<number>".
std::string helper_proof_pipe_path(std::string_view helper_pipe, std::uint64_t number);
proto::Decoded<proto::HelperAnswer> decode_helper_answer(std::span<const std::uint8_t> body);

}  // namespace quorvel::mesh
