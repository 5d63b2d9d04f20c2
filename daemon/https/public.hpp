#pragma once
// The machine's public IPv4 address, learnt from the network's HTTPS relays.
// Before the control session reports the device's direct addresses it hands
// them to add_public_address: when none of them is a globally routable IPv4
// address, a lookup asks each relay's trace page ("/cdn-cgi/trace" on the
// relay's host) in turn for the address it sees this machine coming from,
// and once a lookup found one, that address with the port of the endpoint's
// IPv4 socket goes first in every report. The session never waits for a
// lookup: one runs as a task of its own, and its result counts from the
// next report on. One lookup starts per change of the address list, and
// otherwise at most one every 30 minutes.
//
// The trace page is asked with a GET over HTTPS, the relay's certificate
// checked against the system's trust store, the user-agent "quorvel", 10 s
// for the whole request and at most 16384 bytes of answer. Its first line
// "ip=<address>" tells the address; what fails is logged at debug level and
// the next relay is asked.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "base/task_group.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/resolver.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"

namespace quorvel::daemon::https {

inline constexpr std::string_view trace_path = "/cdn-cgi/trace";
inline constexpr auto public_lookup_gap = std::chrono::minutes(30);
inline constexpr auto trace_limit = std::chrono::seconds(10);
inline constexpr std::size_t most_trace_bytes = 16384;

// Outside every network that is not on the internet (private, shared,
// loopback, link-local, documentation, benchmarking, multicast and above).
bool is_globally_routable(const proto::Ipv4Addr& address);

// The address of the answer's first line that begins "ip=", when it is a
// globally routable IPv4 address in dotted-decimal form (white space around
// it cut); nothing otherwise. Later lines are not looked at.
std::optional<proto::Ipv4Addr> parse_trace_answer(std::string_view answer);

// The outcome of the lookup that ended last; shared by the session and the
// lookups.
struct PublicResult {
  std::mutex mutex;
  std::optional<proto::Ipv4Addr> address;
};

// How lookups reach the relays.
struct TraceWeb {
  // PEM certificates to trust instead of the system's store (for tests).
  std::optional<std::string> roots;
  // Relay host names; none: the system's resolution.
  std::shared_ptr<p2p::ResolverHandle> resolver;
  Duration limit = trace_limit;
};

struct LastLookup {
  std::vector<std::string> direct;
  SteadyTime at{};
};

// One per control session loop.
struct PublicAddress {
  std::vector<std::string> web_addresses;
  std::uint16_t port = 0;
  std::shared_ptr<PublicResult> result = std::make_shared<PublicResult>();
  std::optional<LastLookup> last_lookup;
  TraceWeb web;
  Clock* clock = &real_clock();
  // Where lookups run; they end with it.
  std::shared_ptr<TaskGroup> tasks;
};

// The trace pages of the relays whose URL's scheme is "https": the URL
// joined with "/cdn-cgi/trace" (its path, query and fragment, and with it
// an access key after "#", replaced). Others are left out.
std::vector<std::string> trace_addresses(const std::vector<std::string>& relay_urls);

// The port of the endpoint's socket for IPv4 peers: an IPv4 socket's, or a
// socket's bound to every IPv6 address (the endpoint's are dual-stack); 0
// otherwise.
std::uint16_t ipv4_port(const p2p::Endpoint& endpoint);

PublicAddress new_public_address(const std::vector<std::string>& relay_urls, std::uint16_t port,
                                 std::shared_ptr<TaskGroup> tasks, Clock& clock = real_clock());
PublicAddress new_public_address(const std::vector<std::string>& relay_urls, const p2p::Endpoint& endpoint,
                                 std::shared_ptr<TaskGroup> tasks, Clock& clock = real_clock());

// May start a lookup, and puts the address found last, with the state's
// port, in front of the details' direct addresses.
void add_public_address(PublicAddress& state, proto::DeviceAddrs& details);

// Asks the web addresses in turn until one tells the address; stores the
// outcome (nothing when all failed) at the end.
Task<void> find_public_address(std::vector<std::string> web_addresses, std::shared_ptr<PublicResult> result,
                               TraceWeb web = {});

// One web address: the address it tells, or why not.
Task<Result<proto::Ipv4Addr>> ask_trace_page(std::string web_address, TraceWeb web);

}  // namespace quorvel::daemon::https
