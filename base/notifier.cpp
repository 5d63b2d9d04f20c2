#include "base/notifier.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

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
  WakeChannel wake(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state->mutex);
    if (state->epoch != seen) co_return;
    state->waiters.push_back(&wake);
  }
  // Leaves the list however the wait ends: woken, cancelled or destroyed.
  struct Leave {
    detail::NotifierState* state;
    WakeChannel* wake;
    ~Leave() {
      std::lock_guard lock(state->mutex);
      std::erase(state->waiters, wake);
    }
  } leave{state.get(), &wake};
  boost::system::error_code ec;
  co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled channel says channel_cancelled; tasks expect the common word.
  if (ec) throw boost::system::system_error(asio::error::operation_aborted, "waiting for a change");
}

}  // namespace quorvel
