/*
 * Accepts connections from an endpoint in one loop and runs a coroutine per connection that calls
 * the handler registered for its protocol. State lives in a shared RouterState that the loop and
 * the connection tasks hold by shared_ptr, so they can outlast the Router object. One mutex guards
 * the handler list, the table of running tasks and the lifecycle flags. Handlers are added first,
 * then the loop is started; shutdown sets a flag, tells the handlers, closes the endpoint and
 * polls until loop and tasks have gone, cancelling the tasks that outstay the grace time.
 */
#include "p2p/router.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace quorvel::p2p {

namespace asio = boost::asio;

Task<Result<void>> ProtocolHandler::handshake(const std::shared_ptr<Connection>&) { co_return Result<void>{}; }

Task<void> ProtocolHandler::shutdown() { co_return; }

namespace {

const Logger& router_log() {
  static const Logger log = log_for("quorvel_p2p::router");
  return log;
}

// A handler's task runs on a strand of its own, so that its cancellation
// signal is emitted where the task runs.
struct Running {
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;
};

}  // namespace

struct RouterState : std::enable_shared_from_this<RouterState> {
  asio::any_io_executor executor;
  std::shared_ptr<Endpoint> endpoint;

  // Guards the fields below it; executor and endpoint are set once in the Router constructor and
  // read without it.
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>> handlers;
  // An entry is added by serve() before its task is spawned and erased by that task's completion
  // handler, so cancelling alone does not remove it.
  std::map<std::uint64_t, Running> running;
  std::uint64_t next_id = 0;
  bool started = false;
  bool shut_down = false;
  // True from start() until accept_loop() has left its loop; count() treats it as one more running
  // task.
  bool accepting = false;

  // Returns an owning copy, so the handler stays alive after the lock is released; null when the
  // name is not registered.
  std::shared_ptr<ProtocolHandler> handler_for(const std::string& protocol) {
    std::lock_guard lock(mutex);
    for (auto& [name, h] : handlers)
      if (name == protocol) return h;
    return nullptr;
  }

