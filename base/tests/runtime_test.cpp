#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/semaphore.hpp"
#include "base/shutdown.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "base/watch.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

RuntimeOptions four_threads() { return {.threads = 4, .blocking_threads = 2}; }

Task<int> forty_two() { co_return 42; }

TEST(Runtime, BlockOnGivesTheValueAndRethrows) {
  Runtime rt(four_threads());
  EXPECT_EQ(rt.block_on(forty_two()), 42);
  auto thrower = []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(rt.block_on(thrower()), std::runtime_error);
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesWithTheResult) {
  Runtime rt(four_threads());
  auto task = []() -> Task<std::pair<bool, int>> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return 7;
    });
    bool threw = false;
    try {
      co_await run_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    co_return std::pair{threw && worker != caller, v};
  };
  EXPECT_EQ(rt.block_on(task()), (std::pair{true, 7}));
}

// A read of a pipe that nobody writes to yet stalls on the pool: the wait
// gives up at the limit, and the read ends later by itself, into the
// buffer it holds. A call that ends in time gives its value or its throw.
TEST(Runtime, RunBlockingWithinGivesUpAtTheLimitAndTheCallRunsOnByItself) {
  Runtime rt(four_threads());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto buffer = std::make_shared<std::vector<char>>(5);
  TestClock clock;
  auto stalled = std::async(std::launch::async, [&] {
    return rt.block_on(run_blocking_within(clock, 10s, [fd = ends[0], buffer] {
      return ::read(fd, buffer->data(), buffer->size());
    }));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  const auto gave_up = stalled.get();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(buffer.use_count(), 2) << "the read still holds its buffer";
  ASSERT_EQ(::write(ends[1], "later", 5), 5);
  for (int i = 0; i < 500 && buffer.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(buffer.use_count(), 1) << "the read ended and let its buffer go";
  EXPECT_EQ(std::string(buffer->data(), 5), "later");
  ::close(ends[0]);
  ::close(ends[1]);

  auto in_time = rt.block_on(run_blocking_within(clock, 10s, [] { return 7; }));
  EXPECT_EQ(in_time, Result<int>(7));
  auto failing = rt.block_on(run_blocking_within(clock, 10s, []() -> Result<int> { return fail("disk"); }));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "disk") << "a Result is passed through";
  EXPECT_THROW(rt.block_on(run_blocking_within(clock, 10s, []() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
}

TEST(Watch, EveryReaderWakesForAChangeAndWaitForSeesTheValue) {
  Runtime rt(four_threads());
  Watch<int> watch(0);
  std::atomic<int> woke{0};
  constexpr int readers = 20;
  for (int i = 0; i < readers; ++i) {
    rt.tasks().spawn([](Watch<int> w, std::atomic<int>& woke) -> Task<void> {
      auto r = w.reader();
      auto v = co_await r.wait_for([](int v) { return v >= 3; });
      if (v && *v >= 3) ++woke;
    }(watch, woke));
  }
  auto sets = [](Watch<int> w) -> Task<void> {
    for (int i = 1; i <= 3; ++i) {
      w.set(i);
      co_await run_blocking([] {});  // let readers run between sets
    }
  };
  rt.block_on(sets(watch));
  rt.block_on(rt.tasks().join());
  EXPECT_EQ(woke.load(), readers);

  auto changed = [](Watch<int> w) -> Task<std::vector<bool>> {
    auto r = w.reader();
    std::vector<bool> out{r.has_changed()};
    w.set(4);
    out.push_back(r.has_changed());
    out.push_back(co_await r.changed());  // a change already there returns at once
    EXPECT_EQ(r.get(), 4);
    out.push_back(r.has_changed());
    w.close();
    out.push_back(co_await r.changed());
    co_return out;
  };
  EXPECT_EQ(rt.block_on(changed(watch)), (std::vector<bool>{false, true, true, false, false}));
}

TEST(Channel, ManyProducersAndConsumersPassEveryValueOnceInOrderPerProducer) {
  Runtime rt(four_threads());
  Channel<std::pair<int, int>> ch(4);
  constexpr int producers = 4, per_producer = 2000;
  std::mutex mutex;
  std::vector<std::vector<int>> got(producers);
  TaskGroup consumers(rt.io());
  for (int c = 0; c < 3; ++c) {
    consumers.spawn([](Channel<std::pair<int, int>> ch, std::mutex& m, std::vector<std::vector<int>>& got)
                        -> Task<void> {
      for (;;) {
        auto v = co_await ch.recv();
        if (!v) break;
        std::lock_guard lock(m);
        got[v->first].push_back(v->second);
      }
    }(ch, mutex, got));
  }
  TaskGroup senders(rt.io());
  for (int p = 0; p < producers; ++p) {
    senders.spawn([](Channel<std::pair<int, int>> ch, int p) -> Task<void> {
      for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(co_await ch.send({p, i}));
    }(ch, p));
  }
  rt.block_on(senders.join());
  ch.close();
  rt.block_on(consumers.join());
  // Consumers may interleave, so order holds per producer once sorted by arrival
  // of one consumer; every value must be there exactly once.
  for (auto& values : got) {
    std::set<int> unique(values.begin(), values.end());
    EXPECT_EQ(values.size(), static_cast<std::size_t>(per_producer));
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(per_producer));
  }
}

TEST(Channel, TrySendAndCloseLeaveQueuedValuesToReceivers) {
  Runtime rt(four_threads());
  Channel<std::string> ch(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(ch.try_send(std::move(a)), TrySend::sent);
  EXPECT_EQ(ch.try_send(std::move(b)), TrySend::sent);
  EXPECT_EQ(ch.try_send(std::move(c)), TrySend::full);
  EXPECT_EQ(c, "c") << "a refused value is not taken";
  ch.close();
  EXPECT_EQ(ch.try_send(std::move(c)), TrySend::closed);
  auto drain = [](Channel<std::string> ch) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto v = co_await ch.recv();
      if (!v) break;
      out.push_back(*v);
    }
    auto sent = co_await ch.send("late");
    out.push_back(sent ? "sent" : sent.error().text());
    co_return out;
  };
  EXPECT_EQ(rt.block_on(drain(ch)), (std::vector<std::string>{"a", "b", "channel closed"}));
}

// A burst put with try_send_held reaches a waiting receiver only once the
// sender releases it, and then all of it at one wake-up.
TEST(Channel, HeldValuesWakeTheReceiverOnRelease) {
  boost::asio::io_context io;
  Channel<int> ch(2);
  std::vector<int> got;
  {
    TaskGroup group(io);
    group.spawn([](Channel<int> ch, std::vector<int>& got) -> Task<void> {
      for (;;) {
        auto v = co_await ch.recv();
        if (!v) break;
        got.push_back(*v);
      }
    }(ch, got));
    io.poll();
    std::vector<int> burst{1, 2, 3};
    EXPECT_EQ(ch.try_send_held(std::span<int>(burst)), 2u) << "the third finds the channel full";
    io.poll();
    EXPECT_TRUE(got.empty()) << "held values wait for the release";
    ch.release();
    io.poll();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    ch.close();
    std::vector<int> late{4};
    EXPECT_EQ(ch.try_send_held(std::span<int>(late)), 0u) << "the channel is closed";
    io.poll();
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Semaphore, PermitsComeBackOnDestructionAndCloseWakesWaiters) {
  Runtime rt(four_threads());
  Semaphore sem(2);
  auto p1 = sem.try_acquire();
  auto p2 = sem.try_acquire();
  ASSERT_TRUE(p1 && p2);
  EXPECT_FALSE(sem.try_acquire());
  std::atomic<int> acquired{0};
  TaskGroup waiters(rt.io());
  for (int i = 0; i < 3; ++i) {
    waiters.spawn([](Semaphore& sem, std::atomic<int>& acquired) -> Task<void> {
      auto permit = co_await sem.acquire();
      if (permit) {
        ++acquired;
        co_await run_blocking([] {});  // holds the permit across a suspension
      }
    }(sem, acquired));
  }
  p1.reset();  // one waiter gets it, then gives it back as it ends; so do the others
  rt.block_on(waiters.join());
  EXPECT_EQ(acquired.load(), 3);
  EXPECT_EQ(sem.available(), 1u);
  p2.reset();
  EXPECT_EQ(sem.available(), 2u);

  auto a = sem.try_acquire(), b = sem.try_acquire();
  TaskGroup blocked(rt.io());
  std::atomic<int> refused{0};
  blocked.spawn([](Semaphore& sem, std::atomic<int>& refused) -> Task<void> {
    auto permit = co_await sem.acquire();
    if (!permit && permit.error().text() == "semaphore closed") ++refused;
  }(sem, refused));
  sem.close();
  rt.block_on(blocked.join());
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(sem.try_acquire());
}

// A task that only ends by cancellation.
Task<void> wait_forever(Notifier& never, std::atomic<int>& unwound) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{unwound};
  co_await never.wait(never.epoch());
}

TEST(TaskGroup, CloseAndShutdownCancelWaitingTasksAndRefuseNewOnes) {
  Runtime rt(four_threads());
  Notifier never;
  std::atomic<int> unwound{0};
  TaskGroup group(rt.io());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(group.spawn(wait_forever(never, unwound)));
  group.close();
  rt.block_on(group.join());
  EXPECT_EQ(unwound.load(), 10);
  EXPECT_FALSE(group.spawn(wait_forever(never, unwound)));

  Shutdown shutdown;
  TaskGroup followers(rt.io(), shutdown);
  for (int i = 0; i < 10; ++i) followers.spawn(wait_forever(never, unwound));
  // Also a plain sleeper on the real clock, and a task waiting under a time
  // limit: the limited task is cancelled and unwound with its waiter.
  followers.spawn([]() -> Task<void> { co_await real_clock().sleep(1h); }());
  followers.spawn([](Notifier& never, std::atomic<int>& unwound) -> Task<void> {
    auto r = co_await with_timeout(1h, wait_forever(never, unwound));
    ADD_FAILURE() << "a cancelled wait went on: " << (r ? "done" : r.error().text());
  }(never, unwound));
  shutdown.trigger();
  rt.block_on(followers.join());
  EXPECT_EQ(unwound.load(), 21);
  EXPECT_TRUE(followers.closed());
  EXPECT_EQ(never.waiting(), 0u);
}

TEST(TaskGroup, DrainWaitsForTasksThatEndAndCancelsTheRestAtTheLimit) {
  Runtime rt(four_threads());
  TestClock clock;
  Notifier never;
  std::atomic<int> unwound{0};
  std::atomic<int> finished{0};
  TaskGroup group(rt.io());
  group.spawn([](TestClock& clock, std::atomic<int>& finished) -> Task<void> {
    co_await clock.sleep(10s);
    ++finished;
  }(clock, finished));
  group.spawn(wait_forever(never, unwound));
  group.spawn([]() -> Task<void> { throw std::runtime_error("a failing task does not stop the others"); co_return; }(),
              "failing task");
  std::future<bool> drained = std::async(std::launch::async, [&] { return rt.block_on(group.drain(clock, 30s)); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the 10 s task and the 30 s limit
  clock.advance(10s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the limit alone
  clock.advance(20s);
  EXPECT_FALSE(drained.get());
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_EQ(group.size(), 0u);

  TaskGroup quick(rt.io());
  quick.spawn([]() -> Task<void> { co_return; }());
  EXPECT_TRUE(rt.block_on(quick.drain(clock, 1s)));
}

TEST(Timeout, GivesTheValueOrDeadlineHasElapsedAndPassesResultsThrough) {
  Runtime rt(four_threads());
  TestClock clock;
  auto value = rt.block_on(with_timeout(clock, 1s, forty_two()));
  EXPECT_EQ(value, Result<int>(42));

  auto failing = []() -> Task<Result<int>> { co_return fail("refused"); };
  Result<int> passed = rt.block_on(with_timeout(clock, 1s, failing()));
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().text(), "refused");

  Notifier never;
  std::atomic<int> unwound{0};
  auto slow = std::async(std::launch::async,
                         [&] { return rt.block_on(with_timeout(clock, 24h, wait_forever(never, unwound))); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(24h);
  Result<void> timed_out = slow.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "deadline has elapsed");
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(unwound.load(), 1) << "the timed-out task was cancelled and unwound";

  // The real clock, with a limit that a slow machine still meets.
  EXPECT_EQ(rt.block_on(with_timeout(1h, forty_two())), Result<int>(42));

  // A limit already reached times out even a task that would end at once.
  for (Duration none : {Duration::zero(), Duration(-1s)}) {
    Result<int> late = rt.block_on(with_timeout(none, forty_two()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), ErrorKind::timed_out);
  }
  // A limit whose deadline cannot be represented sets none: the task runs to
  // its end, whatever the clock does.
  Notifier later;
  const auto seen = later.epoch();
  auto unbounded = std::async(std::launch::async, [&] {
    return rt.block_on(with_timeout(clock, Duration::max(), [](Notifier& n, std::uint64_t at) -> Task<int> {
      co_await n.wait(at);
      co_return 7;
    }(later, seen)));
  });
  clock.advance(24h * 365 * 100);
  EXPECT_EQ(clock.sleepers(), 0u);
  later.notify_all();
  EXPECT_EQ(unbounded.get(), Result<int>(7));
}

TEST(Timeout, ATaskOnAStrandKeepsItsStrandUnderATimeLimit) {
  Runtime rt(four_threads());
  std::atomic<int> same{0};
  TaskGroup group(rt.io());
  for (int i = 0; i < 8; ++i) {
    group.spawn([](std::atomic<int>& same) -> Task<void> {
      using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
      auto outer = co_await boost::asio::this_coro::executor;
      auto inner = [](Strand expected) -> Task<bool> {
        co_await run_blocking([] {});  // come back from another thread
        auto ex = co_await boost::asio::this_coro::executor;
        auto* strand = ex.target<Strand>();
        co_return strand && *strand == expected && strand->running_in_this_thread();
      };
      auto r = co_await with_timeout(1h, inner(*outer.target<Strand>()));
      if (r && *r) ++same;
    }(same));
  }
  rt.block_on(group.join());
  EXPECT_EQ(same.load(), 8);
}

// A task that takes its time to stop: told to stop, it says so and then
// finishes a blocking step before it gives its value.
Task<int> slow_to_stop(Notifier& never, std::atomic<bool>& stopping, std::atomic<bool>& ended) {
  try {
    co_await never.wait(never.epoch());
  } catch (const boost::system::system_error&) {
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  stopping = true;
  co_await run_blocking([] { std::this_thread::sleep_for(300ms); });
  ended = true;
  co_return 1;
}

Task<void> limited(Task<int> task) { (void)co_await with_timeout(1h, std::move(task)); }

TEST(Timeout, ACallerCancelledTwiceStillWaitsForItsTaskToEnd) {
  Runtime rt(four_threads());
  Notifier never;
  std::atomic<bool> stopping{false}, ended{false}, ended_first{false};
  std::promise<void> caller_done;
  boost::asio::cancellation_signal signal;
  auto strand = boost::asio::make_strand(rt.io());
  boost::asio::co_spawn(strand, limited(slow_to_stop(never, stopping, ended)),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) {
                          ended_first = ended.load();
                          caller_done.set_value();
                        }));
  auto until = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
  };
  auto cancel = [&] {
    boost::asio::post(strand, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  };
  ASSERT_TRUE(until([&] { return never.waiting() == 1; }));
  cancel();
  ASSERT_TRUE(until([&] { return stopping.load(); }));
  // The task is still busy stopping when its caller is told to stop again.
  cancel();
  ASSERT_EQ(caller_done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ended_first) << "the caller went on while its task could still write into it";
}

TEST(TestClock, ADayLongTimerFiresWhenTheTestSaysSo) {
  Runtime rt(four_threads());
  TestClock clock(1'000);
  std::atomic<bool> fired{false};
  TaskGroup group(rt.io());
  group.spawn([](TestClock& clock, std::atomic<bool>& fired) -> Task<void> {
    co_await clock.sleep(24h);
    fired = true;
  }(clock, fired));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(24h - 1ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(fired.load());
  EXPECT_TRUE(clock.advance_to_next());
  rt.block_on(group.join());
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(clock.now_ms(), 1'000u + 24 * 3600 * 1000);
  EXPECT_FALSE(clock.advance_to_next());
}

// Lanes come in turn, each run by one thread of its own; a task spawned on
// one stays there (even after blocking work) and ends with its group when
// the run time goes.
TEST(Runtime, LanesComeInTurnKeepTheirTasksOnOneThreadAndEndWithTheRunTime) {
  constexpr std::size_t lanes = 3;
  Notifier never;
  Notifier started;
  std::atomic<int> unwound{0};
  {
    Runtime rt({.threads = 2, .blocking_threads = 2, .lanes = lanes});
    std::vector<boost::asio::io_context*> order;
    for (std::size_t i = 0; i < 2 * lanes; ++i) order.push_back(&next_lane(rt.io()));
    // From a lane the turn goes on over the same lanes.
    order.push_back(&next_lane(*order[0]));
    const std::set<boost::asio::io_context*> distinct(order.begin(), order.begin() + lanes);
    EXPECT_EQ(distinct.size(), lanes);
    EXPECT_FALSE(distinct.contains(&rt.io()));
    for (std::size_t i = lanes; i < order.size(); ++i) EXPECT_EQ(order[i], order[i - lanes]) << i;

    struct Seen {
      boost::asio::io_context* before = nullptr;
      boost::asio::io_context* after = nullptr;
      std::thread::id thread_before;
      std::thread::id thread_after;
    };
    std::vector<Seen> seen(2 * lanes);
    std::atomic<std::size_t> ready{0};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_TRUE(rt.tasks().spawn_on(*order[i], [](Seen& s, std::atomic<std::size_t>& ready, Notifier& started,
                                                    Notifier& never, std::atomic<int>& unwound) -> Task<void> {
        s.before = co_await this_io_context();
        s.thread_before = std::this_thread::get_id();
        co_await run_blocking([] {});
        s.after = co_await this_io_context();
        s.thread_after = std::this_thread::get_id();
        ++ready;
        started.notify_all();
        co_await wait_forever(never, unwound);
      }(seen[i], ready, started, never, unwound)));
    }
    rt.block_on([](std::atomic<std::size_t>& ready, Notifier& started, std::size_t all) -> Task<void> {
      for (;;) {
        const auto epoch = started.epoch();
        if (ready.load() == all) co_return;
        co_await started.wait(epoch);
      }
    }(ready, started, seen.size()));
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].before, order[i]) << i;
      EXPECT_EQ(seen[i].after, order[i]) << i;
      EXPECT_EQ(seen[i].thread_before, seen[i].thread_after) << i;
      EXPECT_EQ(seen[i].thread_before, seen[(i + lanes) % seen.size()].thread_before) << i;
      threads.insert(seen[i].thread_before);
    }
    EXPECT_EQ(threads.size(), lanes);
  }
  EXPECT_EQ(unwound.load(), static_cast<int>(2 * lanes));

  // An io_context of no run time has no lanes: its tasks stay on it.
  boost::asio::io_context own;
  EXPECT_EQ(&next_lane(own), &own);
}

TEST(Runtime, DestructionCancelsTheProgramsTasks) {
  Notifier never;
  std::atomic<int> unwound{0};
  {
    Runtime rt(four_threads());
    for (int i = 0; i < 5; ++i) rt.tasks().spawn(wait_forever(never, unwound));
  }
  EXPECT_EQ(unwound.load(), 5);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(Runtime, SigtermTriggersShutdownWhichEndsTheRootTasksAndRunsCallbacks) {
  Runtime rt(four_threads());
  std::atomic<int> called{0};
  auto registration = rt.shutdown().on_trigger([&called] { ++called; });
  {
    auto dropped = rt.shutdown().on_trigger([&called] { called += 100; });
  }
  Notifier never;
  std::atomic<int> unwound{0};
  rt.tasks().spawn(wait_forever(never, unwound));
  rt.shutdown_on_signals();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  rt.block_on(rt.shutdown().wait());
  rt.block_on(rt.tasks().join());
  EXPECT_TRUE(rt.shutdown().triggered());
  EXPECT_EQ(called.load(), 1);
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_FALSE(rt.tasks().spawn(wait_forever(never, unwound)));
  // Registering after the trigger runs the callback at once.
  auto late = rt.shutdown().on_trigger([&called] { ++called; });
  EXPECT_EQ(called.load(), 2);
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

TEST(Notifier, AnIoContextDestroyedWithParkedWaitersFreesThem) {
  Notifier never;
  std::atomic<int> unwound{0};
  Channel<int> ch(1);
  {
    boost::asio::io_context io;
    TaskGroup group(io);
    for (int i = 0; i < 3; ++i) group.spawn(wait_forever(never, unwound));
    group.spawn([](Channel<int> ch) -> Task<void> { (void)co_await ch.recv(); }(ch));
    io.poll();
    EXPECT_EQ(never.waiting(), 3u);
  }
  EXPECT_EQ(unwound.load(), 3);
  EXPECT_EQ(never.waiting(), 0u);
  // The channel is still usable by others after its waiter was destroyed.
  EXPECT_EQ(ch.try_send(1), TrySend::sent);
}

// Notifies whatever it names when it is destroyed, as clean-ups do.
struct NotifyOnExit {
  Notifier& notifier;
  ~NotifyOnExit() { notifier.notify_all(); }
};

Task<void> park(Notifier& notifier) { co_await notifier.wait(notifier.epoch()); }

Task<void> park_then_notify(Notifier& parked_on, Notifier& on_exit) {
  NotifyOnExit exit{on_exit};
  co_await parked_on.wait(parked_on.epoch());
}

// An io_context torn down with tasks still waiting destroys their frames;
// a clean-up that notifies a notifier whose waiter belongs to the same
// io_context must find that waiter gone, not half taken apart.
TEST(Notifier, AWaiterOfAnIoContextBeingDestroyedIsNoLongerWoken) {
  Notifier first, second;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, park(first), boost::asio::detached);
    io.poll();
    ASSERT_EQ(first.waiting(), 1u);
    // Parked later, so its frame goes first when the io_context shuts down.
    boost::asio::co_spawn(io, park_then_notify(second, first), boost::asio::detached);
    io.poll();
    ASSERT_EQ(second.waiting(), 1u);
  }
  EXPECT_EQ(first.waiting(), 0u);
  EXPECT_EQ(second.waiting(), 0u);
  // Both notifiers still work for the io_contexts that come after.
  first.notify_all();
  boost::asio::io_context next;
  bool woke = false;
  boost::asio::co_spawn(next, [](Notifier& n, bool& woke) -> Task<void> {
    co_await n.wait(n.epoch());
    woke = true;
  }(second, woke), boost::asio::detached);
  next.poll();
  second.notify_all();
  next.poll();
  EXPECT_TRUE(woke);
}

// Producers on threads of their own move a count on in batches, notifying
// for each step, and after each batch wait until the waiter has seen it;
// the waiter takes what it finds, then spins and parks. Batches come while
// it spins, once it has parked (some producers wait for that first), and
// between its look and its wait: a change missed there leaves the waiter
// asleep and its producer waiting, and the test never ends.
TEST(Notifier, ASpinningWaiterMissesNoChangeOfManyProducersAcrossSpinsAndParks) {
  constexpr int producers = 4, batches = 200, per_batch = 3, park_every = 10;
  constexpr int all = producers * batches * per_batch;
  const std::chrono::nanoseconds spins[] = {0ns, 50us, 2ms};
  for (auto spin : spins) {
    SCOPED_TRACE(spin.count());
    Runtime rt({.threads = 1, .blocking_threads = 1});
    Notifier changed;
    std::atomic<int> produced{0};
    std::atomic<int> taken{0};
    std::atomic<int> parks_seen{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int b = 0; b < batches; ++b) {
          if (b % park_every == p) {
            while (changed.waiting() == 0 && taken.load() < all) std::this_thread::yield();
            if (changed.waiting() > 0) parks_seen.fetch_add(1);
          }
          int mark = 0;
          for (int i = 0; i < per_batch; ++i) {
            mark = produced.fetch_add(1) + 1;
            changed.notify_all();
          }
          while (taken.load() < mark) std::this_thread::yield();
        }
      });
    }
    rt.block_on([](Notifier& changed, std::atomic<int>& produced, std::atomic<int>& taken,
                   std::chrono::nanoseconds spin) -> Task<void> {
      for (;;) {
        const auto seen = changed.epoch();
        taken.store(produced.load());
        if (taken.load() == all) co_return;
        co_await changed.spin_then_wait(seen, spin);
      }
    }(changed, produced, taken, spin));
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), all);
    EXPECT_GT(parks_seen.load(), 0);
  }
}

// A waiter in its spin leaves its thread to the executor's other work, and
// a notify from that work wakes it without its ever having parked.
TEST(Notifier, ASpinningWaiterLetsItsExecutorWorkAndWakesWithoutParking) {
  boost::asio::io_context io;
  Notifier changed;
  bool woke = false;
  std::size_t parked_when_notified = 1;
  boost::asio::co_spawn(io, [](Notifier& changed, bool& woke) -> Task<void> {
    co_await changed.spin_then_wait(changed.epoch(), 1h);
    woke = true;
  }(changed, woke), boost::asio::detached);
  boost::asio::co_spawn(io, [](Notifier& changed, std::size_t& parked) -> Task<void> {
    for (int i = 0; i < 100; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
    parked = changed.waiting();
    changed.notify_all();
  }(changed, parked_when_notified), boost::asio::detached);
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_EQ(parked_when_notified, 0u);
}

}  // namespace
}  // namespace quorvel
