#include "mesh/keep_relays.hpp"

#include <algorithm>

#include "base/timeout.hpp"
#include "p2p/relays.hpp"

namespace quorvel::mesh {

StableCount::Step StableCount::pass(std::vector<proto::IpAddr> addresses, bool flag) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  const std::uint32_t old = count_;
  if (addresses != previous_ || old >= limit || (flag && old < turn_at)) {
    count_ = 0;
  } else {
    count_ = old + 1;
  }
  previous_ = std::move(addresses);
  if (count_ == turn_at) return Step::reached;
  if (old >= turn_at && count_ == 0) return Step::fell_back;
  return Step::none;
}

namespace {
Task<void> slept(Clock& clock, Duration period) { co_await clock.sleep(period); }

Task<void> until_closed(Watch<bool> closing) {
  auto reader = closing.reader();
  co_await reader.wait_for([](bool closed) { return closed; });
}
}  // namespace

Task<bool> sleep_unless_closed(Clock& clock, Duration period, Watch<bool> closing) {
  if (closing.get()) co_return false;
  auto sleep = slept(clock, period);
  auto closed = until_closed(closing);
  auto race = detail::race_first(std::move(sleep), std::move(closed));
  co_return co_await std::move(race);
}

void reinsert_relays(p2p::Endpoint& endpoint) {
  for (auto relay : endpoint.relays()) {
    endpoint.remove_relay(relay.url);
    endpoint.insert_relay(std::move(relay));
  }
}

Task<void> keep_relays(std::weak_ptr<p2p::Endpoint> weak, Watch<bool> closing, Clock& clock_ref) {
  Clock& clock = clock_ref;
  StableCount count;
  for (;;) {
    const bool slept = co_await sleep_unless_closed(clock, relay_check_period, closing);
    if (!slept) co_return;
    auto endpoint = weak.lock();
    if (!endpoint || endpoint->is_closed()) co_return;
    const auto own = endpoint->own_addresses();
    const auto report = endpoint->net_report().get();
    const bool udp = report && report->udp();
    const auto step = count.pass(p2p::portmapped_ipv4_addrs(own.direct), udp);
    // Fresh copies at the second unchanged check, the entries as they are
    // when the count falls back: the same values in this endpoint.
    if (step != StableCount::Step::none) reinsert_relays(*endpoint);
  }
}

}  // namespace quorvel::mesh
