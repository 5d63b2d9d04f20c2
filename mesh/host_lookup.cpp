#include "mesh/host_lookup.hpp"

namespace quorvel::mesh {

Task<Result<std::vector<IpAddr>>> keeping_lookup(p2p::ResolverHandle& handle, IpFamily family, std::string host,
                                                 AddressKeeper& keeper_ref) {
  const std::string key = host_key(host);
  const bool v4 = family == IpFamily::v4;
  // Local references: g++ 12 with UBSan misreads references of this frame
  // once it resumes after the question.
  AddressKeeper& keeper = keeper_ref;
  p2p::ResolverHandle& asked = handle;
  // The keeper's lock is held for this copy only, never across the question.
  const std::vector<IpAddr> kept = v4 ? keeper.kept_ipv4(key) : keeper.kept_ipv6(key);
  const Duration limit = kept.empty() ? Duration(unkept_limit) : Duration(kept_limit);
  // The question is made before it is awaited: g++ 12 destroys the
  // temporaries of a full expression with co_await twice.
  auto question = v4 ? asked.lookup_ipv4(key, limit) : asked.lookup_ipv6(key, limit);
  Result<std::vector<IpAddr>> answer = co_await std::move(question);
  if (answer && !answer->empty()) {
    if (v4) {
      keeper.keep_ipv4_addrs(key, *answer);
    } else {
      keeper.keep_ipv6_addrs(key, *answer);
    }
    co_return answer;
  }
  if (!kept.empty()) co_return kept;
  co_return answer;
}

}  // namespace quorvel::mesh
