#include "base/deadline_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel {
namespace asio = boost::asio;

struct DeadlineList::State : std::enable_shared_from_this<State> {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  mutable std::mutex mutex;
  std::uint64_t next_id = 0;
  // Ordered by deadline, then by arrival.
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> waits;
  // The timers that sleep now, by the deadline they sleep until; each can
  // be cancelled on its strand.
  struct Timer {
    std::shared_ptr<asio::cancellation_signal> cancel;
    asio::strand<asio::any_io_executor> strand;
  };
  std::multimap<SteadyTime, Timer> armed;
  asio::any_io_executor executor;  // where the next timer runs

  // With the mutex held: whether `at` needs a timer of its own (none sleeps
  // until then or earlier).
  bool needs_timer(SteadyTime at) const { return armed.empty() || armed.begin()->first > at; }
  // With the mutex held: starts a timer for `at` on a strand of `on`. The
  // timer begins in a handler of its own, never inside this call: a sleep
  // that is already over (a clock that has passed `at`) fires at once, and
  // firing takes the mutex that the caller holds.
  void start_locked(SteadyTime at, const asio::any_io_executor& on) {
    Timer timer{std::make_shared<asio::cancellation_signal>(), asio::make_strand(on)};
    armed.emplace(at, timer);
    // The completion holds the signal: the timer's cancellation state lives
    // in it, and a timer that never waited (a sleep already over) takes one
    // more step after its body, by when the list may have let the signal go.
    asio::post(timer.strand, [self = shared_from_this(), at, timer] {
      auto keep = [cancel = timer.cancel](std::exception_ptr) {};
      asio::co_spawn(timer.strand, sleep_then_fire(self, at, timer.cancel),
                     asio::bind_cancellation_slot(timer.cancel->slot(), std::move(keep)));
    });
  }
  // With the mutex held: once nothing waits, no timer may keep sleeping, or
  // it would hold its io_context's run() for as long as it sleeps.
  void stop_idle_locked() {
    if (!waits.empty()) return;
    for (auto& entry : armed) {
      asio::post(entry.second.strand, [cancel = entry.second.cancel] { cancel->emit(asio::cancellation_type::all); });
    }
    armed.clear();
  }

  static Task<void> sleep_then_fire(std::shared_ptr<State> self, SteadyTime at,
                                    std::shared_ptr<asio::cancellation_signal> cancel) {
    try {
      co_await self->clock.sleep_until(at);
    } catch (const boost::system::system_error&) {
      co_return;  // cancelled: it was taken off `armed` then
    }
    self->fire(at, cancel.get());
  }

  void fire(SteadyTime at, const asio::cancellation_signal* cancel) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex);
      bool was_armed = false;
      for (auto it = armed.lower_bound(at); it != armed.end() && it->first == at; ++it) {
        if (it->second.cancel.get() == cancel) {
          armed.erase(it);
          was_armed = true;
          break;
        }
      }
      if (!was_armed) return;  // cancelled while it woke
      const SteadyTime now = clock.steady_now();
      while (!waits.empty() && waits.begin()->first.first <= now) {
        due.push_back(std::move(waits.begin()->second));
        waits.erase(waits.begin());
      }
      if (!waits.empty() && needs_timer(waits.begin()->first.first)) start_locked(waits.begin()->first.first, executor);
      stop_idle_locked();
    }
    for (const auto& act : due) act();
  }
};

DeadlineList::DeadlineList(Clock& clock) : state_(std::make_shared<State>(clock)) {}

DeadlineList::Due DeadlineList::wake_at(SteadyTime at, const std::shared_ptr<Notifier>& wake,
                                        const asio::any_io_executor& executor) {
  return call_at(
      at,
      [weak = std::weak_ptr<Notifier>(wake)] {
        if (auto n = weak.lock()) n->notify_all();
      },
      executor);
}

DeadlineList::Due DeadlineList::call_at(SteadyTime at, std::function<void()> act,
                                        const asio::any_io_executor& executor) {
  if (at <= state_->clock.steady_now()) {
    act();
    return Due{};
  }
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->waits.emplace(std::make_pair(at, id), std::move(act));
    state_->executor = executor;
    if (state_->needs_timer(at)) state_->start_locked(at, executor);
  }
  return Due(state_, at, id);
}

std::size_t DeadlineList::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waits.size();
}

DeadlineList::Due::Due(Due&& other) noexcept
    : state_(std::move(other.state_)), at_(other.at_), id_(other.id_) {
  other.state_.reset();
}

DeadlineList::Due& DeadlineList::Due::operator=(Due&& other) noexcept {
  if (this != &other) {
    withdraw();
    state_ = std::move(other.state_);
    at_ = other.at_;
    id_ = other.id_;
    other.state_.reset();
  }
  return *this;
}

DeadlineList::Due::~Due() { withdraw(); }

void DeadlineList::Due::withdraw() {
  auto state = state_.lock();
  state_.reset();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->waits.erase(std::make_pair(at_, id_));
  state->stop_idle_locked();
}

}  // namespace quorvel
