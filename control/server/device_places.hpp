#pragma once
// The places that enrolled devices' connections take at the control server,
// on all its protocols together, so that what devices hold, and the memory
// it costs (some 150 KiB a connection), stays bounded:
//
//   one device   at most `per_device` at once: a machine holds four (its
//                control watch and those of ports, names and subnets), an
//                app some ten beside the questions its pages ask at once;
//                the next one is refused. The website console, which
//                counts as one device and asks for all the people who use
//                it, holds up to `per_website`
//   all devices  at most `all` at once; once they are taken, a device that
//                holds at least two fewer than the device that holds the
//                most takes a place of that one's: its oldest connection
//                with no stream open (a question between two, or one held
//                for nothing), else its oldest. Where every device holds
//                one, a device that holds none takes the oldest place with
//                no stream open. The connection whose place it took is
//                closed by the caller; the rest are refused
//
// So that a newcomer always gets its fair share of a full pool, the pool's
// size over the number of devices in it, and nobody more than that at the
// cost of others.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "proto/member.hpp"

namespace quorvel::p2p {
class Connection;
}

namespace quorvel::server {

inline constexpr std::size_t max_device_connections = 32;
// As many as an enrolled device may hold by the protocol's own limits: the
// website's people's questions go over them, 64 at a time on each.
inline constexpr std::size_t max_website_connections = 256;
// Room for some 4,000 machines' four each, beside their people's apps.
inline constexpr std::size_t max_all_device_connections = 16384;

struct DevicePlaceLimits {
  std::size_t per_device = max_device_connections;
  std::size_t per_website = max_website_connections;
  std::size_t all = max_all_device_connections;
};

// Who asks for a place: an enrolled device, or the website console.
enum class PlaceHolder { device, website };

class DevicePlaces {
 public:
  // A place, and the connection whose place it took (to be closed), if any.
  struct Taken {
    std::uint64_t place = 0;
    std::shared_ptr<p2p::Connection> displaced;
  };

  explicit DevicePlaces(DevicePlaceLimits limits = {}) : limits_(limits) {}

  // A place for a connection of `device`; none when it is refused. A place
  // taken without a connection, or whose connection is gone, counts as one
  // with no stream open.
  std::optional<Taken> take(const proto::EndpointId& device, std::weak_ptr<p2p::Connection> conn,
                            PlaceHolder holder = PlaceHolder::device);
  // A place that was taken from its holder is given back already.
  void give_back(std::uint64_t place);

  std::size_t held(const proto::EndpointId& device) const;
  std::size_t size() const;

 private:
  struct Place {
    proto::EndpointId device{};
    std::weak_ptr<p2p::Connection> conn;
    bool idle() const;
  };
  // The place to take for a newcomer that holds `own` now, if any.
  std::optional<std::uint64_t> place_to_take(std::size_t own) const;
  void remove(std::uint64_t place);

  DevicePlaceLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  // Place numbers grow: a device's set holds its places oldest first.
  std::map<std::uint64_t, Place> places_;
  std::map<proto::EndpointId, std::set<std::uint64_t>> of_device_;
  // The devices by how many places each holds, the most last.
  std::set<std::pair<std::size_t, proto::EndpointId>> by_count_;
};

}  // namespace quorvel::server
