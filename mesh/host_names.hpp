#pragma once
// `Keeping`, the resolver every endpoint of the system is given: a thin layer
// over a resolver handle (around the system's resolver) whose IPv4 and IPv6
// lookups keep the addresses that host names last resolved to and answer
// with them when a lookup fails or finds nothing (host_lookup.hpp). It holds
// no state of its own besides the handle: its reset resets that handle in
// place and gives a new Keeping over the same handle, so the layer outlives
// every reset of the endpoint's resolver and only the resolver inside the
// wrapped handle is replaced.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "mesh/address_keeper.hpp"
#include "mesh/host_lookup.hpp"
#include "p2p/resolver.hpp"

namespace quorvel::mesh {

class Keeping final : public p2p::Resolver {
 public:
  static constexpr auto txt_limit = std::chrono::seconds(5);

  explicit Keeping(std::shared_ptr<p2p::ResolverHandle> wrapped, AddressKeeper& keeper = address_keeper());

  std::string_view debug_name() const override { return "Keeping"; }
  Task<Result<std::vector<IpAddr>>> lookup_ipv4(std::string host) override;
  Task<Result<std::vector<IpAddr>>> lookup_ipv6(std::string host) override;
  // The name as given, a limit of 5 s, nothing kept.
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host) override;
  void clear_cache() override;
  std::shared_ptr<p2p::Resolver> reset() override;

  const std::shared_ptr<p2p::ResolverHandle>& wrapped() const { return wrapped_; }

 private:
  std::shared_ptr<p2p::ResolverHandle> wrapped_;
  AddressKeeper& keeper_;
};

// The handle an endpoint is given: its current resolver is a Keeping over a
// handle around the system's resolver with these settings.
std::shared_ptr<p2p::ResolverHandle> keeping_resolver(p2p::ResolverSettings settings = {},
                                                      AddressKeeper& keeper = address_keeper(),
                                                      Clock& clock = real_clock());

}  // namespace quorvel::mesh
