#include "base/runtime.hpp"

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/processors.hpp"
#include "base/timeout.hpp"

namespace quorvel {
namespace asio = boost::asio;
namespace {

constexpr std::size_t default_blocking_threads = 16;
constexpr std::size_t fallback_blocking_threads = 4;
// How long the runtime's destructor lets cancelled tasks unwind.
constexpr auto unwind_limit = std::chrono::seconds(5);

// Finds the blocking pool from any executor of an io_context: the Runtime
// registers its pool here; an io_context of its own (in tests) gets a small
// pool made on first use.
class BlockingPoolService : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline asio::execution_context::id id;

  explicit BlockingPoolService(asio::execution_context& context) : service(context) {}

  void use(asio::thread_pool* pool) {
    std::lock_guard lock(mutex_);
    external_ = pool;
  }

  asio::thread_pool& pool() {
    std::lock_guard lock(mutex_);
    if (external_) return *external_;
    if (!own_) own_ = std::make_unique<asio::thread_pool>(fallback_blocking_threads);
    return *own_;
  }

 private:
  void shutdown() override {
    std::unique_ptr<asio::thread_pool> own;
    {
      std::lock_guard lock(mutex_);
      own = std::move(own_);
    }
    if (own) own->join();
  }

  std::mutex mutex_;
  asio::thread_pool* external_ = nullptr;
  std::unique_ptr<asio::thread_pool> own_;
};

// Finds a run time's lanes from its io_context or any lane: the Runtime
// registers them on each before a thread runs; any other io_context has none.
class LanesService : public asio::execution_context::service {
 public:
  using key_type = LanesService;
  static inline asio::execution_context::id id;

  explicit LanesService(asio::execution_context& context) : service(context) {}

  void use(std::shared_ptr<const std::vector<asio::io_context*>> lanes,
           std::shared_ptr<std::atomic<std::size_t>> turn) {
    lanes_ = std::move(lanes);
    turn_ = std::move(turn);
  }

  asio::io_context* next() {
    if (!lanes_ || lanes_->empty()) return nullptr;
    return (*lanes_)[turn_->fetch_add(1, std::memory_order_relaxed) % lanes_->size()];
  }

 private:
  void shutdown() override {}

  std::shared_ptr<const std::vector<asio::io_context*>> lanes_;
  std::shared_ptr<std::atomic<std::size_t>> turn_;
};

// Runs io on the calling thread until it is stopped.
void run_io(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler that throws must not take the program down with it.
      static const Logger log = log_for("quorvel_base::runtime");
      log.error("a handler of the run time failed: {}", e.what());
    }
  }
}

}  // namespace

