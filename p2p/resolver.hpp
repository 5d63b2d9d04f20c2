#pragma once
// Host-name resolution for the endpoint. A Resolver answers IPv4, IPv6 and
// TXT questions; a ResolverHandle holds the resolver in use now and runs
// each question on it under the caller's time limit. The endpoint resets
// its handle when the machine's network changes: the current resolver gives
// a fresh one, which takes its place, and every question still under way
// is asked again of the fresh one with its limit counted afresh. Programs
// give the endpoint a handle of their own (EndpointOptions::resolver);
// without one it builds one around the system's resolver.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "p2p/socket_addr.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::p2p {

using proto::IpAddr;

// Lookups may run concurrently, from any thread.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string_view debug_name() const = 0;
  // The addresses of one family, in the order of the answer; an empty list
  // is an answer without such addresses.
  virtual Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) = 0;
  virtual Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) = 0;
  // The TXT records of a name, each record's strings joined.
  virtual Task<Result<std::vector<std::string>>> lookup_txt(std::string host) = 0;
  virtual void clear_cache() = 0;
  // A fresh resolver to use from now on (after a network change).
  virtual std::shared_ptr<Resolver> reset() = 0;
};

struct ResolverSettings {
  // A hosts file read before the system's resolution (lines of an address
  // and its names, "#" comments); names it holds are answered from it alone.
  std::optional<std::filesystem::path> hosts_file;
};

// The system's name resolution: getaddrinfo (so /etc/hosts, nsswitch and
// resolv.conf apply as for every other program), TXT records through the
// system's DNS servers. Each question runs on a thread of its own, so that
// a caller's time limit ends the wait at once even though the system call
// cannot be interrupted; the thread finishes the call and drops the answer.
class SystemResolver final : public Resolver, public std::enable_shared_from_this<SystemResolver> {
 public:
  explicit SystemResolver(ResolverSettings settings = {}) : settings_(std::move(settings)) {}
  std::string_view debug_name() const override { return "SystemResolver"; }
  Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
  Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  // Nothing is cached here.
  void clear_cache() override {}
  // The system rereads its configuration by itself; the same resolver goes on.
  std::shared_ptr<Resolver> reset() override { return shared_from_this(); }

 private:
  ResolverSettings settings_;
};

class ResolverHandle {
 public:
  // Around the system's resolver with these settings.
  static std::shared_ptr<ResolverHandle> build(ResolverSettings settings = {}, Clock& clock = real_clock());
  static std::shared_ptr<ResolverHandle> around(std::shared_ptr<Resolver> resolver, Clock& clock = real_clock());
  explicit ResolverHandle(std::shared_ptr<Resolver> resolver, Clock& clock = real_clock());

  // The resolver in use now (read without a lock).
  std::shared_ptr<Resolver> current() const { return slot_.load(); }
  // Errors: the resolver's, or "deadline has elapsed" (timed_out) when the
  // limit passes first.
  Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host, Duration limit);
  Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host, Duration limit);
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host, Duration limit);
  void clear_cache();
  // Puts the fresh resolver that the current one gives in its place and
  // restarts the questions under way on it.
  void reset();

 private:
  template <class T>
  Task<Result<T>> ask(Task<Result<T>> (Resolver::*question)(std::string), std::string host, Duration limit);

  std::atomic<std::shared_ptr<Resolver>> slot_;
  Notifier resets_;
  Clock& clock_;
};

// The addresses of a relay's host, both families (IPv4 first), each with
// `port`; an IP literal is its own answer. The two families are asked at
// once, each within `limit`; once one has given addresses, the other has
// 50 ms more to answer before the addresses found go back without it.
// Errors: "resolving <host>: " and the cause, or "resolving <host>: no
// address" for empty answers.
Task<Result<std::vector<SocketAddr>>> resolve_host(ResolverHandle& resolver, std::string host, std::uint16_t port,
                                                   Duration limit);

}  // namespace quorvel::p2p
