#include "mesh/host_lookup.hpp"

#include "base/timeout.hpp"

namespace quorvel::mesh {

struct Keeping::Family {
  std::vector<IpAddr> (AddressKeeper::*kept)(const std::string&) const;
  void (AddressKeeper::*keep)(const std::string&, std::vector<IpAddr>);
  Task<Result<std::vector<IpAddr>>> (HostResolver::*ask)(std::string);
};


Keeping::Keeping(std::shared_ptr<HostResolver> inner, AddressKeeper& keeper, Clock& clock)
    : inner_(std::move(inner)), keeper_(keeper), clock_(clock) {}

Task<Result<std::vector<IpAddr>>> Keeping::lookup_ipv4(std::string host) {
  static const Family ipv4{&AddressKeeper::kept_ipv4, &AddressKeeper::keep_ipv4_addrs, &HostResolver::lookup_ipv4};
  co_return co_await lookup(ipv4, std::move(host));
}

Task<Result<std::vector<IpAddr>>> Keeping::lookup_ipv6(std::string host) {
  static const Family ipv6{&AddressKeeper::kept_ipv6, &AddressKeeper::keep_ipv6_addrs, &HostResolver::lookup_ipv6};
  co_return co_await lookup(ipv6, std::move(host));
}

Task<Result<std::vector<IpAddr>>> Keeping::lookup(const Family& family, std::string host) {
  const std::string key = host_key(host);
  // A local reference: g++ 12 with UBSan misreads `this` in this frame once
  // it resumes after the question.
  AddressKeeper& keeper = keeper_;
  // The keeper's lock is held for this copy only, never across the question.
  const std::vector<IpAddr> kept = (keeper.*family.kept)(key);
  const Duration limit = kept.empty() ? Duration(unkept_limit) : Duration(kept_limit);
  Result<std::vector<IpAddr>> answer;
  for (;;) {
    // Named, not a temporary of the co_await expression (g++ 12 destroys
    // those twice).
    auto question = ((*inner_).*family.ask)(key);
    answer = co_await with_timeout(clock_, limit, std::move(question));
    // A reset of the inner resolver cut the question short: ask again, with
    // a fresh limit.
    if (!answer && answer.error().kind() == ErrorKind::interrupted) continue;
    break;
  }
  if (answer && !answer->empty()) {
    (keeper.*family.keep)(key, *answer);
    co_return answer;
  }
  if (!kept.empty()) co_return kept;
  co_return answer;
}

Task<Result<std::vector<std::string>>> Keeping::lookup_txt(std::string host) {
  auto question = inner_->lookup_txt(std::move(host));
  co_return co_await with_timeout(clock_, txt_limit, std::move(question));
}

void Keeping::clear_cache() { inner_->clear_cache(); }

std::shared_ptr<HostResolver> Keeping::reset() {
  return std::make_shared<Keeping>(inner_->reset(), keeper_, clock_);
}

}  // namespace quorvel::mesh
