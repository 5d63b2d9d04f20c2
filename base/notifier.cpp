#include "base/notifier.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {
namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
struct NotifierShard;

// One parked wait. It holds the waiting task's completion handler (and so
// the task itself) until a notify, a cancellation or the shutdown of the
// task's io_context takes it; whoever takes it first takes it alone.
struct NotifierWaiter {
  std::shared_ptr<NotifierState> state;
  NotifierShard* shard = nullptr;
  // On the notifier's list while `parked`; both guarded by the notifier's mutex.
  NotifierWaiter* prev = nullptr;
  NotifierWaiter* next = nullptr;
  bool parked = false;
  // On the shard of its io_context; guarded by the shard's mutex.
  NotifierWaiter* shard_prev = nullptr;
  NotifierWaiter* shard_next = nullptr;

  // Queues the task's completion with `ec` on the task's executor.
  virtual void post(error_code ec) = 0;
  // Runs the completion; called on the task's executor.
  virtual void complete(error_code ec) = 0;
  // Frees the wait and its task without running the task.
  virtual void destroy() = 0;

 protected:
  ~NotifierWaiter() = default;
};

struct NotifierState {
  mutable std::mutex mutex;
  // Moved on under the mutex; read without it by epoch(), so that a waiter
  // that looks often does not contend with the notifying thread.
  std::atomic<std::uint64_t> epoch{0};
  std::size_t waiting = 0;
  NotifierWaiter* first = nullptr;

  void unlink(NotifierWaiter& w) {
    if (w.prev) w.prev->next = w.next;
    else first = w.next;
    if (w.next) w.next->prev = w.prev;
    w.prev = w.next = nullptr;
    w.parked = false;
    --waiting;
  }
};

// The waits parked on one io_context, spread over a few shards so that
// parking and leaving take one short, seldom shared lock.
struct NotifierShard {
  std::mutex mutex;
  std::condition_variable emptied;
  bool down = false;
  NotifierWaiter* first = nullptr;

  void link(NotifierWaiter& w) {
    w.shard_next = first;
    if (first) first->shard_prev = &w;
    first = &w;
  }
  void unlink(NotifierWaiter& w) {
    if (w.shard_prev) w.shard_prev->shard_next = w.shard_next;
    else first = w.shard_next;
    if (w.shard_next) w.shard_next->shard_prev = w.shard_prev;
    w.shard_prev = w.shard_next = nullptr;
  }

  // Hands a wait taken off its notifier to its task. The completion is
  // queued under the shard's lock, so a shutdown of the io_context waits
  // until it is queued and can drop it with the rest.
  void leave(NotifierWaiter& w, error_code ec) {
    std::lock_guard lock(mutex);
    unlink(w);
    w.post(ec);
    if (down && !first) emptied.notify_all();
  }
};

}  // namespace detail

namespace {
using detail::NotifierState;
using detail::NotifierShard;
using detail::NotifierWaiter;

// When the io_context shuts down, every wait still parked on it leaves its
// notifier and is destroyed with its task: clean-ups that run while the
// io_context takes its tasks apart (and later owners of a notifier) may
// still notify, and must find nothing of this io_context left to wake.
// Waits already taken by a notify or a cancellation are queued on the
// io_context's scheduler, which shuts down after this service and drops them.
class ParkedWaits : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}
  ~ParkedWaits() override { generation.fetch_add(1, std::memory_order_release); }

  // Moves on whenever one of these goes away, so that a thread's memory of
  // the last one it used is not taken for a new io_context at the same place.
  static inline std::atomic<std::uint64_t> generation{0};

  // The parked waits of `context`. A thread remembers the last it looked up,
  // which spares the io_context's service lock on every wait.
  static ParkedWaits& of(asio::execution_context& context) {
    thread_local struct {
      asio::execution_context* context = nullptr;
      ParkedWaits* waits = nullptr;
      std::uint64_t generation = 0;
    } last;
    const auto now = generation.load(std::memory_order_acquire);
    if (last.context != &context || last.generation != now) {
      last.waits = &asio::use_service<ParkedWaits>(context);
      last.context = &context;
      last.generation = now;
    }
    return *last.waits;
  }

  enum class Park { parked, moved_on, shut_down };

  // Parks the wait on its notifier unless the epoch moved past `seen` or
  // the io_context shuts down.
  Park park(NotifierWaiter& w, std::uint64_t seen) {
    auto& shard = shards_[(reinterpret_cast<std::uintptr_t>(&w) >> 6) % shards_.size()];
    std::lock_guard lock(shard.mutex);
    if (shard.down) return Park::shut_down;
    // Known before the notifier can see the wait: a notify on another
    // thread may take it as soon as it is on the notifier's list.
    w.shard = &shard;
    {
      std::lock_guard state_lock(w.state->mutex);
      auto& state = *w.state;
      if (state.epoch.load(std::memory_order_relaxed) != seen) return Park::moved_on;
      w.next = state.first;
      if (state.first) state.first->prev = &w;
      state.first = &w;
      w.parked = true;
      ++state.waiting;
    }
    shard.link(w);
    return Park::parked;
  }

 private:
  void shutdown() override {
    NotifierWaiter* gone = nullptr;
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.down = true;
      for (NotifierWaiter* w = shard.first; w;) {
        NotifierWaiter* next = w->shard_next;
        bool taken = false;
        {
          std::lock_guard state_lock(w->state->mutex);
          if (w->parked) {
            w->state->unlink(*w);
            taken = true;
          }
        }
        if (taken) {
          shard.unlink(*w);
          w->shard_next = gone;
          gone = w;
        }
        w = next;
      }
      // The rest were taken by a notify or a cancellation on another thread
      // that is about to queue their completions.
      shard.emptied.wait(lock, [&] { return shard.first == nullptr; });
    }
    // Destroyed outside every lock: their tasks' clean-ups may notify.
    while (gone) {
      NotifierWaiter* next = gone->shard_next;
      gone->destroy();
      gone = next;
    }
  }

  std::array<NotifierShard, 8> shards_;
};

