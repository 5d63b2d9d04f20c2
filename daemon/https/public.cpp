/*
 * Finds out under which IPv4 address the internet sees this machine and adds it to the addresses
 * the device reports. Building a report and looking the address up are separate: a report may
 * spawn a lookup, and takes whatever address an earlier lookup left in the shared, mutex-guarded
 * result. A lookup walks the relays' trace pages until one gives an address that passes the
 * routability check. The same check decides whether a report needs any help at all.
 */
#include "daemon/https/public.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "mesh/web_client/web_client.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::daemon::https {
namespace {

const Logger& public_log() {
  static const Logger l = log_for("quorveld::https::public");
  return l;
}

// A network as its first address and prefix length. The base must have no bits set beyond the
// prefix, or nothing would match it, and the length must be 1 to 32, since a shift by 32 bits is
// undefined.
struct Block {
  std::uint32_t base;
  unsigned length;
};

// Puts the first octet in the highest byte, so that a prefix mask keeps the leading octets.
constexpr std::uint32_t dotted(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<Block, 13> not_routable{{
    {dotted(0, 0, 0, 0), 8},
    {dotted(10, 0, 0, 0), 8},
    {dotted(100, 64, 0, 0), 10},
    {dotted(127, 0, 0, 0), 8},
    {dotted(169, 254, 0, 0), 16},
    {dotted(172, 16, 0, 0), 12},
    {dotted(192, 0, 0, 0), 24},
    {dotted(192, 0, 2, 0), 24},
    {dotted(192, 168, 0, 0), 16},
    {dotted(198, 18, 0, 0), 15},
    {dotted(198, 51, 100, 0), 24},
    {dotted(203, 0, 113, 0), 24},
    {dotted(224, 0, 0, 0), 3},  // multicast, reserved and broadcast
}};

// One GET of a trace page. The limit is handed to the name resolution and to the request
// separately; ask_trace_page puts the same limit around both together.
Task<Result<mesh::WebAnswer>> fetch_trace(std::string web_address, TraceWeb web) {
  // A relay address's parts are a web address's: host, port (443 for https) and path.
  auto target = p2p::relay::parse_relay_address(web_address);
  if (!target) co_return fail(std::move(target).error());
  auto tls = web.roots ? mesh::tls_context_with_roots(*web.roots) : mesh::system_tls_context();
  if (!tls) co_return fail(std::move(tls).error().context("starting the web client"));
  std::shared_ptr<p2p::ResolverHandle> resolver = web.resolver ? web.resolver : p2p::ResolverHandle::build();
  auto resolving = p2p::resolve_host(*resolver, target->host, target->port, web.limit);
  auto found = co_await std::move(resolving);
  if (!found) co_return fail(std::move(found).error());
  // IPv4 first: the relay is to see the machine's IPv4 address.
  const proto::SocketAddr at{found->front().ip(), target->port};
  mesh::WebRequest request;
  request.host = target->host;
  request.path = target->path;
  request.most_body = most_trace_bytes;
  request.limit = web.limit;
  auto asking = mesh::https_request(std::move(*tls), at, std::move(request));
  co_return co_await std::move(asking);
}

}  // namespace

bool is_globally_routable(const proto::Ipv4Addr& address) {
  const auto& o = address.octets;
  const std::uint32_t value = dotted(o[0], o[1], o[2], o[3]);
  for (const Block& block : not_routable) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.length);
    if ((value & mask) == block.base) return false;
  }
  return true;
}

// The first line that begins with "ip=" settles the outcome, good or bad.
std::optional<proto::Ipv4Addr> parse_trace_answer(std::string_view answer) {
  std::size_t at = 0;
  while (at <= answer.size()) {
    // The last line may lack a newline: the end is then the text's size, and the step past it ends
    // the loop.
    const std::size_t end = std::min(answer.find('\n', at), answer.size());
    const std::string_view line = answer.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("ip=")) continue;
    const std::string_view text = trim(line.substr(3));
    // 15 characters is the longest dotted form, four groups of three digits and three dots.
    if (text.size() > 15) return std::nullopt;
    const auto ip = proto::IpAddr::parse(text);
    if (!ip || !ip->is_v4()) return std::nullopt;
    const proto::Ipv4Addr address{ip->v4_octets()};
    if (!is_globally_routable(address)) return std::nullopt;
    return address;
  }
  return std::nullopt;
}

