#pragma once
// The tunnel device `quorvel0`: a TUN device without packet information,
// with the kernel's offload header in front of each packet (each read gives
// one IP packet or a large TCP or UDP packet that is cut into MTU-sized ones
// (tunnel_offload.hpp); each write takes one, or a run of TCP segments as
// one), MTU 1280, made when the first caller wants addresses and gone with
// its descriptor, and with it every address and route on it.
//
// One thread reads the device and hands each packet to the caller that owns
// its source address (the kernel chose it from the routes' `src`); packets of
// addresses nobody owns are dropped. Each owner that took packets is told to
// hand them on after every 16 packets, even inside one large read, and once
// the device has nothing more to read, so that the pieces of a burst go on
// while the rest is still being cut. Writers inject packets from any
// thread. Packets the device refuses are counted, and the log says how
// many, with the last reason, at most once a minute and when the device
// goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::net {

inline constexpr int tunnel_mtu = 1280;

class TunnelDevice {
 public:
  // Takes the packets read from the tunnel (each valid during its call
  // only: the sink copies what it keeps), then hears when to hand on what
  // it took; neither may block (a full queue drops).
  struct Sink {
    std::function<void(std::span<const std::uint8_t>)> take;
    std::function<void()> hand_on;
  };

  // Makes the device, sets its MTU and brings it up. Errors name the step.
  static Result<std::shared_ptr<TunnelDevice>> open(const std::string& name);
  ~TunnelDevice();
  TunnelDevice(const TunnelDevice&) = delete;
  TunnelDevice& operator=(const TunnelDevice&) = delete;

  // Where packets from each source address go, replacing the table.
  void set_owners(std::map<proto::IpAddr, Sink> owners);
  // Injects packets in order, consecutive segments of a TCP stream as one
  // (tunnel_coalesce.hpp); how many the device took.
  std::size_t write(std::span<const std::span<const std::uint8_t>> packets);

  // What write has been refused since the device was made.
  struct Refusals {
    std::uint64_t packets = 0;
    // The system's text for the last refusal.
    std::string last;
  };
  Refusals refused() const;

  const std::string& name() const { return name_; }

 private:
  TunnelDevice(int fd, int wake_fd, std::string name);
  void read_loop();
  std::shared_ptr<const std::map<proto::IpAddr, Sink>> current_owners();
  void count_refused(std::size_t packets, int error);

  int fd_;
  int wake_fd_;
  std::string name_;
  std::mutex owners_mutex_;
  std::shared_ptr<const std::map<proto::IpAddr, Sink>> owners_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;

  mutable std::mutex refused_mutex_;
  Refusals refused_;
  std::uint64_t reported_ = 0;
  std::chrono::steady_clock::time_point reported_at_{};
};

// The source and destination addresses of an IP packet, when it is one.
std::optional<proto::IpAddr> packet_source(std::span<const std::uint8_t> packet);
std::optional<proto::IpAddr> packet_destination(std::span<const std::uint8_t> packet);

}  // namespace quorvel::net
