/*
 * Decides where the answer to a DNS question comes from, fetches it, and watches whether the
 * network's DNS servers still work. classify_question picks the source; answer_now replies from
 * what is already at hand, and answer_question does the waiting for servers or other machines.
 * Results of general servers feed the health fields of the shared NameServerState, and
 * run_name_server reads those to decide which names the system sends here and when to try the
 * servers again. The state is guarded by several mutexes; no function here takes one while holding
 * another, or keeps one across a co_await. Wake-ups go through the state's changed signal.
 */
#include "network/names.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include <algorithm>
#include <random>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::network {

namespace dns = proto::dns;

namespace {

const Logger log = log_for("quorvel_network::names");

// Gives each hash table a key of its own, so the bucket a name falls into cannot be worked out
// from the name alone.
std::array<std::uint8_t, 16> random_key() {
  std::array<std::uint8_t, 16> key{};
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure, and later calls pass.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key.data(), key.size());
  return key;
}

// The size test comes first because it keeps the index of the dot in range. "a.quorvel" matches
// "quorvel", while "xquorvel" and "quorvel" itself do not.
bool ends_with_dot(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

bool in_network_v4(const proto::Ipv4Addr& range, const proto::IpAddr& a) {
  if (!a.is_v4()) return false;
  const auto o = a.v4_octets();
  const auto& r = range.octets;
  return o[0] == r[0] && o[1] == r[1] && (o[2] & 0xF0) == (r[2] & 0xF0);
}

proto::IpAddr move_into(const proto::Ipv4Addr& range, const proto::Ipv4Addr& here, const proto::IpAddr& a) {
  if (!in_network_v4(range, a)) return a;
  auto o = a.v4_octets();
  o[0] = here.octets[0];
  o[1] = here.octets[1];
  o[2] = static_cast<std::uint8_t>((here.octets[2] & 0xF0) | (o[2] & 0x0F));
  return proto::IpAddr::v4(o);
}

std::string network_domain(const proto::Map& map) { return map.label + ".quorvel"; }

// The name under the network's current domain when it lies under a former
// one that still counts.
std::string translate_old_domain(const proto::Map& map, const std::string& name, std::uint64_t now_ms) {
  // A former label stops counting at the very millisecond of until_ms. While "blue" counts and
  // "green" is current, "nas.blue.quorvel" keeps its first 4 characters, "nas.", and becomes
  // "nas.green.quorvel".
  for (const auto& old : map.old) {
    if (old.until_ms <= now_ms) continue;
    const std::string former = old.label + ".quorvel";
    if (name == former) return network_domain(map);
    if (ends_with_dot(name, former)) return name.substr(0, name.size() - former.size()) + network_domain(map);
  }
  return name;
}

// The service joins under the computer's name with "-network", beside the
// person's app under the computer's name alone: programs here that ask for
// the computer by that name mean this computer, when the network has no
// machine of that name that they could mean instead.
bool names_this_computer(const proto::Peer& me, std::string_view machine) {
  // With the name "desk-network" this device answers to "desk". The size test keeps a device
  // called just "-network" from matching an empty machine name.
  constexpr std::string_view suffix = "-network";
  const std::string_view own = me.name;
  return own.ends_with(suffix) && own.size() > suffix.size() && own.substr(0, own.size() - suffix.size()) == machine;
}

// Looks at this device first, then at the peers in map order, and the first match wins. nullopt
// means that no machine has the name; a machine that is found has at least its IPv6 address, so
// the list is not empty.
std::optional<ip::AddressResult> machine_addresses(const proto::Map& map, const std::optional<proto::Ipv4Addr>& here,
                                                   std::string_view machine) {
  const proto::Peer* found = map.me.name == machine ? &map.me : nullptr;
  for (const auto& p : map.peers) {
    if (found) break;
    if (p.name == machine) found = &p;
  }
  if (!found) return std::nullopt;
  std::vector<proto::IpAddr> out;
  // The IPv4 address is given only when the local range is known, and then moved into it; until
  // then a machine is reached by IPv6 alone.
  if (here && found->v4) out.push_back(move_into(map.ranges.v4, *here, found->v4->ip()));
  out.push_back(proto::private_ipv6(map.ranges, found->id));
  return ip::AddressResult(std::move(out));
}

// The pointer leads into the map, so it holds only while the caller keeps names_mutex;
// lookup_dns_name copies the id out before it returns.
const proto::Peer* machine_named(const proto::Map& map, std::string_view name) {
  if (map.me.name == name) return &map.me;
  for (const auto& p : map.peers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Tries the network's domain, then machines, then records, then this computer's plain name, so a
// record cannot replace a machine of the same name. nullopt means that the name is not settled
// here and the caller goes on to other sources. Callers hold names_mutex.
std::optional<ip::AddressResult> lookup_network_name(const proto::Map& map, const std::optional<proto::Ipv4Addr>& here,
                                                     const std::vector<dns::Record>& records, const std::string& asked,
                                                     std::uint64_t now_ms) {
  const std::string name = translate_old_domain(map, asked, now_ms);
  const std::string domain = network_domain(map);
  // The domain itself exists but has no address, which is a different answer from a name that does
  // not exist.
  if (name == domain) return ip::AddressResult(ip::NoData{});
  std::optional<std::string_view> machine;
  if (ends_with_dot(name, domain)) {
    const std::string_view label = std::string_view(name).substr(0, name.size() - domain.size() - 1);
    // Just one label in front of the domain can be a machine. "a.nas" before the domain holds a
    // dot and is left to the records.
    if (label.find('.') == std::string_view::npos) machine = label;
  }
  if (machine) {
    if (auto found = machine_addresses(map, here, *machine)) return found;
  }
  std::vector<proto::IpAddr> out;
  for (const auto& r : records) {
    if (r.name != name) continue;
    if (const auto* a = std::get_if<dns::target::Address>(&r.to)) {
      // Address records of one name add up, so a name with three of them gets three addresses.
      out.push_back(here ? move_into(map.ranges.v4, *here, a->ip) : a->ip);
    } else if (const auto* m = std::get_if<dns::target::Machine>(&r.to)) {
      return machine_addresses(map, here, m->name);
    } else {
      // The remaining kind, a host behind a machine, is left to lookup_dns_name.
      return std::nullopt;
    }
  }
  if (!out.empty()) return ip::AddressResult(std::move(out));
  // Comes last, so that a record with this name also wins over the computer's plain name.
  if (machine && names_this_computer(map.me, *machine)) return machine_addresses(map, here, map.me.name);
  return std::nullopt;
}

// Skips records whose machine is not in the map, so a later record of the same name, through
// another machine, can take over.
std::optional<source::Behind> lookup_dns_name(const proto::Map& map, const std::vector<dns::Record>& records,
                                              const std::string& asked, std::uint64_t now_ms) {
  const std::string name = translate_old_domain(map, asked, now_ms);
  for (const auto& r : records) {
    if (r.name != name) continue;
    const auto* b = std::get_if<dns::target::Behind>(&r.to);
    if (!b) continue;
    const proto::Peer* machine = machine_named(map, b->machine);
    if (!machine) continue;
    return source::Behind{machine->id, b->host};
  }
  return std::nullopt;
}

// The longest matching domain's servers, else the general ones (the exit's
// server when the settings name none).
std::optional<source::Upstream> servers_for(const NameServerState& state, const std::string& name) {
  // Callers hold names_mutex. The second field of the result marks the general servers: the canary
  // rule and the health reports apply to those and not to the servers of a single domain.
  const dns::DnsSettings& s = state.settings;
  const dns::DomainServers* best = nullptr;
  for (const auto& d : s.domains) {
    if (!dns::name_under(name, d.domain)) continue;
    // For "x.lab.corp.example" the entry "lab.corp.example" beats "corp.example". Two matching
    // domains of equal length are the same domain, and then the later entry wins.
    if (!best || d.domain.size() >= best->domain.size()) best = &d;
  }
  if (best) return source::Upstream{best->servers, false};
  if (!s.servers.empty()) return source::Upstream{s.servers, true};
  if (state.exit_server) return source::Upstream{{*state.exit_server}, true};
  return std::nullopt;
}

// Callers hold names_mutex. Without a map or a local range there is nothing to translate, and
// upstream questions go out with no move.
std::optional<RangeMove> range_move(const NameServerState& state) {
  if (!state.network_map || !state.local_range) return std::nullopt;
  return RangeMove{state.network_map->ranges.v4, *state.local_range};
}

// There is no separator between id and host, so keys stay distinct only while ids all have the
// same length.
std::string behind_key(const proto::EndpointId& machine, std::string_view host) {
  std::string key(machine.begin(), machine.end());
  key.append(host);
  return key;
}

// The behind cache's entry while it is young enough.
std::optional<BehindEntry> lookup_behind_cache(NameServerState& state, const source::Behind& b) {
  // Two kinds of empty meet here: no entry means that the machine must be asked, while an entry
  // without addresses is a remembered failure with its own lifetime. Old entries are not erased
  // here; ask_behind overwrites them.
  std::lock_guard lock(state.behind_mutex);
  auto it = state.behind.find(behind_key(b.machine, b.host));
  if (it == state.behind.end()) return std::nullopt;
  const auto life = it->second.addresses ? behind_good_life : behind_failed_life;
  if (real_clock().steady_now() - it->second.stored >= life) return std::nullopt;
  return it->second;
}

// Returns nullopt when the lookup failed and an empty list when the machine answered with no
// addresses; behind_answer turns these into different codes.
Task<std::optional<std::vector<proto::IpAddr>>> ask_behind(std::shared_ptr<NameServerState> state, source::Behind b) {
  BehindAsker asker;
  {
    // The asker is copied so that the mutex is free again before the wait.
    std::lock_guard lock(state->behind_mutex);
    asker = state->asker;
  }
  // This outcome is not stored, so the first question after an asker is set goes out at once
  // instead of meeting a remembered failure.
  if (!asker) co_return std::nullopt;
  auto asking = asker(b.machine, b.host);
  auto found = co_await with_timeout(behind_ask_limit, std::move(asking));
  std::optional<std::vector<proto::IpAddr>> outcome;
  if (found) {
    // Timeouts and other failures both leave outcome empty and are stored below; a timeout is just
    // not logged.
    outcome = std::move(*found);
  } else if (found.error().kind() != ErrorKind::timed_out) {
    log.info("a machine did not look up {}: {}", b.host, found.error().text());
  }
  std::lock_guard lock(state->behind_mutex);
  // Emptying the whole table keeps it within most_behind_entries without any record of age order;
  // the price is that some hosts are asked again.
  if (state->behind.size() >= most_behind_entries) state->behind.clear();
  state->behind[behind_key(b.machine, b.host)] = BehindEntry{outcome, real_clock().steady_now()};
  co_return outcome;
}

// A failed lookup becomes a server failure, which says nothing about the name, while an empty list
// says firmly that there is no such name.
ip::DnsMessage behind_answer(const ip::DnsQuestion& q, const std::optional<std::vector<proto::IpAddr>>& found) {
  if (!found) return ip::answer_with_code(q, ip::rcode_server_failure);
  if (found->empty()) return ip::answer_with_code(q, ip::rcode_no_such_name);
  return ip::answer_with_addresses(q, *found);
}

// Hands out a copy of the stored answer fitted to this question: its id replaced and its TTLs
// lowered by the time spent in the cache.
std::optional<ip::DnsMessage> cached(NameServerState& state, const ip::DnsQuestion& q) {
  const auto key_bytes = ip::question_key(q);
  const std::string key(key_bytes.begin(), key_bytes.end());
  std::lock_guard lock(state.cache_mutex);
  auto it = state.cache.find(key);
  if (it == state.cache.end()) return std::nullopt;
  const auto age = real_clock().steady_now() - it->second.stored;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // Age counts in whole seconds: an entry with a life of 30 is still served after 29.9 seconds and
  // dropped at 30.
  if (seconds >= it->second.life) {
    state.cache.erase(it);
    return std::nullopt;
  }
  ip::DnsMessage out = it->second.answer;
  // The first two bytes are the message id. The program matches replies by it, and the stored one
  // belongs to an earlier question.
  out[0] = q.message[0];
  out[1] = q.message[1];
  const auto lowered_by = static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, UINT32_MAX));
  // TTLs are four bytes, highest first. One of 300 leaves as 258 when the answer was stored 42
  // seconds ago, so programs do not keep it longer than its server allowed.
  for (auto at : it->second.ttl_offsets) {
    std::uint32_t ttl = (std::uint32_t{out[at]} << 24) | (std::uint32_t{out[at + 1]} << 16) |
                        (std::uint32_t{out[at + 2]} << 8) | out[at + 3];
    ttl = ttl > lowered_by ? ttl - lowered_by : 0;
    out[at] = static_cast<std::uint8_t>(ttl >> 24);
    out[at + 1] = static_cast<std::uint8_t>(ttl >> 16);
    out[at + 2] = static_cast<std::uint8_t>(ttl >> 8);
    out[at + 3] = static_cast<std::uint8_t>(ttl);
  }
  return out;
}

dns::DnsSettings empty_settings() { return {}; }

// The fields are listed by hand. A new field of DnsSettings must be added here, or a change in it
// alone leaves apply_dns_settings returning early with the old cache in place.
bool same_settings(const dns::DnsSettings& a, const dns::DnsSettings& b) {
  return a.encrypted == b.encrypted && a.only_listed == b.only_listed && a.servers == b.servers &&
         a.domains == b.domains && a.search == b.search && a.records == b.records && a.lists == b.lists &&
         a.allowed == b.allowed && a.domain == b.domain && a.old_domains == b.old_domains;
}

}  // namespace

