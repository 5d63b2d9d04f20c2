#include "mesh/host_names.hpp"

namespace quorvel::mesh {

Keeping::Keeping(std::shared_ptr<p2p::ResolverHandle> wrapped, AddressKeeper& keeper)
    : wrapped_(std::move(wrapped)), keeper_(keeper) {}

namespace {
// The tasks take their own reference to the wrapped handle when they are
// made, so a lookup runs on when the Keeping that made it is replaced by a
// reset, and a task dropped unstarted asks nothing.
Task<Result<std::vector<IpAddr>>> kept_lookup(std::shared_ptr<p2p::ResolverHandle> handle, IpFamily family,
                                              std::string host, AddressKeeper& keeper) {
  auto held = handle;
  auto question = keeping_lookup(*held, family, std::move(host), keeper);
  co_return co_await std::move(question);
}

Task<Result<std::vector<std::string>>> txt_lookup(std::shared_ptr<p2p::ResolverHandle> handle, std::string host) {
  auto held = handle;
  auto question = held->lookup_txt(std::move(host), Keeping::txt_limit);
  co_return co_await std::move(question);
}
}  // namespace

Task<Result<std::vector<IpAddr>>> Keeping::lookup_ipv4(std::string host) {
  return kept_lookup(wrapped_, IpFamily::v4, std::move(host), keeper_);
}

Task<Result<std::vector<IpAddr>>> Keeping::lookup_ipv6(std::string host) {
  return kept_lookup(wrapped_, IpFamily::v6, std::move(host), keeper_);
}

Task<Result<std::vector<std::string>>> Keeping::lookup_txt(std::string host) {
  return txt_lookup(wrapped_, std::move(host));
}

void Keeping::clear_cache() { wrapped_->clear_cache(); }

std::shared_ptr<p2p::Resolver> Keeping::reset() {
  wrapped_->reset();
  return std::make_shared<Keeping>(wrapped_, keeper_);
}

std::shared_ptr<p2p::ResolverHandle> keeping_resolver(p2p::ResolverSettings settings, AddressKeeper& keeper,
                                                      Clock& clock) {
  auto inner = p2p::ResolverHandle::build(std::move(settings), clock);
  auto keeping = std::make_shared<Keeping>(std::move(inner), keeper);
  return p2p::ResolverHandle::around(std::move(keeping), clock);
}

}  // namespace quorvel::mesh
