#pragma once
// The network service's own watch on the control plane, quorvel/control/4,
// while its private network is on:
//
//   service -> control   Watch(this machine's description, name + "-network")
//   control -> service   network state, then every change; "gone"; refusals
//   service -> control   this endpoint's addresses, whenever they changed
//
// The watch tells the main loop when an admin removed the service (Removed,
// also for a NotEnrolled refusal) or when the network's relays changed
// (RelaysChanged, after control.toml was rewritten), and then ends. Every
// other failure is retried: 30 s for each step until a stream was once
// established, 6 s after a lost stream for ten tries; a randomised pause
// between tries; the endpoint hears that the network may have changed at the
// first failure and at most once every 30 s after.
//
// While the control plane does not know the service (removed, but the
// signed rules still list it), wait_until_known_again asks Whoami once a
// minute and sends KnownAgain once it is answered.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/membership.hpp"
#include "network/network_parts.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::network {

inline constexpr auto watch_first_limit = std::chrono::seconds(30);
inline constexpr auto watch_again_limit = std::chrono::seconds(6);
inline constexpr std::uint32_t watch_again_tries = 10;
inline constexpr auto address_tick = std::chrono::seconds(5);
inline constexpr auto network_change_spacing = std::chrono::seconds(30);
inline constexpr auto known_again_every = std::chrono::seconds(60);
inline constexpr auto known_again_limit = std::chrono::seconds(30);

// Waits for room in the channel; a closed channel is ignored.
Task<void> send_news(Channel<ControlNews>& news, ControlNews value);

// `network_name` takes the network's name from every state the watch reads;
// `answers` turns true with a state and false when its stream ends.
Task<void> follow_control_plane(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                std::filesystem::path state_dir, Channel<ControlNews> news,
                                Watch<std::optional<std::string>> control_problem,
                                Watch<std::optional<std::string>> network_name, Watch<bool> answers);

Task<void> wait_until_known_again(std::filesystem::path state_dir, mesh::Membership membership,
                                  Channel<ControlNews> news);

}  // namespace quorvel::network