// The length is passed along, so keys may contain zero bytes, as question keys and machine ids
// can. The assertion ties the output and the key to the sizes that libsodium expects.
std::size_t KeyedHash::operator()(const std::string& bytes) const noexcept {
  std::uint64_t out = 0;
  static_assert(crypto_shorthash_BYTES == sizeof out && crypto_shorthash_KEYBYTES == 16);
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size(), key.data());
  return static_cast<std::size_t>(out);
}

// Each table draws its own key. Starting since at the current time gives the servers their grace
// period from the start, not from the clock's zero.
NameServerState::NameServerState(std::shared_ptr<Upstreams> up)
    : upstreams(std::move(up)),
      cache(16, KeyedHash{random_key()}),
      since(real_clock().steady_now()),
      behind(16, KeyedHash{random_key()}) {}

std::shared_ptr<NameServerState> new_name_server_state(std::shared_ptr<Upstreams> upstreams) {
  return std::make_shared<NameServerState>(std::move(upstreams));
}

// Wakes run_name_server because the settings are checked against the map: without one,
// apply_dns_settings uses none of them. The signal comes after the lock is released, so the woken
// task need not wait for it.
void set_names_network_map(NameServerState& state, std::optional<proto::Map> map) {
  {
    std::unique_lock lock(state.names_mutex);
    state.network_map = std::move(map);
  }
  state.changed.notify_all();
}

