#include "base/notifier.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace quorvel {
namespace asio = boost::asio;

// Each waiter parks on a one-slot channel of its own: channels are safe to
// complete from any thread, complete on the waiter's executor, support
// cancellation, and belong to the io_context, so a waiter still parked when
// the io_context goes away is destroyed with it like any other operation.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace detail {
struct NotifierState {
  mutable std::mutex mutex;
  std::uint64_t epoch = 0;
  std::vector<WakeChannel*> waiters;
};
}  // namespace detail

namespace {

// One parked wait, known to the notifier and to the io_context it runs on.
struct Parked {
  detail::NotifierState* state;
  WakeChannel* wake;
  Parked* prev = nullptr;
  Parked* next = nullptr;
};

// The waits parked on one io_context. When the io_context shuts down, its
// channels drop their parked operations; a channel so emptied still looks
// as if a receiver waited, and a send to it would complete an operation that
// is gone. Clean-ups that run while the io_context takes its tasks apart
// (and later owners of a notifier) may still notify, so every parked wait
// leaves its notifier here first: this service is added after the channel
// service of its io_context, and services shut down in the reverse order.
class ParkedWaits : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  enum class Park { parked, moved_on, shut_down };

  // Parks the wait on its notifier unless the epoch moved past `seen` or
  // the io_context shuts down.
  Park park(Parked& parked, std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    if (down_) return Park::shut_down;
    {
      std::lock_guard state_lock(parked.state->mutex);
      if (parked.state->epoch != seen) return Park::moved_on;
      parked.state->waiters.push_back(parked.wake);
    }
    parked.next = first_;
    if (first_) first_->prev = &parked;
    first_ = &parked;
    return Park::parked;
  }

  void remove(Parked& parked) {
    std::lock_guard lock(mutex_);
    if (parked.prev) parked.prev->next = parked.next;
    else if (first_ == &parked) first_ = parked.next;
    if (parked.next) parked.next->prev = parked.prev;
    parked.prev = parked.next = nullptr;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    down_ = true;
    for (Parked* p = first_; p; p = p->next) {
      std::lock_guard state_lock(p->state->mutex);
      std::erase(p->state->waiters, p->wake);
    }
  }

  std::mutex mutex_;
  bool down_ = false;
  Parked* first_ = nullptr;
};

}  // namespace

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}
Notifier::~Notifier() = default;

std::uint64_t Notifier::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

void Notifier::notify_all() {
  std::lock_guard lock(state_->mutex);
  ++state_->epoch;
  for (auto* waiter : state_->waiters) waiter->try_send(boost::system::error_code{});
  state_->waiters.clear();
}

std::size_t Notifier::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

Task<void> Notifier::wait(std::uint64_t seen) const {
  auto state = state_;
  if (epoch() != seen) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The channel first: it adds its service to the io_context before ours.
  WakeChannel wake(executor, 1);
  auto& waits = asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
  Parked parked{state.get(), &wake};
  switch (waits.park(parked, seen)) {
    case ParkedWaits::Park::moved_on:
      co_return;
    case ParkedWaits::Park::shut_down:
      throw boost::system::system_error(asio::error::operation_aborted, "waiting for a change");
    case ParkedWaits::Park::parked:
      break;
  }
  // Leaves both lists however the wait ends: woken, cancelled or destroyed.
  struct Leave {
    ParkedWaits& waits;
    Parked& parked;
    ~Leave() {
      {
        std::lock_guard lock(parked.state->mutex);
        std::erase(parked.state->waiters, parked.wake);
      }
      waits.remove(parked);
    }
  } leave{waits, parked};
  boost::system::error_code ec;
  co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled channel says channel_cancelled; tasks expect the common word.
  if (ec) throw boost::system::system_error(asio::error::operation_aborted, "waiting for a change");
}

}  // namespace quorvel
