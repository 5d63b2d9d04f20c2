#pragma once
// The protocol router of an endpoint: services register for a protocol name,
// then the router accepts the endpoint's connections and hands each to the
// service of its protocol, in a task of its own, so that one slow connection
// never holds up another.
//
// Shutting down closes the endpoint (no new connections; open ones end with
// "endpoint closed"), gives the running handlers a bounded time to finish on
// their own and then cancels the rest at their current wait.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::p2p {

// One service of the router.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Runs before accept once the connection is established; an error closes
  // the connection and accept is not called. The default does nothing more.
  virtual Task<Result<void>> handshake(const std::shared_ptr<Connection>& conn);
  // Serves one connection; it runs in a task of its own and may take as long
  // as the connection lives.
  virtual Task<void> accept(std::shared_ptr<Connection> conn) = 0;
  // Called once when the router shuts down, before the endpoint is closed.
  virtual Task<void> shutdown();
};

struct RouterState;

class Router {
 public:
  // `executor` runs the accept loop and the handlers' tasks.
  Router(boost::asio::any_io_executor executor, std::shared_ptr<Endpoint> endpoint);
  ~Router();  // cancels what still runs; it does not wait
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `protocol`; the first registration of a name wins.
  // Only before start().
  void add(std::string protocol, std::shared_ptr<ProtocolHandler> handler);
  // Starts accepting. A connection whose protocol has no handler is closed
  // with "no service for <protocol>".
  void start();

  // Closes the endpoint, waits up to `grace` for the running handlers, then
  // cancels the rest and waits for them up to `grace` again. Fails with
  // "handlers still running after shutdown: <n>" when some did not end.
  // A second call returns at once.
  Task<Result<void>> shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool is_shut_down() const;

  // Connections being served now.
  std::size_t running() const;
  const std::shared_ptr<Endpoint>& endpoint() const;

 private:
  std::shared_ptr<RouterState> state_;
};

}  // namespace quorvel::p2p