// Lookups read the range afresh under names_mutex, and the choice of settings does not depend on
// it, so nobody is woken.
void set_local_range(NameServerState& state, std::optional<proto::Ipv4Addr> range) {
  std::unique_lock lock(state.names_mutex);
  state.local_range = range;
}

void set_exit_name_server(NameServerState& state, std::optional<UpstreamServer> server) {
  bool exit_in_use = false;
  {
    std::unique_lock lock(state.names_mutex);
    // An unchanged server leaves early; otherwise repeating the same value would empty the cache
    // and wake the loop each time.
    if (state.exit_server == server) return;
    state.exit_server = std::move(server);
    // The exit's server stands in only while the settings name no general servers, so only then do
    // the health notes concern it.
    exit_in_use = state.settings.servers.empty();
  }
  if (exit_in_use) {
    // What the former exit's server answered says nothing of this one.
    std::lock_guard lock(state.health_mutex);
    state.answered_question.reset();
    state.refused_question = false;
  }
  clear_answer_cache(state);
  forget_upstream_state(*state.upstreams);
  state.changed.notify_all();
}

// A lookup already under way keeps its own copy of the former asker.
void set_behind_asker(NameServerState& state, BehindAsker asker) {
  std::lock_guard lock(state.behind_mutex);
  state.asker = std::move(asker);
}

