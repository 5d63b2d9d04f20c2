#pragma once
// Host-name lookups that keep relay addresses. The endpoint reaches relays by
// host name; these lookups ask a resolver handle, remember the last non-empty
// IPv4 and IPv6 answers per host in the process's address keeper, and answer
// from there when a lookup fails, runs out of time or comes back empty. A
// host with kept addresses waits at most 1.5 s for the handle, one without at
// most 5 s. `Keeping` (host_names.hpp) is the resolver built on them.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/address_keeper.hpp"
#include "p2p/resolver.hpp"

namespace quorvel::mesh {

using HostResolver = p2p::Resolver;

inline constexpr auto kept_limit = std::chrono::milliseconds(1500);
inline constexpr auto unkept_limit = std::chrono::seconds(5);

enum class IpFamily { v4, v6 };

// The host is asked under its host key (host_key()); the handle asks again,
// with a fresh limit, when it is reset meanwhile.
Task<Result<std::vector<IpAddr>>> keeping_lookup(p2p::ResolverHandle& handle, IpFamily family, std::string host,
                                                 AddressKeeper& keeper);

}  // namespace quorvel::mesh