// An io_context whose work left undone can be destroyed before the context
// itself is: see ~Runtime.
struct RuntimeContext : asio::io_context {
  using asio::io_context::io_context;
  void end_work() { shutdown(); }
};

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : io(options.keep_work_on_its_thread ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
        blocking(options.blocking_threads ? options.blocking_threads : default_blocking_threads) {
    for (std::size_t i = 0; i < options.lanes; ++i) lanes.push_back(std::make_unique<Lane>());
  }

  // A concurrency hint of 1 keeps the scheduler's locking (any number of
  // threads may run it) and queues a running handler's new work on its
  // own thread.
  RuntimeContext io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Each lane has a single thread, which its hint tells the scheduler.
  struct Lane {
    RuntimeContext io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  asio::thread_pool blocking;
  Shutdown shutdown;
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<asio::signal_set> signals;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  auto lanes = std::make_shared<std::vector<asio::io_context*>>();
  for (auto& lane : impl_->lanes) lanes->push_back(&lane->io);
  auto turn = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<asio::io_context*> contexts{&impl_->io};
  contexts.insert(contexts.end(), lanes->begin(), lanes->end());
  for (auto* io : contexts) {
    asio::use_service<BlockingPoolService>(*io).use(&impl_->blocking);
    asio::use_service<LanesService>(*io).use(lanes, turn);
  }
  impl_->tasks = std::make_unique<TaskGroup>(impl_->io, impl_->shutdown);
  std::size_t n = options.threads ? options.threads : usable_processors();
  for (std::size_t i = 0; i < n; ++i) impl_->threads.emplace_back([io = &impl_->io] { run_io(*io); });
  for (auto* lane : *lanes) impl_->threads.emplace_back([lane] { run_io(*lane); });
}

Runtime::~Runtime() {
  impl_->shutdown.trigger();
  if (impl_->signals) {
    asio::post(impl_->io, [signals = impl_->signals.get()] {
      boost::system::error_code ec;
      signals->cancel(ec);
    });
  }
  try {
    block_on_erased([](TaskGroup& tasks) -> Task<void> {
      co_await with_timeout(unwind_limit, tasks.join());
    }(*impl_->tasks));
  } catch (...) {
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& lane : impl_->lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->blocking.join();
  // The handlers still queued on the io_context and the lanes go while every
  // one of them is there: a task left on one may hold a connection whose
  // timer or socket belongs to another, and a context destroyed first would
  // leave it pointing at a service that is gone.
  impl_->io.end_work();
  for (auto& lane : impl_->lanes) lane->io.end_work();
  impl_->tasks.reset();
  impl_->signals.reset();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }
Shutdown& Runtime::shutdown() { return impl_->shutdown; }
TaskGroup& Runtime::tasks() { return *impl_->tasks; }

void Runtime::shutdown_on_signals() {
  if (impl_->signals) return;
  impl_->signals = std::make_unique<asio::signal_set>(impl_->io, SIGINT, SIGTERM);
  impl_->signals->async_wait([signals = impl_->signals.get(), shutdown = &impl_->shutdown](
                                 const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    static const Logger log = log_for("quorvel_base::runtime");
    log.info("stopping on signal {}", signal_number);
    // A second signal takes its default action: the program ends at once.
    boost::system::error_code ignored;
    signals->clear(ignored);
    shutdown->trigger();
  });
}

void Runtime::block_on_erased(Task<void> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(asio::make_strand(impl_->io), std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  finished.get();
}

Task<boost::asio::io_context*> this_io_context() {
  auto executor = co_await asio::this_coro::executor;
  co_return &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

asio::io_context& next_lane(asio::io_context& io) {
  auto* lane = asio::use_service<LanesService>(io).next();
  return lane ? *lane : io;
}

Task<void> detail::run_blocking_erased(std::function<void()> fn) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto& pool = asio::use_service<BlockingPoolService>(context).pool();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&pool, &fn](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work), &fn]() mutable {
          std::exception_ptr error;
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          auto resume_on = work.get_executor();
          asio::post(resume_on, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
      },
      asio::use_awaitable);
}

Task<bool> detail::run_blocking_within_erased(Clock& clock, Duration limit,
                                              std::shared_ptr<std::function<void()>> work) {
  // What the pool's thread and the waiting task share; the thread's part
  // outlives a wait that gave up.
  struct Run {
    std::shared_ptr<std::function<void()>> work;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    Notifier finished;
  };
  auto run = std::make_shared<Run>();
  run->work = std::move(work);
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  asio::post(asio::use_service<BlockingPoolService>(context).pool(), [run] {
    try {
      (*run->work)();
    } catch (...) {
      run->error = std::current_exception();
    }
    run->done.store(true, std::memory_order_release);
    run->finished.notify_all();
  });
  auto ended = [](std::shared_ptr<Run> r) -> Task<void> {
    for (;;) {
      const auto seen = r->finished.epoch();
      if (r->done.load(std::memory_order_acquire)) co_return;
      co_await r->finished.wait(seen);
    }
  };
  // Named: g++ 12 destroys the temporaries of a co_await expression twice.
  auto waiting = with_timeout(clock, limit, ended(run));
  auto waited = co_await std::move(waiting);
  if (!waited) co_return false;
  if (run->error) std::rethrow_exception(run->error);
  co_return true;
}

}  // namespace quorvel