namespace {
// The caller must hold names_mutex already; taking it again on the same thread is undefined. The
// result is a copy, so it stays usable after the lock is released.
dns::DnsSettings settings_in_use_locked(const NameServerState& state) {
  dns::DnsSettings s = state.settings;
  if (s.servers.empty() && state.exit_server) s.servers.push_back(*state.exit_server);
  return s;
}
}  // namespace

dns::DnsSettings settings_in_use(const NameServerState& state) {
  std::shared_lock lock(state.names_mutex);
  return settings_in_use_locked(state);
}

// The order of the checks is the policy: the first source that knows the name decides. Names of
// the network are settled before servers and block lists are looked at, so a block list cannot
// hide a machine or a record.
QuestionSource classify_question(const NameServerState& state, const std::string& name) {
  if (name == product_word) return source::Own{ip::NoData{}};
  std::shared_lock lock(state.names_mutex);
  const dns::DnsSettings& s = state.settings;
  if (state.network_map) {
    const auto now = real_clock().now_ms();
    if (auto own = lookup_network_name(*state.network_map, state.local_range, s.records, name, now)) {
      return source::Own{std::move(*own)};
    }
    if (auto behind = lookup_dns_name(*state.network_map, s.records, name, now)) return std::move(*behind);
  }
  // Whatever the map did not know under the product's own domain ends here and is not sent to a
  // server.
  if (ends_with_dot(name, product_word)) return source::Own{ip::NoSuchName{}};
  auto servers = servers_for(state, name);
  if (!servers) {
    // With no server to ask, a name below one of the records, such as "x.db.lan" below "db.lan",
    // is said not to exist; other names give NoServer, which answer_now refuses.
    const bool under_record = std::any_of(s.records.begin(), s.records.end(),
                                          [&](const dns::Record& r) { return dns::name_under(name, r.name); });
    if (under_record) return source::Own{ip::NoSuchName{}};
    return source::NoServer{};
  }
  // Applies to the general servers only: a domain entry that covers this name still sends it to
  // that domain's servers.
  if (servers->general && name == canary_name) return source::Own{ip::NoSuchName{}};
  const bool allowed =
      std::any_of(s.allowed.begin(), s.allowed.end(), [&](const std::string& a) { return dns::name_under(name, a); });
  // The allowed names are tested first, so they win over any block list.
  if (!allowed && is_blocked(*state.block_lists, name)) return source::Own{ip::NoSuchName{}};
  return std::move(*servers);
}

void cache_answer(NameServerState& state, const ip::DnsQuestion& q, const ip::DnsMessage& answer) {
  // Byte 3 is read next, so at least four bytes are needed; the upper bound limits what a single
  // entry can occupy.
  if (answer.size() < 4 || answer.size() > 4096) return;
  const auto code = answer[3] & 0x0F;
  // The low four bits of byte 3 are the response code. Refusals and failures are not kept, so the
  // next question goes to the servers again.
  if (code != ip::rcode_ok && code != ip::rcode_no_such_name) return;
  auto ttls = ip::find_answer_ttls(answer);
  // A TTL of zero means that the answer must not be reused, and without TTLs there is no lifetime
  // to go by.
  if (!ttls || ttls->smallest == 0) return;
  const auto key_bytes = ip::question_key(q);
  std::string key(key_bytes.begin(), key_bytes.end());
  const auto now = real_clock().steady_now();
  std::lock_guard lock(state.cache_mutex);
  // Expired entries go first; if that frees nothing, the whole table goes, so an insertion cannot
  // push it past most_cache_entries.
  if (state.cache.size() >= most_cache_entries) {
    std::erase_if(state.cache, [&](const auto& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.stored).count() >= e.second.life;
    });
    if (state.cache.size() >= most_cache_entries) state.cache.clear();
  }
  // The answer lives as long as its shortest record: TTLs of 300 and 60 give 60 seconds, or
  // most_cache_life if that is less.
  state.cache[std::move(key)] = CachedAnswer{answer, std::move(ttls->offsets), now,
                                             std::min(ttls->smallest, most_cache_life)};
}

void clear_answer_cache(NameServerState& state) {
  std::lock_guard lock(state.cache_mutex);
  state.cache.clear();
}

