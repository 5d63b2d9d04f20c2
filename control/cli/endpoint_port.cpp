/*
 * Settles which UDP port the control plane's endpoint serves on and keeps it across starts. One
 * function asks the system for a free port and stores it, with this computer's direct addresses
 * where none are saved; the other reads the stored port back and builds the endpoint on it, or on
 * another port when that one is taken. The two meet only in the store's kept port: once it is
 * written, the first changes nothing more and the second asks for the same number at each start.
 */
#include "control/cli/endpoint_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::control {
namespace {

const Logger& port_log() {
  static const Logger l = log_for("quorvel_control");
  return l;
}

// A port that the system gives a UDP socket on every address, as the
// endpoint binds it ([::] for both families, 0.0.0.0 without IPv6).
Result<std::uint16_t> free_udp_port() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port stays 0 and bind lets the system choose one.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (fd >= 0) {
    // Zero asks for V6ONLY off, so that one [::] socket covers IPv4 too.
    const int off = 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    len = sizeof *in6;
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::from_errno(errno, "choosing the control plane's UDP port"));
    reinterpret_cast<sockaddr_in*>(&addr)->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the cause of the failure is saved first.
    const int e = errno;
    ::close(fd);
    return fail(Error::from_errno(e, "choosing the control plane's UDP port"));
  }
  ::close(fd);
  // Both families hold the port in network byte order: 41000 is the bytes A0 28, which a
  // little-endian machine would read as 10400 without ntohs.
  const auto port = addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
  return ntohs(port);
}

}  // namespace

Result<void> keep_first_endpoint_port(store::LockedStore& store) {
  const auto kept = QV_TRY(store::as_result(store::store_endpoint_port(store)));
  if (kept) return {};
  const auto port = QV_TRY(free_udp_port());
  const proto::DeviceAddrs saved = QV_TRY(store::as_result(store::store_control_addrs(store)));
  if (saved.relays.empty() && saved.direct.empty()) {
    std::vector<std::string> direct;
    for (const auto& a : p2p::direct_addresses_on(port)) direct.push_back(a.text());
    QV_TRY(store::as_result(store::store_save_control_addrs(store, {}, direct)));
  }
  // Written last: if saving the addresses fails, no port is kept and the next call starts again
  // from the beginning.
  return store::as_result(store::store_set_endpoint_port(store, port));
}

Task<Result<BoundEndpoint>> bind_on_kept_port(server::ControlServer& server, boost::asio::any_io_executor executor,
                                              std::vector<std::string> protocols, std::vector<std::string> relays,
                                              crypto::SecretKey key) {
  auto kept = co_await run_blocking([&] {
    // The lock lives only inside the blocking call, so it is not held across a co_await.
    auto locked = server.lock_store();
    return store::store_endpoint_port(locked);
  });
  if (!kept) co_return fail(kept.error().to_error());
  p2p::EndpointOptions options;
  if (*kept) options.bind = p2p::SocketAddr::any_v6(**kept);
  // Copies go in, since the second attempt below needs the same protocols, relays and key.
  auto bound = co_await build_endpoint(executor, protocols, relays, key, options);
  if (!bound && *kept) {
    // The same binding on any port tells a port that is taken from a
    // failure that no port would mend (a relay text that does not read).
    auto elsewhere = co_await build_endpoint(executor, std::move(protocols), std::move(relays), std::move(key),
                                             p2p::EndpointOptions{});
    // Another port does not help either, so the first attempt's error is the one reported.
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
    // A port that cannot be saved costs only this warning: the endpoint is already bound and is
    // still returned.
    if (!saved) port_log().warn("keeping the control plane's UDP port {}: {}", port, saved.error().to_error().text());
  }
  co_return bound;
}

}  // namespace quorvel::control
