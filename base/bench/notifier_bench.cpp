// A wait/notify round trip between two tasks, and one notifier waking many
// waiters at once, for notifiers as they are and for the form they had before
// (a channel per wait), on the same runtime in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/notifier.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"

namespace quorvel {
namespace {
namespace asio = boost::asio;

// The form notifiers had before: each wait parks on a channel of its own and
// on one list per io_context, kept here to compare against.
struct OldState;
class ChannelNotifier {
 public:
  std::uint64_t epoch() const;
  void notify_all();
  Task<void> wait(std::uint64_t seen) const;

 private:
  std::shared_ptr<OldState> state_ = std::make_shared<OldState>();
};

// Each waiter parks on a one-slot channel of its own: channels are safe to
// complete from any thread, complete on the waiter's executor, support
// cancellation, and belong to the io_context, so a waiter still parked when
// the io_context goes away is destroyed with it like any other operation.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct OldState {
  mutable std::mutex mutex;
  std::uint64_t epoch = 0;
  std::vector<WakeChannel*> waiters;
};


// One parked wait, known to the notifier and to the io_context it runs on.
struct OldParked {
  OldState* state;
  WakeChannel* wake;
  OldParked* prev = nullptr;
  OldParked* next = nullptr;
};

// The waits parked on one io_context. When the io_context shuts down, its
// channels drop their parked operations; a channel so emptied still looks
// as if a receiver waited, and a send to it would complete an operation that
// is gone. Clean-ups that run while the io_context takes its tasks apart
// (and later owners of a notifier) may still notify, so every parked wait
// leaves its notifier here first: this service is added after the channel
// service of its io_context, and services shut down in the reverse order.
class OldParkedWaits : public asio::execution_context::service {
 public:
  using key_type = OldParkedWaits;
  static inline asio::execution_context::id id;

  explicit OldParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  enum class Park { parked, moved_on, shut_down };

  // Parks the wait on its notifier unless the epoch moved past `seen` or
  // the io_context shuts down.
  Park park(OldParked& parked, std::uint64_t seen) {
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

  void remove(OldParked& parked) {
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
    for (OldParked* p = first_; p; p = p->next) {
      std::lock_guard state_lock(p->state->mutex);
      std::erase(p->state->waiters, p->wake);
    }
  }

  std::mutex mutex_;
  bool down_ = false;
  OldParked* first_ = nullptr;
};


std::uint64_t ChannelNotifier::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

void ChannelNotifier::notify_all() {
  std::lock_guard lock(state_->mutex);
  ++state_->epoch;
  for (auto* waiter : state_->waiters) waiter->try_send(boost::system::error_code{});
  state_->waiters.clear();
}

Task<void> ChannelNotifier::wait(std::uint64_t seen) const {
  auto state = state_;
  if (epoch() != seen) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The channel first: it adds its service to the io_context before ours.
  WakeChannel wake(executor, 1);
  auto& waits = asio::use_service<OldParkedWaits>(asio::query(executor, asio::execution::context));
  OldParked parked{state.get(), &wake};
  switch (waits.park(parked, seen)) {
    case OldParkedWaits::Park::moved_on:
      co_return;
    case OldParkedWaits::Park::shut_down:
      throw boost::system::system_error(asio::error::operation_aborted, "waiting for a change");
    case OldParkedWaits::Park::parked:
      break;
  }
  // Leaves both lists however the wait ends: woken, cancelled or destroyed.
  struct Leave {
    OldParkedWaits& waits;
    OldParked& parked;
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

// Two tasks hand a turn back and forth, each waking the other.
template <typename N>
void ping_pong(benchmark::State& state) {
  Runtime rt({.threads = static_cast<std::size_t>(state.range(0)), .blocking_threads = 1});
  constexpr int rounds = 20000;
  for (auto _ : state) {
    N turn;
    std::atomic<int> at{0};
    auto player = [](N& turn, std::atomic<int>& at, int me) -> Task<void> {
      for (int i = me; i < 2 * rounds; i += 2) {
        for (;;) {
          auto seen = turn.epoch();
          if (at.load() == i) break;
          co_await turn.wait(seen);
        }
        at.store(i + 1);
        turn.notify_all();
      }
    };
    TaskGroup group(rt.io());
    group.spawn(player(turn, at, 1));
    rt.block_on(player(turn, at, 0));
    rt.block_on(group.join());
  }
  state.SetItemsProcessed(state.iterations() * rounds * 2);
}

void BM_PingPong(benchmark::State& state) { ping_pong<Notifier>(state); }
void BM_PingPongChannelForm(benchmark::State& state) { ping_pong<ChannelNotifier>(state); }
BENCHMARK(BM_PingPong)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPongChannelForm)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// One notifier wakes a thousand waiters each round; each answers on another.
template <typename N>
void fan_out(benchmark::State& state) {
  Runtime rt({.threads = 4, .blocking_threads = 1});
  constexpr int waiters = 1000;
  constexpr int rounds = 50;
  for (auto _ : state) {
    N go, back;
    std::atomic<int> round{0}, answered{0};
    TaskGroup group(rt.io());
    for (int w = 0; w < waiters; ++w) {
      group.spawn([](N& go, N& back, std::atomic<int>& round, std::atomic<int>& answered) -> Task<void> {
        for (int r = 1; r <= rounds; ++r) {
          for (;;) {
            auto seen = go.epoch();
            if (round.load() >= r) break;
            co_await go.wait(seen);
          }
          if (answered.fetch_add(1) + 1 == waiters * r) back.notify_all();
        }
      }(go, back, round, answered));
    }
    rt.block_on([](N& go, N& back, std::atomic<int>& round, std::atomic<int>& answered) -> Task<void> {
      for (int r = 1; r <= rounds; ++r) {
        round.store(r);
        go.notify_all();
        for (;;) {
          auto seen = back.epoch();
          if (answered.load() >= waiters * r) break;
          co_await back.wait(seen);
        }
      }
    }(go, back, round, answered));
    rt.block_on(group.join());
  }
  state.SetItemsProcessed(state.iterations() * waiters * rounds);
}

void BM_FanOut(benchmark::State& state) { fan_out<Notifier>(state); }
void BM_FanOutChannelForm(benchmark::State& state) { fan_out<ChannelNotifier>(state); }
BENCHMARK(BM_FanOut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FanOutChannelForm)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