// Never waits. The result is a finished answer, monostate for a message that gets no reply, or
// Wait, which tells the caller to go on with answer_question.
NowOutcome answer_now(NameServerState& state, std::span<const std::uint8_t> message) {
  auto parsed = ip::parse_dns_question(message);
  if (auto* refused = std::get_if<ip::DnsRefused>(&parsed)) return std::move(refused->answer);
  auto* q = std::get_if<ip::DnsQuestion>(&parsed);
  if (!q) return std::monostate{};
  auto where = classify_question(state, q->name);
  if (auto* own = std::get_if<source::Own>(&where)) return ip::answer_with_addresses(*q, own->result);
  if (std::holds_alternative<source::NoServer>(where)) return ip::answer_with_code(*q, ip::rcode_refused);
  if (std::holds_alternative<source::Upstream>(where)) {
    if (auto hit = cached(state, *q)) return std::move(*hit);
    return Wait{};
  }
  const auto& b = std::get<source::Behind>(where);
  if (auto entry = lookup_behind_cache(state, b)) return behind_answer(*q, entry->addresses);
  return Wait{};
}

Task<std::optional<ip::DnsMessage>> answer_question(std::shared_ptr<NameServerState> state, ip::DnsMessage message) {
  // Tries the quick way again: the answer may have reached a cache since the caller was told to
  // wait.
  auto now = answer_now(*state, message);
  if (std::holds_alternative<std::monostate>(now)) co_return std::nullopt;
  if (auto* answer = std::get_if<ip::DnsMessage>(&now)) co_return std::move(*answer);
  auto parsed = ip::parse_dns_question(message);
  auto* q = std::get_if<ip::DnsQuestion>(&parsed);
  if (!q) co_return std::nullopt;
  // Classified anew because Wait carries no source. The map or the settings may change between the
  // two calls, so a source that no longer needs waiting can turn up; it ends in the server failure
  // at the bottom.
  auto where = classify_question(*state, q->name);
  if (auto* up = std::get_if<source::Upstream>(&where)) {
    std::optional<RangeMove> move;
    {
      std::shared_lock lock(state->names_mutex);
      move = range_move(*state);
    }
    auto asking = ask_upstreams(state->upstreams, up->servers, message, move);
    auto answer = co_await std::move(asking);
    // Servers of a single domain say nothing about the general ones, so their results stay out of
    // the health count.
    if (up->general) {
      report_upstream_result(*state, message, answer);
    }
    if (!answer) co_return ip::answer_with_code(*q, ip::rcode_server_failure);
    cache_answer(*state, *q, *answer);
    co_return std::move(*answer);
  }
  if (auto* b = std::get_if<source::Behind>(&where)) {
    auto asking = ask_behind(state, *b);
    auto found = co_await std::move(asking);
    co_return behind_answer(*q, found);
  }
  co_return ip::answer_with_code(*q, ip::rcode_server_failure);
}

// Finds public addresses for a host and returns them with port 0. Block lists play no part here,
// and private, local and special addresses are dropped, so a name that leads only to those fails.
Task<Result<std::vector<proto::SocketAddr>>> resolve_host(std::shared_ptr<NameServerState> state, std::string host) {
  auto normal = dns::normalize_dns_name(host);
  if (!normal) co_return fail(std::move(normal).error());
  const std::string name = *normal;
  std::vector<proto::IpAddr> found;
  std::optional<source::Behind> behind;
  std::optional<ip::AddressResult> own;
  std::optional<source::Upstream> servers;
  std::optional<RangeMove> move;
  {
    // Everything is read under one lock, so that map, settings and range belong together; the
    // waiting below works on these copies.
    std::shared_lock lock(state->names_mutex);
    const dns::DnsSettings s = settings_in_use_locked(*state);
    if (state->network_map) {
      const auto now = real_clock().now_ms();
      own = lookup_network_name(*state->network_map, state->local_range, s.records, name, now);
      behind = lookup_dns_name(*state->network_map, s.records, name, now);
    }
    servers = servers_for(*state, name);
    move = range_move(*state);
  }
  bool have = false;
  // Here a host behind a machine goes before the addresses of the map.
  if (behind) {
    std::optional<std::vector<proto::IpAddr>> list;
    if (auto entry = lookup_behind_cache(*state, *behind)) {
      list = entry->addresses;
    } else {
      auto asking = ask_behind(state, *behind);
      list = co_await std::move(asking);
    }
    if (!list) co_return fail(fmt::format("the machine did not look up {}", behind->host));
    if (list->empty())
      co_return fail(fmt::format("{} leads to nothing that you may use behind that machine", behind->host));
    found = std::move(*list);
    have = true;
  } else if (own) {
    // An own result may also be NoData, which leaves have false and leads to the checks below.
    if (auto* list = std::get_if<std::vector<proto::IpAddr>>(&*own)) {
      found = *list;
      have = true;
    }
  }
  if (!have) {
    if (name == product_word || ends_with_dot(name, product_word))
      co_return fail(fmt::format("{} does not exist", name));
    if (!servers) co_return fail(fmt::format("no server answers {}", name));
    std::optional<Error> failed;
    // IPv4 and IPv6 are asked for separately. A failure of one is kept in failed and reported only
    // if the other brought no address either.
    for (const std::uint16_t type : {ip::dns_type_a, ip::dns_type_aaaa}) {
      auto asking = ask_upstreams(state->upstreams, servers->servers, ip::build_question(name, type), move);
      auto answer = co_await std::move(asking);
      if (!answer) {
        failed = std::move(answer).error();
        continue;
      }
      for (const auto& a : ip::answer_addresses(*answer)) found.push_back(a);
    }
    if (found.empty() && failed) co_return fail(std::move(*failed));
  }
  std::vector<proto::SocketAddr> out;
  for (const auto& raw : found) {
    // The checks look at the unmapped form, and that is also the form handed out.
    const proto::IpAddr a = dns::unmapped(raw);
    const auto o = a.octets();
    bool usable = false;
    if (a.is_v4()) {
      const bool private_range = o[0] == 10 || (o[0] == 100 && (o[1] & 0xC0) == 64) ||
                                 (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168);
      // Leaves out 0.x, loopback, link-local, and everything from 224 up, which is multicast,
      // reserved and broadcast.
      const bool special = o[0] == 0 || o[0] == 127 || (o[0] == 169 && o[1] == 254) || o[0] >= 224;
      usable = !private_range && !special;
    } else {
      const bool unique_local = (o[0] & 0xFE) == 0xFC;
      const bool link_local = o[0] == 0xFE && (o[1] & 0xC0) == 0x80;
      // Fifteen zero bytes cover both :: and ::1, whatever the last byte is; a first byte of 0xFF
      // is multicast.
      const bool special = std::all_of(o.begin(), o.end() - 1, [](std::uint8_t b) { return b == 0; }) || o[0] == 0xFF;
      usable = !unique_local && !link_local && !special;
    }
    if (usable) out.push_back(proto::SocketAddr{a, 0});
  }
  if (out.empty()) co_return fail("its web server was not found");
  co_return out;
}

