/*
 * Turns relay host names into addresses, pass after pass without end, and picks from a list of
 * relays the few addresses that stay outside the tunnel. In a pass each host has its own task and
 * its own slot, so lookups may finish in any order; after the join the slots are merged, sorted
 * and published. The slots live longer than a pass, which is how a host whose lookup fails keeps
 * its earlier addresses. Unusable addresses are dropped only when the keep-outside list is built,
 * not from the published one.
 */
#include "network/relay_addresses.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/task_group.hpp"
#include "mesh/control/topic.hpp"

namespace quorvel::network {

namespace {

using proto::IpAddr;

// Sorting comes first because std::unique removes only neighbouring duplicates. The fixed order
// also lets set_if_changed see a reshuffled answer as the same list.
void sort_unique(std::vector<IpAddr>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The slots of one task, shared with the lookups of a pass: a lookup that a
// stopped task leaves behind writes into them harmlessly.
struct Slots {
  std::mutex mutex;
  // One entry per host, at the host's index. An empty entry means that no address is known so far.
  std::vector<std::vector<IpAddr>> found;
};

// Takes everything by value: the coroutine's frame then keeps the resolver and the slots alive for
// as long as the lookup runs.
Task<void> resolve_into(std::string host, std::shared_ptr<p2p::ResolverHandle> resolver, std::shared_ptr<Slots> slots,
                        std::size_t index) {
  auto resolving = resolve_relay_host(std::move(host), *resolver);
  auto resolved = co_await std::move(resolving);
  // A failure leaves the slot as it was. A success replaces it, also when the answer is empty, and
  // the host then counts as missing.
  if (!resolved) co_return;
  // Locked only after the wait, so the mutex is never held while the coroutine is suspended.
  std::lock_guard lock(slots->mutex);
  slots->found[index] = std::move(*resolved);
}

}  // namespace

bool usable_address(const IpAddr& ip) {
  if (ip.is_v4()) {
    const auto o = ip.v4_octets();
    if (ip == IpAddr{}) return false;
    if (o[0] == 127) return false;
    // The mask keeps the top four bits, so 224 to 239 match: 239 & 0xf0 is 224, while 240 & 0xf0
    // is 240 and passes.
    if ((o[0] & 0xf0) == 224) return false;
    return true;
  }
  const auto& o = ip.v6_octets();
  if (ip == IpAddr::v6({})) return false;
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (ip == IpAddr::v6(loopback)) return false;
  return o[0] != 0xff;
}

Task<Result<std::vector<IpAddr>>> resolve_relay_host(std::string host, p2p::ResolverHandle& resolver) {
  // A view into `host`, which lives in the coroutine's frame and so stays valid across the waits.
  // "[::1]" becomes "::1", which parses as a literal and needs no lookup.
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  if (auto literal = IpAddr::parse(bare)) co_return std::vector<IpAddr>{*literal};
  const std::string name(bare);
  // The families are asked one after the other, each with its own time limit, so a silent resolver
  // can cost a host both limits in turn.
  auto asking_v4 = resolver.lookup_ipv4(name, relay_lookup_limit);
  auto v4 = co_await std::move(asking_v4);
  auto asking_v6 = resolver.lookup_ipv6(name, relay_lookup_limit);
  auto v6 = co_await std::move(asking_v6);
  // One family's failure is dropped without a word while the other answered; the error text names
  // both reasons.
  if (!v4 && !v6) {
    co_return fail(Error(fmt::format("resolving {}: IPv4: {}; IPv6: {}", name, v4.error().text(), v6.error().text())));
  }
  std::vector<IpAddr> out;
  if (v4) out.insert(out.end(), v4->begin(), v4->end());
  if (v6) out.insert(out.end(), v6->begin(), v6->end());
  co_return out;
}

Task<void> keep_relay_addresses(std::vector<std::string> hosts, Watch<RelayAddresses> published,
                                std::shared_ptr<p2p::ResolverHandle> resolver) {
  // Must happen before the slots are sized, as tasks and slots share their index. An empty host
  // left in would count as missing for good and keep the retries short.
  std::erase_if(hosts, [](const std::string& h) { return h.empty(); });
  Clock& clock = real_clock();
  const SteadyTime started = clock.steady_now();
  auto slots = std::make_shared<Slots>();
  slots->found.resize(hosts.size());
  for (;;) {
    {
      auto pass = co_await mesh::task_group_here();
      for (std::size_t i = 0; i < hosts.size(); ++i)
        pass->spawn(resolve_into(hosts[i], resolver, slots, i), "relay host");
      // Waits for the whole pass, so the merge below sees what each lookup of it found.
      co_await pass->join();
    }
    std::vector<IpAddr> all;
    bool some_missing = false;
    {
      std::lock_guard lock(slots->mutex);
      for (const auto& found : slots->found) {
        // With no hosts at all nothing is missing, so an empty list is published at once and
        // readers no longer see the addresses as unknown.
        some_missing = some_missing || found.empty();
        all.insert(all.end(), found.begin(), found.end());
      }
    }
    sort_unique(all);
    const bool first_minute = clock.steady_now() - started < relay_first_minute;
    // With one host missing 20 s after the start, nothing is published and the next pass follows
    // in 5 s; at 70 s the partial list goes out and the pause is 15 s. Once each host has an
    // address, the pause is 10 minutes.
    if (!(some_missing && first_minute)) published.set_if_changed(RelayAddresses(std::move(all)));
    const Duration pause = !some_missing ? Duration(relay_refresh) : first_minute ? Duration(relay_retry_early)
                                                                                   : Duration(relay_retry_late);
    co_await clock.sleep(pause);
  }
}

std::vector<IpAddr> find_keep_outside_addresses(const std::vector<IpAddr>& relays,
                                                const std::optional<proto::EndpointId>& exit_machine,
                                                const p2p::Endpoint& endpoint) {
  // Relays go first so that the cap cuts the exit machine's addresses before theirs: 60 usable
  // relay addresses leave room for 4 of the machine's.
  std::vector<IpAddr> candidates = relays;
  if (exit_machine) {
    for (const auto& addr : endpoint.known_addresses(*exit_machine)) candidates.push_back(addr.ip());
  }
  std::vector<IpAddr> out;
  std::unordered_set<IpAddr> seen;
  for (const auto& ip : candidates) {
    if (out.size() == max_keep_outside) break;
    // Skipped entries do not count towards the cap.
    if (!usable_address(ip) || !seen.insert(ip).second) continue;
    out.push_back(ip);
  }
  // Sorted only after the cap, since sorting earlier would undo the relays' precedence.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvel::network
