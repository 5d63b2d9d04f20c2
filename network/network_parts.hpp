#pragma once
// What the service's core asks of the parts that carry its private network:
// bringing the running network up (its own peer endpoint, the packet engine,
// the rules sync and the control-plane watch), enrolling a new membership
// with the control plane, waiting until the control plane knows the device
// again, and the saved network map. The core (state, flag files, pipe, requests,
// main loop) only ever reaches them through these two interfaces, holding
// the service lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "crypto/ed25519.hpp"
#include "ip/net_pipe.hpp"
#include "ip/network_service.hpp"
#include "mesh/control/service_pipe.hpp"
#include "mesh/membership.hpp"
#include "network/flag_files.hpp"
#include "network/routes.hpp"
#include "proto/join_ticket.hpp"

namespace quorvel::network {

// One byte from the control-plane tasks to the main loop.
enum class ControlNews : std::uint8_t { removed = 0, known_again = 1, relays_changed = 2 };

// What the status shows of a network map.
struct MapView {
  std::string dns_name;
  mesh::ServiceAddresses addresses;
  std::optional<proto::Ipv4Addr> map_ipv4;
  proto::Ipv6Addr id_ipv6;
};

// quorvel-net's report on the tunnel device.
using AdapterState = ip::net_message::AdapterState;

// A task the main loop keeps beside the network; stop() aborts it.
class WaitingTask {
 public:
  virtual ~WaitingTask() = default;
  virtual void stop() = 0;
};

// Present exactly while the private network is on.
class RunningNetwork {
 public:
  virtual ~RunningNetwork() = default;
  // This device's endpoint id.
  virtual crypto::EndpointId device_id() const = 0;
  // The packet engine's published map (none before the first one) and its flag.
  virtual std::pair<std::optional<MapView>, bool> map() = 0;
  // The adapter state, or the failure text the engine publishes in its place.
  virtual expected<AdapterState, std::string> adapter() = 0;
  // The control-plane watch's problem text.
  virtual std::optional<std::string> control_problem() = 0;
  // The network's name as the control-plane watch last heard it.
  virtual std::optional<std::string> network_name() = 0;
  // The control-plane watch's stream has given a state and still runs.
  virtual bool server_answers() = 0;
  // quorvel-net is out of reach (mesh::ip::out_of_reach).
  virtual bool net_unreached() = 0;
  // The names report without `own_names`, from the name answering.
  virtual ip::service_answer::NamesState names() = 0;
  virtual RunningSubnets subnets() = 0;
  virtual RunningExit exit() = 0;
  // Whether the newest signed rules this device holds still list it.
  virtual bool rules_list_device() = 0;
  // Returns once quorvel-net reports neither exit routes nor the kill switch
  // (true), or the report watch closes (false). The caller bounds the wait.
  virtual Task<bool> exit_released() = 0;
  // Closes the endpoint, waits until it closed, stops the network's tasks.
  virtual Task<void> close() = 0;
};

// What a running network reads and tells.
struct StartArgs {
  std::filesystem::path state_dir;
  std::filesystem::path net_pipe;
  mesh::Membership membership;
  crypto::EndpointId control{};
  Watch<bool> own_names;
  Watch<SubnetChoice> subnets;
  Watch<ExitSetting> exit;
  Watch<bool> trust_https;
  Watch<bool> strict_subnets;
  Channel<ControlNews> news;
};

struct JoinArgs {
  // Where control.toml (and signed_rules) are written; device.key is there.
  std::filesystem::path folder;
  crypto::SecretKey key;
  proto::JoinTicket ticket;
};

struct JoinOutcome {
  std::string network;
  std::string name;
};

class NetworkParts {
 public:
  virtual ~NetworkParts() = default;
  // Brings the private network up for args.membership.
  virtual Task<Result<std::unique_ptr<RunningNetwork>>> start(const StartArgs& args) = 0;
  // Enrols the device of args.key under the machine's name with "-network"
  // appended, on an endpoint of its own that is closed before it returns,
  // and writes the membership into args.folder.
  virtual Task<Result<JoinOutcome>> join(const JoinArgs& args) = 0;
  // Sends known_again on `news` once the control plane answers this device
  // again (after an admin removed it while the rules still list it).
  virtual std::unique_ptr<WaitingTask> wait_until_known_again(const std::filesystem::path& state_dir,
                                                              const mesh::Membership& membership,
                                                              Channel<ControlNews> news) = 0;
  // The map saved in the state folder for this control plane.
  virtual std::optional<MapView> saved_map(const std::filesystem::path& state_dir,
                                           const crypto::EndpointId& control) = 0;
};

}  // namespace quorvel::network