// Runs a queued completion, or frees the wait if the io_context drops it.
struct Completion {
  NotifierWaiter* waiter;
  error_code ec;

  Completion(NotifierWaiter* w, error_code e) : waiter(w), ec(e) {}
  Completion(Completion&& other) noexcept : waiter(std::exchange(other.waiter, nullptr)), ec(other.ec) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (waiter) waiter->destroy();
  }
  void operator()() { std::exchange(waiter, nullptr)->complete(ec); }
};

// Takes the wait off its notifier if it is still parked there, and hands
// it to its task as cancelled.
void cancel(NotifierWaiter& w) {
  {
    std::lock_guard lock(w.state->mutex);
    if (!w.parked) return;
    w.state->unlink(w);
  }
  w.shard->leave(w, asio::error::operation_aborted);
}

struct CancelWait {
  NotifierWaiter* waiter;
  void operator()(asio::cancellation_type type) {
    using asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      cancel(*waiter);
    }
  }
};

// A wait holding a handler of one type, allocated with the handler's own
// allocator. It keeps the handler's executor busy while it is parked.
template <typename Handler>
class WaiterFor final : public NotifierWaiter {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  using Work =
      std::decay_t<decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;
  using Alloc = typename std::allocator_traits<
      asio::associated_allocator_t<Handler, asio::recycling_allocator<void>>>::template rebind_alloc<WaiterFor>;

  static WaiterFor* make(Handler&& handler, std::shared_ptr<NotifierState> state) {
    Alloc alloc(asio::get_associated_allocator(handler, asio::recycling_allocator<void>()));
    WaiterFor* w = std::allocator_traits<Alloc>::allocate(alloc, 1);
    try {
      std::allocator_traits<Alloc>::construct(alloc, w, std::move(handler), std::move(state), alloc);
    } catch (...) {
      std::allocator_traits<Alloc>::deallocate(alloc, w, 1);
      throw;
    }
    return w;
  }

  WaiterFor(Handler&& handler, std::shared_ptr<NotifierState> s, const Alloc& alloc)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, asio::any_io_executor()),
                           asio::execution::outstanding_work.tracked)),
        alloc_(alloc) {
    state = std::move(s);
  }

  asio::execution_context& context() { return asio::query(work_, asio::execution::context); }

  void watch_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{this});
  }

  void post(error_code ec) override {
    auto work = work_;
    asio::post(work, Completion(this, ec));
  }

  void complete(error_code ec) override {
    auto handler = take();
    std::move(handler)(ec);
  }

  void destroy() override { (void)take(); }

 private:
  // Moves the handler out and frees the wait, as a completion must before
  // it runs its handler.
  Handler take() {
    asio::get_associated_cancellation_slot(handler_).clear();
    Handler handler(std::move(handler_));
    Alloc alloc(alloc_);
    std::allocator_traits<Alloc>::destroy(alloc, this);
    std::allocator_traits<Alloc>::deallocate(alloc, this, 1);
    return handler;
  }

  Handler handler_;
  Work work_;
  Alloc alloc_;
};

struct InitiateWait {
  std::shared_ptr<NotifierState> state;
  std::uint64_t seen;

  template <typename Handler>
  void operator()(Handler&& handler) {
    using W = WaiterFor<std::decay_t<Handler>>;
    W* w = W::make(std::move(handler), std::move(state));
    // Ready for cancellation before any other thread can see the wait.
    w->watch_cancellation();
    switch (ParkedWaits::of(w->context()).park(*w, seen)) {
      case ParkedWaits::Park::parked:
        return;
      case ParkedWaits::Park::moved_on:
        w->post(error_code{});
        return;
      case ParkedWaits::Park::shut_down:
        w->post(asio::error::operation_aborted);
        return;
    }
  }
};

Task<void> already_moved_on() { co_return; }

}  // namespace

Notifier::Notifier() : state_(std::make_shared<detail::NotifierState>()) {}
Notifier::~Notifier() = default;

// Acquire: what the notifying thread changed before its notify is seen by
// the checks that follow.
std::uint64_t Notifier::epoch() const { return state_->epoch.load(std::memory_order_acquire); }

void Notifier::notify_all() {
  NotifierWaiter* woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->epoch.fetch_add(1, std::memory_order_release);
    woken = state_->first;
    state_->first = nullptr;
    state_->waiting = 0;
    for (NotifierWaiter* w = woken; w; w = w->next) w->parked = false;
  }
  while (woken) {
    NotifierWaiter* next = woken->next;
    woken->prev = woken->next = nullptr;
    woken->shard->leave(*woken, error_code{});
    woken = next;
  }
}

std::size_t Notifier::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

Task<void> Notifier::wait(std::uint64_t seen) const {
  if (epoch() != seen) return already_moved_on();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(InitiateWait{state_, seen},
                                                                                 asio::use_awaitable);
}

Task<void> Notifier::spin_then_wait(std::uint64_t seen, std::chrono::nanoseconds spin) const {
  const auto until = std::chrono::steady_clock::now() + spin;
  while (epoch() == seen) {
    if (std::chrono::steady_clock::now() >= until) {
      co_await wait(seen);
      co_return;
    }
    co_await asio::post(asio::use_awaitable);
  }
}

}  // namespace quorvel
