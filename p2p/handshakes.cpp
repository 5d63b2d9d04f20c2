/*
 * Counts the handshakes in progress, in all and per source, and answers each Initial with take,
 * retry or drop. admit checks the bounds and takes a place under one lock, then hands it to the
 * caller as a Slot, which gives it back on release, on destruction or when overwritten. Slots
 * share the state by shared_ptr, so one may outlive the Handshakes it came from.
 */
#include "p2p/handshakes.hpp"

#include <algorithm>

namespace quorvel::p2p {

HandshakeSource handshake_source(const SocketAddr& from) {
  proto::IpAddr ip = from.ip();
  if (ip.is_v4()) return ip;
  auto octets = ip.v6_octets();
  // A host of an IPv6 network picks any address of its /64 at will.
  for (std::size_t i = 8; i < octets.size(); ++i) octets[i] = 0;
  return proto::IpAddr::v6(octets);
}

struct Handshakes::Slot::State {
  explicit State(HandshakeLimits l) : limits(l) {}
  mutable std::mutex mu;
  HandshakeLimits limits;
  std::size_t total = 0;
  std::map<HandshakeSource, std::size_t> by_source;
  // Unproven handshakes started since `second`, which began less than a
  // second ago (at most retry_from of them, so the map stays small).
  std::chrono::steady_clock::time_point second{};
  std::size_t started = 0;
  std::map<HandshakeSource, std::size_t> started_by_source;

  // admit made the entry for this source, so the find cannot miss. Erasing at zero keeps the map
  // to sources with a handshake under way.
  void release(const HandshakeSource& source) {
    std::lock_guard lock(mu);
    --total;
    auto it = by_source.find(source);
    if (--it->second == 0) by_source.erase(it);
  }
};

Handshakes::Slot::Slot(Slot&& o) noexcept : state_(std::move(o.state_)), source_(o.source_) {}

Handshakes::Slot& Handshakes::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    source_ = o.source_;
  }
  return *this;
}

Handshakes::Slot::~Slot() { release(); }

void Handshakes::Slot::release() {
  // Moving the pointer out first turns a second release into a no-op, and the local keeps the
  // mutex alive until it is unlocked.
  if (auto s = std::move(state_)) s->release(source_);
}

Handshakes::Handshakes(HandshakeLimits limits) : state_(std::make_shared<Slot::State>(limits)) {}

void Handshakes::set_limits(HandshakeLimits limits) {
  std::lock_guard lock(state_->mu);
  state_->limits = limits;
}

Handshakes::Verdict Handshakes::admit(const HandshakeSource& source, bool proven, Slot& slot,
                                      std::chrono::steady_clock::time_point now) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  // Looks up with find, since operator[] would leave an entry for each source turned away.
  auto count = [&](const std::map<HandshakeSource, std::size_t>& counts) {
    auto it = counts.find(source);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  if (now - s.second >= std::chrono::seconds(1)) {
    s.second = now;
    s.started = 0;
    s.started_by_source.clear();
  }
  const std::size_t from_source = count(s.by_source);
  // The larger of the two, not their sum, because an unproven handshake still under way is in both
  // counts. With retry_from 64, total 40 and started 40 pass, while total 3 and started 64 give a
  // retry.
  if (!proven && (std::max(s.total, s.started) >= s.limits.retry_from ||
                  std::max(from_source, count(s.started_by_source)) >= s.limits.retry_from_per_source))
    return Verdict::retry;
  if (s.total >= s.limits.most || from_source >= s.limits.most_per_source) return Verdict::drop;
  ++s.total;
  ++s.by_source[source];
  if (!proven) {
    ++s.started;
    ++s.started_by_source[source];
  }
  // The slot must not already hold a place here: assigning releases the old one, which locks the
  // mutex held now.
  slot = Slot(state_, source);
  return Verdict::take;
}

std::size_t Handshakes::under_way() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

std::size_t Handshakes::under_way(const HandshakeSource& source) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->by_source.find(source);
  return it == state_->by_source.end() ? 0 : it->second;
}

}  // namespace quorvel::p2p
