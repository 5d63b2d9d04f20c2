#include "control/cli/endpoint_port.hpp"

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::control {
namespace {

const Logger& port_log() {
  static const Logger l = log_for("quorvel_control");
  return l;
}

}  // namespace

Task<Result<BoundEndpoint>> bind_on_kept_port(server::ControlServer& server, boost::asio::any_io_executor executor,
                                              std::vector<std::string> protocols, std::vector<std::string> relays,
                                              crypto::SecretKey key) {
  auto kept = co_await run_blocking([&] {
    auto locked = server.lock_store();
    return store::store_endpoint_port(locked);
  });
  if (!kept) co_return fail(kept.error().to_error());
  p2p::EndpointOptions options;
  if (*kept) options.bind = p2p::SocketAddr::any_v6(**kept);
  auto bound = co_await build_endpoint(executor, protocols, relays, key, options);
  if (!bound && *kept) {
    // The same binding on any port tells a port that is taken from a
    // failure that no port would mend (a relay text that does not read).
    auto elsewhere = co_await build_endpoint(executor, std::move(protocols), std::move(relays), std::move(key),
                                             p2p::EndpointOptions{});
    if (!elsewhere) co_return fail(std::move(bound).error());
    port_log().warn(
        "the control plane's UDP port {} is taken ({}): serving on port {} for now, where devices and tickets that "
        "know it only by its direct addresses do not find it; free the port and restart to serve them again",
        **kept, bound.error().text(), elsewhere->endpoint->local_addr().port());
    co_return elsewhere;
  }
  if (!bound) co_return fail(std::move(bound).error());
  if (!*kept) {
    const auto port = bound->endpoint->local_addr().port();
    auto saved = co_await run_blocking([&] {
      auto locked = server.lock_store();
      return store::store_set_endpoint_port(locked, port);
    });
    if (!saved) port_log().warn("keeping the control plane's UDP port {}: {}", port, saved.error().to_error().text());
  }
  co_return bound;
}

}  // namespace quorvel::control