// Returns whether the settings in use changed. Without a map, or when a check rejects what was
// given, use stays empty and so replaces the former settings too. Dropped names cost only
// themselves: the rest is used, with a warning.
bool apply_dns_settings(NameServerState& state, dns::DnsSettings given) {
  dns::DnsSettings use;
  std::optional<std::string> text;
  {
    std::shared_lock lock(state.names_mutex);
    if (state.network_map) {
      auto valid = dns::validate_dns_settings(std::move(given));
      if (!valid) {
        text = fmt::format("The network’s DNS settings are not used: {}.", valid.error().text());
      } else if (auto fits =
                     dns::scope_dns_settings(std::move(*valid), state.network_map->ranges, state.network_map->label);
                 !fits) {
        text = fmt::format("The network’s DNS settings are not used: {}.", fits.error().text());
      } else {
        use = std::move(fits->settings);
        if (!fits->dropped.empty())
          text = fmt::format("Some of the network’s DNS names are not used: {}.", fmt::join(fits->dropped, "; "));
      }
    }
  }
  // Done before storing and comparing, so that the general servers count as absent in everything
  // that follows.
  if (use.only_listed) use.servers.clear();
  {
    std::lock_guard lock(state.warning_mutex);
    // The loop calls this on each round, so a warning is logged only when its text differs from
    // the last. Clearing it when all is well lets the same warning be logged again later.
    if (text && text != state.last_warning) log.warn("{}", *text);
    state.last_warning = text;
  }
  dns::DnsSettings old;
  {
    std::unique_lock lock(state.names_mutex);
    // The new settings go in before the cache is emptied; the other way round, a question between
    // the two steps could refill it by the old settings.
    old = std::exchange(state.settings, use);
  }
  if (same_settings(old, use)) return false;
  log.info("the DNS settings changed");
  clear_answer_cache(state);
  // Only other servers make the health start over. With answering false, run_name_server tries the
  // new ones before it relies on them; a changed record or block list leaves the verdict alone.
  if (old.servers != use.servers) {
    {
      std::lock_guard lock(state.health_mutex);
      state.since = real_clock().steady_now();
      state.failures = 0;
      state.answering = false;
      state.reported = false;
      state.answer_held_names = false;
      state.answered_question.reset();
      state.refused_question = false;
    }
    forget_upstream_state(*state.upstreams);
  }
  return true;
}

void set_servers_answer(NameServerState& state, bool answering) {
  bool woke = false;
  {
    // The failure count starts over on every verdict, even an unchanged one, so that
    // report_upstream_result can complain again later.
    std::lock_guard lock(state.health_mutex);
    state.since = real_clock().steady_now();
    state.failures = 0;
    state.reported = false;
    if (state.answering != answering) {
      state.answering = answering;
      woke = true;
    }
  }
  // Without this return, each failed try would wake the loop that made it, and the pause between
  // tries would be cut short.
  if (!woke) return;
  if (answering) {
    log.info("the network's DNS servers answer");
  } else {
    log.info("the network's DNS servers do not answer");
  }
  state.changed.notify_all();
}

