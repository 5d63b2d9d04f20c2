#include "base/deadline_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  std::multiset<SteadyTime> armed;  // the timers that sleep now
  asio::any_io_executor executor;   // where the next timer runs

  // With the mutex held: whether `at` needs a timer of its own (none sleeps
  // until then or earlier); if so it counts as armed, and start() must follow.
  bool take_timer(SteadyTime at) {
    if (!armed.empty() && *armed.begin() <= at) return false;
    armed.insert(at);
    return true;
  }
  // Without the mutex: starts the timer taken for `at`.
  void start(SteadyTime at, const asio::any_io_executor& on) {
    asio::co_spawn(asio::make_strand(on), sleep_then_fire(shared_from_this(), at), asio::detached);
  }

  static Task<void> sleep_then_fire(std::shared_ptr<State> self, SteadyTime at) {
    co_await self->clock.sleep_until(at);
    self->fire(at);
  }

  void fire(SteadyTime at) {
    std::vector<std::function<void()>> due;
    std::optional<SteadyTime> next;
    asio::any_io_executor on;
    {
      std::lock_guard lock(mutex);
      armed.erase(armed.find(at));
      const SteadyTime now = clock.steady_now();
      while (!waits.empty() && waits.begin()->first.first <= now) {
        due.push_back(std::move(waits.begin()->second));
        waits.erase(waits.begin());
      }
      if (!waits.empty() && take_timer(waits.begin()->first.first)) {
        next = waits.begin()->first.first;
        on = executor;
      }
    }
    if (next) start(*next, on);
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
  bool timer;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->waits.emplace(std::make_pair(at, id), std::move(act));
    state_->executor = executor;
    timer = state_->take_timer(at);
  }
  if (timer) state_->start(at, executor);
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
}

}  // namespace quorvel
