/*
 * Hands out a fixed number of places through an ordered list behind a mutex. take() puts an entry
 * on the list and wraps it in a Place, whose destructor takes it off again. A stopped transfer
 * loses its entry at once and learns of it through the entry's flag and notifier, on which lost()
 * waits. Places share ownership of the state, so they may outlive the TransferPlaces object.
 */
#include "daemon/files/transfer_places.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace quorvel::daemon::files {

struct TransferPlaces::Taken {
  proto::EndpointId device{};
  Kind kind = Kind::stoppable;
  std::atomic<bool> lost{false};
  Notifier changed;
};

struct TransferPlaces::State {
  explicit State(std::size_t n) : places(n) {}
  const std::size_t places;
  std::mutex mutex;
  // In the order they were taken: the oldest first.
  std::vector<std::shared_ptr<Taken>> held;
};

Error place_taken_error(std::size_t places) {
  return Error(fmt::format("stopped: another device's transfer took this one's place ({} at once)", places));
}

TransferPlaces::TransferPlaces(std::size_t places) : state_(std::make_shared<State>(places)) {}

std::size_t TransferPlaces::size() const { return state_->places; }

std::optional<TransferPlaces::Place> TransferPlaces::take(const proto::EndpointId& device, Kind kind) {
  auto taken = std::make_shared<Taken>();
  taken->device = device;
  taken->kind = kind;
  std::shared_ptr<Taken> stopped;
  {
    std::lock_guard lock(state_->mutex);
    auto& held = state_->held;
    if (held.size() >= state_->places) {
      std::map<proto::EndpointId, std::size_t> shares;
      for (const auto& t : held) ++shares[t->device];
      const std::size_t mine = shares[device];
      // The fullest share that can give a place: ties go to the share whose
      // oldest stoppable transfer is the oldest.
      std::optional<std::size_t> victim;
      std::size_t victim_share = 0;
      for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& t = held[i];
        if (t->kind != Kind::stoppable) continue;
        const std::size_t share = shares[t->device];
        // With 16 places, A holding 9 and B 7, a request of B stops one of A's (9 >= 7 + 2) and
        // leaves 8 each; B's next one is refused, since 8 < 10. The asking device's own share
        // never passes this test.
        if (share < mine + 2 || share <= victim_share) continue;
        victim = i;
        victim_share = share;
      }
      if (!victim) return std::nullopt;
      stopped = held[*victim];
      held.erase(held.begin() + std::ptrdiff_t(*victim));
    }
    // Added under the same lock as the erase, so the list never grows past the limit.
    held.push_back(taken);
  }
  if (stopped) {
    // The flag is set first, so that a waiter woken by the notifier finds it.
    stopped->lost = true;
    stopped->changed.notify_all();
  }
  return Place(state_, std::move(taken));
}

TransferPlaces::Place& TransferPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

TransferPlaces::Place::~Place() { give_back(); }

void TransferPlaces::Place::give_back() {
  if (!state_ || !taken_) return;
  std::lock_guard lock(state_->mutex);
  auto& held = state_->held;
  // Finds nothing when take() has already removed the entry, so the newcomer's place is left
  // alone.
  held.erase(std::remove(held.begin(), held.end(), taken_), held.end());
  state_.reset();
}

bool TransferPlaces::Place::kept() const { return !taken_ || !taken_->lost; }

Task<void> TransferPlaces::Place::lost() const {
  const std::shared_ptr<Taken> taken = taken_;
  if (!taken) co_return;
  for (;;) {
    // The epoch is read before the flag: a loss between the two changes the epoch, and the wait
    // does not sleep through it.
    const auto seen = taken->changed.epoch();
    if (taken->lost) co_return;
    co_await taken->changed.wait(seen);
  }
}

}  // namespace quorvel::daemon::files
