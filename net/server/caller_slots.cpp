#include "net/server/caller_slots.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace quorvel::net {

struct CallerSlots::Slot::State {
  struct Entry {
    std::chrono::steady_clock::time_point came;
    // A copy of the connection's descriptor while the caller is silent, so
    // that dropping it never touches a descriptor the caller's task closed
    // (and the system gave to someone else) meanwhile; -1 once it spoke.
    int silent_fd = -1;
  };
  explicit State(Limits l) : limits(l) {}
  const Limits limits;
  mutable std::mutex mu;
  std::uint64_t next_id = 0;
  // By kind (own: index 1), oldest first.
  std::array<std::map<std::uint64_t, Entry>, 2> taken;
};

namespace {

void close_copy(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

CallerSlots::Slot::Slot(Slot&& other) noexcept
    : state_(std::move(other.state_)), own_(other.own_), id_(other.id_) {}

CallerSlots::Slot& CallerSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    own_ = other.own_;
    id_ = other.id_;
  }
  return *this;
}

CallerSlots::Slot::~Slot() { give_back(); }

void CallerSlots::Slot::give_back() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto& kind = state_->taken[own_ ? 1 : 0];
  // Gone already when the caller was dropped for another.
  if (auto it = kind.find(id_); it != kind.end()) {
    close_copy(it->second.silent_fd);
    kind.erase(it);
  }
  state_.reset();
}

void CallerSlots::Slot::spoke() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto& kind = state_->taken[own_ ? 1 : 0];
  if (auto it = kind.find(id_); it != kind.end()) close_copy(it->second.silent_fd);
}

CallerSlots::CallerSlots(Limits limits) : state_(std::make_shared<Slot::State>(limits)) {}

CallerSlots::Taken CallerSlots::take(bool own, int socket, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state_->mu);
  auto& kind = state_->taken[own ? 1 : 0];
  Taken out;
  if (kind.size() >= state_->limits.most) {
    auto quiet = kind.begin();
    while (quiet != kind.end() && quiet->second.silent_fd < 0) ++quiet;
    if (quiet == kind.end() || now - quiet->second.came < state_->limits.quiet) return out;
    // Its task sees the end of its connection and goes.
    ::shutdown(quiet->second.silent_fd, SHUT_RDWR);
    close_copy(quiet->second.silent_fd);
    kind.erase(quiet);
    out.dropped_quiet = true;
  }
  const std::uint64_t id = state_->next_id++;
  // Without a copy (no descriptor left) the caller cannot be dropped; it
  // still ends when its time to speak runs out.
  kind.emplace(id, Slot::State::Entry{now, ::fcntl(socket, F_DUPFD_CLOEXEC, 0)});
  out.slot = Slot(state_, own, id);
  return out;
}

std::size_t CallerSlots::taken(bool own) const {
  std::lock_guard lock(state_->mu);
  return state_->taken[own ? 1 : 0].size();
}

}  // namespace quorvel::net