std::vector<std::string> trace_addresses(const std::vector<std::string>& relay_urls) {
  // Parsed once. The result refers to the characters of trace_path, which live as long as the
  // program.
  static const auto trace = boost::urls::parse_relative_ref(trace_path);
  std::vector<std::string> out;
  for (const auto& text : relay_urls) {
    auto base = boost::urls::parse_uri(text);
    if (!base || base->scheme() != "https") continue;
    boost::urls::url joined;
    if (!boost::urls::resolve(*base, *trace, joined)) continue;
    out.emplace_back(joined.buffer());
  }
  return out;
}

// A result of 0 switches add_public_address off, because no port could be reported with the
// address.
std::uint16_t ipv4_port(const p2p::Endpoint& endpoint) {
  const p2p::SocketAddr local = endpoint.local_addr();
  if (local.is_v4()) return local.port();
  const bool every_address = local.is_v6() && local.ip() == proto::IpAddr::v6({});
  return every_address ? local.port() : 0;
}

// The state keeps a pointer to the clock, so the clock must outlive it.
PublicAddress new_public_address(const std::vector<std::string>& relay_urls, std::uint16_t port,
                                 std::shared_ptr<TaskGroup> tasks, Clock& clock) {
  PublicAddress state;
  state.web_addresses = trace_addresses(relay_urls);
  state.port = port;
  state.clock = &clock;
  state.tasks = std::move(tasks);
  return state;
}

// Reads the port once, here; the endpoint is not kept.
PublicAddress new_public_address(const std::vector<std::string>& relay_urls, const p2p::Endpoint& endpoint,
                                 std::shared_ptr<TaskGroup> tasks, Clock& clock) {
  return new_public_address(relay_urls, ipv4_port(endpoint), std::move(tasks), clock);
}

void add_public_address(PublicAddress& state, proto::DeviceAddrs& details) {
  if (state.web_addresses.empty() || state.port == 0) return;
  // One routable IPv4 address among the direct ones is enough: no lookup starts and nothing is
  // added.
  for (const auto& text : details.direct) {
    const auto parsed = proto::SocketAddr::parse(text);
    if (parsed && parsed->ip.is_v4() && is_globally_routable(proto::Ipv4Addr{parsed->ip.v4_octets()})) return;
  }
  const SteadyTime now = state.clock->steady_now();
  // The list is compared as it was before any address was added. The same list 29 minutes later
  // starts no lookup, after 31 minutes it does, and a changed list does at once.
  const bool asked_lately = state.last_lookup && state.last_lookup->direct == details.direct &&
                            now - state.last_lookup->at <= public_lookup_gap;
  if (!asked_lately) {
    // Noted at the start of the lookup and not at its end, so that reports made while it runs do
    // not start another for the same list.
    state.last_lookup = LastLookup{details.direct, now};
    if (state.tasks)
      state.tasks->spawn(find_public_address(state.web_addresses, state.result, state.web), "public address");
  }
  std::optional<proto::Ipv4Addr> found;
  {
    // Held just for the copy. While a new lookup runs, this is still the outcome of the one
    // before.
    std::lock_guard lock(state.result->mutex);
    found = state.result->address;
  }
  if (found) {
    const proto::SocketAddr with_port{found->ip(), state.port};
    details.direct.insert(details.direct.begin(), with_port.to_string());
  }
}

Task<Result<proto::Ipv4Addr>> ask_trace_page(std::string web_address, TraceWeb web) {
  // Copied out first, because web is moved into the fetch on the next line.
  const Duration limit = web.limit;
  auto fetching = fetch_trace(std::move(web_address), std::move(web));
  auto answer = co_await mesh::within_web_limit(limit, std::move(fetching));
  if (!answer) {
    if (answer.error().detail<mesh::BodyTooLong>()) co_return fail("the answer is too long");
    co_return fail(std::move(answer).error());
  }
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(answer->body.data()),
                                                       answer->body.size()));
  auto found = parse_trace_answer(text);
  if (!found) co_return fail("there is no public address in the answer");
  co_return *found;
}

// Takes its arguments by value and shares the result, since it runs as a task after the call that
// spawned it has returned.
Task<void> find_public_address(std::vector<std::string> web_addresses, std::shared_ptr<PublicResult> result,
                               TraceWeb web) {
  std::optional<proto::Ipv4Addr> found;
  for (const auto& address : web_addresses) {
    auto asking = ask_trace_page(address, web);
    auto told = co_await std::move(asking);
    if (told) {
      found = *told;
      break;
    }
    public_log().debug("{} does not tell the public address: {}", address, told.error().text());
  }
  // Locked after the last co_await, so the mutex is never held while the coroutine is suspended.
  // When no page told an address, this clears the earlier one.
  std::lock_guard lock(result->mutex);
  result->address = found;
}

}  // namespace quorvel::daemon::https