// Turns the results of ordinary questions into hints for run_name_server. It does not change
// answering itself; it wakes the loop, whose question for the root then decides.
void report_upstream_result(NameServerState& state, const ip::DnsMessage& question,
                            const Result<ip::DnsMessage>& answer) {
  if (answer && !refused_or_failed(*answer)) {
    bool back = false;
    {
      std::lock_guard lock(state.health_mutex);
      // Kept for try_servers, which asks it again to see whether the servers still answer the
      // names they hold.
      state.answered_question = question;
      state.since = real_clock().steady_now();
      state.failures = 0;
      state.reported = false;
      back = !state.answering && !state.answer_held_names;
      state.answer_held_names = true;
    }
    // Servers without the internet answer the names they hold as well as
    // those with it: only the root's question tells them apart, so silent
    // servers that answer again are tried at once.
    if (back) state.changed.notify_all();
    return;
  }
  bool woke = false;
  {
    std::lock_guard lock(state.health_mutex);
    // Set only when a server replied with a refusal or failure; silence does not count as one.
    if (answer) state.refused_question = true;
    if (state.failures != UINT32_MAX) ++state.failures;
    // One lost reply is not enough: failures 1 and 6 seconds after a good answer raise the
    // complaint at the second. The reported flag then keeps further failures from waking the loop
    // again.
    if (state.answering && state.failures >= 2 && !state.reported &&
        real_clock().steady_now() - state.since > std::chrono::seconds(5)) {
      state.reported = true;
      woke = true;
    }
  }
  if (woke) state.changed.notify_all();
}

namespace {

// The names the computer should send here, by the state of the servers.
SystemNameSettings system_names_for(const NameServerState& state, const dns::DnsSettings& s, bool answering) {
  SystemNameSettings out;
  bool exit_server = false;
  {
    std::shared_lock lock(state.names_mutex);
    exit_server = state.exit_server.has_value();
  }
  // While the servers are silent, all names still come here if there is an exit server or the
  // settings demand encrypted DNS. Otherwise only the listed names do, and the computer uses its
  // own servers for the rest.
  if (answering) {
    out.all_names = !s.servers.empty();
  } else {
    out.all_names = !s.servers.empty() && (exit_server || s.encrypted);
  }
  if (!out.all_names) {
    std::vector<std::string> names;
    for (const auto& d : s.domains) names.push_back(d.domain);
    for (const auto& r : s.records) {
      if (!dns::under_quorvel(r.name)) names.push_back(r.name);
    }
    // Sorting is needed for unique, and it also makes the same names in another order compare
    // equal, so the system settings are not rewritten.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    out.names = std::move(names);
  }
  for (const auto& d : s.search) {
    // A search domain is passed on only when the names completed with it will come here.
    const bool served = dns::under_quorvel(d) || std::any_of(s.domains.begin(), s.domains.end(), [&](const auto& x) {
                          return dns::name_under(d, x.domain);
                        });
    if (out.all_names || served) out.search_domains.push_back(d);
  }
  return out;
}

// What one try of the servers found.
struct ServersTried {
  // They answered the NS records of the root: they reach the internet.
  bool root = false;
  // They answer the names they hold.
  bool held_names = false;
};

// One try of the servers: the NS records of the root. A server without the
// internet refuses, fails or never answers that question while it answers
// its own names; it answers those when it answers well again the last
// question of the programs here that it answered well, or, before it
// answered any well, when it answers the root's question at all and
// refused or failed none of the programs' questions either.
Task<ServersTried> try_servers(std::shared_ptr<NameServerState> state, std::vector<UpstreamServer> servers) {
  std::optional<RangeMove> move;
  {
    std::shared_lock lock(state->names_mutex);
    move = range_move(*state);
  }
  ServersTried out;
  // The empty name is the root of the DNS.
  auto asking = ask_upstreams(state->upstreams, servers, ip::build_question("", ip::dns_type_ns), move);
  auto root = co_await std::move(asking);
  out.root = root && root->size() >= 4 && ((*root)[3] & 0x0F) == ip::rcode_ok;
  out.held_names = out.root;
  if (out.root) co_return out;
  std::optional<ip::DnsMessage> answered;
  bool refused = false;
  {
    std::lock_guard lock(state->health_mutex);
    answered = state->answered_question;
    refused = state->refused_question;
  }
  if (!answered) {
    out.held_names = root && !refused;
    co_return out;
  }
  // Repeats the message as the program sent it, from a copy taken under the lock.
  auto asking_again = ask_upstreams(state->upstreams, std::move(servers), std::move(*answered), move);
  auto again = co_await std::move(asking_again);
  out.held_names = again && !refused_or_failed(*again);
  co_return out;
}

// The held names are stored first, because set_servers_answer may wake the loop, which should find
// both values up to date. The lock must be gone by then, since that function takes it itself.
void record_try(NameServerState& state, const ServersTried& tried) {
  {
    std::lock_guard lock(state.health_mutex);
    state.answer_held_names = tried.held_names;
  }
  set_servers_answer(state, tried.root);
}

}  // namespace

