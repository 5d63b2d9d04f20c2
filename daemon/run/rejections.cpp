#include "daemon/run/rejections.hpp"

#include <algorithm>

namespace quorvel::daemon {

RejectionNote Rejections::note(const proto::EndpointId& peer, SteadyTime now) {
  std::lock_guard lock(mutex_);
  // A window with further refusals ends only when its summary takes it.
  if (more_ == 0 && (!started_ || now - *started_ >= rejection_window)) {
    named_.clear();
    others_.clear();
    started_ = now;
  }
  if (named_.size() < named_rejections && std::find(named_.begin(), named_.end(), peer) == named_.end()) {
    named_.push_back(peer);
    return rejection::Report{};
  }
  ++more_;
  if (others_.size() < max_other_rejected) others_.insert(peer);
  if (more_ != 1) return rejection::Count{};
  if (!started_) return rejection::SumUpAfter{rejection_window};
  const SteadyTime end = *started_ + rejection_window;
  return rejection::SumUpAfter{end > now ? end - now : Duration{0}};
}

RejectedMore Rejections::take() {
  std::lock_guard lock(mutex_);
  RejectedMore out{more_, others_.size()};
  started_.reset();
  named_.clear();
  others_.clear();
  more_ = 0;
  return out;
}

}  // namespace quorvel::daemon
