#pragma once
// Host-name lookups that keep relay addresses. The endpoint reaches relays by
// host name; `Keeping` is the resolver every endpoint of the system is given.
// It wraps another resolver (the system's), remembers the last non-empty
// IPv4 and IPv6 answers per host in the process's address keeper, and
// answers from there when a lookup fails, runs out of time or comes back
// empty. A host with kept addresses waits at most 1.5 s for the inner
// resolver, one without at most 5 s.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/address_keeper.hpp"

namespace quorvel::mesh {

// What the endpoint asks of a DNS resolver. Lookups may run concurrently.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual std::string_view debug_name() const = 0;
  // The addresses of one family, in the order of the answer; an empty list is
  // an answer without such addresses.
  virtual Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) = 0;
  virtual Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) = 0;
  // The TXT records of a name, each record's strings joined.
  virtual Task<Result<std::vector<std::string>>> lookup_txt(std::string host) = 0;
  virtual void clear_cache() = 0;
  // Starts afresh (after a network change) and returns the resolver to use
  // from now on. A question under way when its resolver is reset may end
  // with an error of kind `interrupted`: it is to be asked again.
  virtual std::shared_ptr<HostResolver> reset() = 0;
};

class Keeping final : public HostResolver {
 public:
  static constexpr auto kept_limit = std::chrono::milliseconds(1500);
  static constexpr auto unkept_limit = std::chrono::seconds(5);
  static constexpr auto txt_limit = std::chrono::seconds(5);

  explicit Keeping(std::shared_ptr<HostResolver> inner, AddressKeeper& keeper = address_keeper(),
                   Clock& clock = real_clock());

  std::string_view debug_name() const override { return "Keeping"; }
  Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
  Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
  // Handed on with a limit of 5 s; nothing is kept.
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  void clear_cache() override;
  // Resets the inner resolver and wraps the result; the keeper stays.
  std::shared_ptr<HostResolver> reset() override;

 private:
  struct Family;
  Task<Result<std::vector<IpAddr>>> lookup(const Family& family, std::string host);

  std::shared_ptr<HostResolver> inner_;
  AddressKeeper& keeper_;
  Clock& clock_;
};

}  // namespace quorvel::mesh