// Each round applies the settings, publishes what follows from them, then waits for the first of
// several events. It ends when the settings or the switch lose their source.
Task<void> run_name_server(NameServerArgs args) {
  auto& state = args.state;
  Watch<BlockListSettings> lists{BlockListSettings{}};
  auto* io = co_await this_io_context();
  TaskGroup tasks(*io);
  tasks.spawn(keep_block_lists(args.state_dir, lists.reader(), state), "block lists");
  Duration pause = std::chrono::seconds(2);
  std::uint64_t seen = state->changed.epoch();
  for (;;) {
    // Read before the state is looked at: a change during the round then makes the wait below
    // return at once instead of being missed.
    seen = state->changed.epoch();
    dns::DnsSettings given = args.settings.get();
    // Switching off goes the same way as empty settings, so the cache and the health notes are
    // cleaned up by the same code.
    if (!args.names_switch.get()) given = empty_settings();
    if (apply_dns_settings(*state, std::move(given))) pause = std::chrono::seconds(2);
    const dns::DnsSettings s = settings_in_use(*state);
    bool answering = false;
    bool reported = false;
    {
      std::lock_guard lock(state->health_mutex);
      answering = state->answering;
      reported = state->reported;
    }
    if (answering) pause = std::chrono::seconds(2);
    lists.set_if_changed(BlockListSettings{s.lists, answering});
    args.system_names.set_if_changed(system_names_for(*state, s, answering));

    // Waits for a change; meanwhile tries the servers while they are not
    // known to answer.
    enum class Woken { settings, switched, changed, tried, gone };
    // A complaint starts tries even while answering is still true; that way the names keep coming
    // here until a try has confirmed the failure.
    const bool trying = (!answering || reported) && !s.servers.empty();
    std::optional<Woken> woken;
    // One slot for each of the four waits, so a send does not find the channel full.
    Channel<Woken> first(4);
    {
      TaskGroup waits(*io);
      // These lambdas capture nothing and take parameters, because a coroutine keeps its
      // parameters, while captures would vanish with the temporary lambda.
      waits.spawn(
          [](Watch<dns::DnsSettings>::Reader r, Channel<Woken> out) -> Task<void> {
            const bool changed = co_await r.changed();
            (void)out.try_send(changed ? Woken::settings : Woken::gone);
          }(args.settings, first),
          "settings change");
      waits.spawn(
          [](Watch<bool>::Reader r, Channel<Woken> out) -> Task<void> {
            const bool changed = co_await r.changed();
            (void)out.try_send(changed ? Woken::switched : Woken::gone);
          }(args.names_switch, first),
          "switch change");
      waits.spawn(
          [](std::shared_ptr<NameServerState> st, std::uint64_t seen, Channel<Woken> out) -> Task<void> {
            co_await st->changed.wait(seen);
            (void)out.try_send(Woken::changed);
          }(state, seen, first),
          "state change");
      if (trying) {
        waits.spawn(
            [](std::shared_ptr<NameServerState> st, std::vector<UpstreamServer> servers, Duration pause,
               Channel<Woken> out) -> Task<void> {
              // The verdict is recorded before the sleep, so a change takes effect at once through
              // the state's signal; the sleep only spaces out the next try.
              record_try(*st, co_await try_servers(st, std::move(servers)));
              co_await real_clock().sleep(pause);
              (void)out.try_send(Woken::tried);
            }(state, s.servers, pause, first),
            "server try");
      }
      auto got = co_await first.recv();
      if (got) woken = *got;
      // The waits that lost are stopped and finished before the next round starts its own, so two
      // tries do not overlap.
      waits.close();
      co_await waits.join();
    }
    if (!woken || *woken == Woken::gone) co_return;
    // Grows 2, 4, 8, 16, then 30 seconds, and only after a full try and sleep; changed settings or
    // answering servers set it back to 2.
    if (*woken == Woken::tried) pause = std::min<Duration>(pause * 2, std::chrono::seconds(30));
  }
}

}  // namespace quorvel::network

namespace quorvel::network {

// Gathers the state for display, taking one lock after another, so the parts may stem from
// slightly different moments.
NamesView names_view(NameServerState& state) {
  NamesView view;
  {
    std::shared_lock lock(state.block_lists->mutex);
    for (const auto& e : state.block_lists->entries) {
      // Entries are added up per list, so a name found in two lists counts twice.
      view.blocked += e.exact.size() + e.under.size();
      if (e.problem) view.problems.push_back(*e.problem);
    }
  }
  const dns::DnsSettings s = settings_in_use(state);
  bool answering = false;
  bool held_names = false;
  {
    std::lock_guard lock(state.health_mutex);
    answering = state.answering;
    held_names = state.answer_held_names;
  }
  // Servers that answer the names they hold are not silent, though only
  // those names go to them; under encrypted DNS alone every name does, and
  // the internet's fail while they do not answer the root's question.
  if (!answering && !s.servers.empty() && (s.encrypted || !held_names)) {
    // Goes to the front, ahead of the block lists' problems; the settings warning comes last.
    view.problems.insert(view.problems.begin(),
                         s.encrypted
                             ? "The network’s DNS servers do not answer. This network only allows encrypted DNS, "
                               "so names on the internet do not work until they do."
                             : "The network’s DNS servers do not answer. This computer uses its own until they do.");
  }
  {
    std::lock_guard lock(state.warning_mutex);
    if (state.last_warning) view.problems.push_back(*state.last_warning);
  }
  // The exit's server is part of the settings in use, so it alone makes this true.
  view.has_settings = !(s == dns::DnsSettings{});
  view.network_servers = !s.servers.empty() && (answering || s.encrypted);
  return view;
}

}  // namespace quorvel::network
