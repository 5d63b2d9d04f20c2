#pragma once
// The window of refused peers: within 600 seconds from its first refusal,
// the first ten distinct peers are logged and audited one by one (Rejected);
// every other refusal is counted, with its peer in a set of at most 4096,
// and summed up in one RejectedMore record when the window is over, so that
// a machine probed by many unknown devices writes a bounded number of lines.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "proto/member.hpp"

namespace quorvel::daemon {

inline constexpr auto rejection_window = std::chrono::seconds(600);
inline constexpr std::size_t named_rejections = 10;
inline constexpr std::size_t max_other_rejected = 4096;

namespace rejection {
// Log and audit this peer.
struct Report {};
// Counted only.
struct Count {};
// The first further refusal of the window: the summary is due after this.
struct SumUpAfter {
  Duration left{};
};
}  // namespace rejection
using RejectionNote = std::variant<rejection::Report, rejection::Count, rejection::SumUpAfter>;

struct RejectedMore {
  std::uint64_t connections = 0;
  std::uint64_t devices = 0;
};

class Rejections {
 public:
  RejectionNote note(const proto::EndpointId& peer, SteadyTime now);
  // The further refusals of the window, which ends.
  RejectedMore take();

 private:
  std::mutex mutex_;
  std::optional<SteadyTime> started_;
  std::vector<proto::EndpointId> named_;
  std::uint64_t more_ = 0;
  std::set<proto::EndpointId> others_;
};

}  // namespace quorvel::daemon