  void serve(std::shared_ptr<Connection> conn) {
    auto handler = handler_for(conn->protocol());
    if (!handler) {
      router_log().debug("closing a connection for {}: no service", conn->protocol());
      conn->close(0, fmt::format("no service for {}", conn->protocol()));
      return;
    }
    // The copy put in the table shares this strand and signal, so cancel_all() reaches the very
    // task spawned below.
    Running r{asio::make_strand(executor), std::make_shared<asio::cancellation_signal>()};
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      // Testing the flag and inserting the entry under one lock means no entry can appear after
      // shutdown() has set the flag, and wait_idle() then sees the table only shrink.
      if (shut_down) {
        conn->close(0, "endpoint closed");
        return;
      }
      id = next_id++;
      running.emplace(id, r);
    }
    auto self = shared_from_this();
    // The coroutine lambda captures nothing and takes its state as parameters: those are moved
    // into the coroutine frame, while captures would die with the temporary lambda at the end of
    // this statement.
    asio::co_spawn(
        r.strand,
        [](std::shared_ptr<RouterState> self, std::shared_ptr<ProtocolHandler> handler,
           std::shared_ptr<Connection> conn, std::uint64_t id) -> Task<void> {
          try {
            auto ready = co_await handler->handshake(conn);
            if (!ready) {
              router_log().debug("handshake for {} failed: {}", conn->protocol(), ready.error().text());
              conn->close(0, "handshake failed");
            } else {
              co_await handler->accept(conn);
            }
          } catch (const boost::system::system_error& e) {
            // A wait ended by cancel_all() surfaces as operation_aborted, which is an expected end
            // and is not logged.
            if (e.code() != asio::error::operation_aborted)
              router_log().warn("a handler of {} failed: {}", conn->protocol(), e.what());
          } catch (const std::exception& e) {
            router_log().warn("a handler of {} failed: {}", conn->protocol(), e.what());
          }
        }(self, std::move(handler), std::move(conn), id),
        // The task is taken off the list, and its signal let go, only once
        // it has ended: its cancellation state lives in the signal, and a
        // task that never waited still takes one more step after its body
        // (which cleared that state after the body had freed it).
        asio::bind_cancellation_slot(r.signal->slot(), [self, id, signal = r.signal](std::exception_ptr) {
          std::lock_guard lock(self->mutex);
          self->running.erase(id);
        }));
  }

  Task<void> accept_loop() {
    for (;;) {
      // An empty result ends the loop. cancel_all() does not touch this loop, so closing the
      // endpoint is what shutdown() relies on to end it.
      auto conn = co_await endpoint->accept();
      if (!conn) break;
      serve(std::move(*conn));
    }
    std::lock_guard lock(mutex);
    accepting = false;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    // Two handlers and a live accept loop give 3. Counting the loop keeps wait_idle() from
    // reporting idle while a last accepted connection is still being handed to serve().
    return running.size() + (accepting ? 1 : 0);
  }

  // Polls: shutting down is rare and short, and polling needs no second
  // notification path next to the handlers' own ends.
  Task<bool> wait_idle(std::chrono::milliseconds limit) {
    asio::steady_timer timer(executor);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The count is tested before the deadline, so a limit of zero still succeeds when nothing
    // runs. With a limit of 25 ms the checks fall at about 0, 10, 20 and 30 ms, and the last one
    // gives up.
    while (count() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return true;
  }

  void cancel_all() {
    std::lock_guard lock(mutex);
    // Emitting on the task's own strand keeps the signal from racing with the task. The lambda
    // holds the signal, so it stays valid even if the task ends and its entry is erased first.
    for (auto& [id, r] : running)
      asio::dispatch(r.strand, [signal = r.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
};

Router::Router(asio::any_io_executor executor, std::shared_ptr<Endpoint> endpoint)
    : state_(std::make_shared<RouterState>()) {
  state_->executor = std::move(executor);
  state_->endpoint = std::move(endpoint);
}

Router::~Router() {
  if (state_) state_->cancel_all();
}

void Router::add(std::string protocol, std::shared_ptr<ProtocolHandler> handler) {
  std::lock_guard lock(state_->mutex);
  for (auto& [name, h] : state_->handlers)
    if (name == protocol) return;
  state_->handlers.emplace_back(std::move(protocol), std::move(handler));
}

void Router::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started || state_->shut_down) return;
    state_->started = true;
    // Set before the loop is spawned, so a shutdown that follows at once still waits for a loop
    // that has not taken its first step.
    state_->accepting = true;
  }
  asio::co_spawn(
      state_->executor, [](std::shared_ptr<RouterState> s) -> Task<void> { co_await s->accept_loop(); }(state_),
      asio::detached);
}

Task<Result<void>> Router::shutdown(std::chrono::milliseconds grace) {
  // The local copy keeps the state alive across the waits below, even if the Router is destroyed
  // meanwhile.
  auto state = state_;
  std::vector<std::shared_ptr<ProtocolHandler>> handlers;
  {
    std::lock_guard lock(state->mutex);
    if (state->shut_down) co_return Result<void>{};
    state->shut_down = true;
    // The handlers are copied out because the mutex must not stay locked across a co_await.
    for (auto& [name, h] : state->handlers) handlers.push_back(h);
  }
  for (auto& h : handlers) co_await h->shutdown();
  co_await state->endpoint->close();
  // Each wait has the full grace: with 5 s, stubborn handlers can hold this part for about 10 s
  // before it fails.
  if (auto idle = co_await state->wait_idle(grace); !idle) {
    state->cancel_all();
    if (auto idle_now = co_await state->wait_idle(grace); !idle_now) {
      auto left = state->count();
      router_log().warn("{} connection handlers did not end after shutdown", left);
      co_return fail(fmt::format("handlers still running after shutdown: {}", left));
    }
  }
  co_return Result<void>{};
}

bool Router::is_shut_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->shut_down;
}

std::size_t Router::running() const {
  std::lock_guard lock(state_->mutex);
  // Unlike count(), this leaves the accept loop out.
  return state_->running.size();
}

const std::shared_ptr<Endpoint>& Router::endpoint() const { return state_->endpoint; }

}  // namespace quorvel::p2p
