/*
 * Lets admitted peers ask about hosts in the networks behind this machine and carries their TCP
 * conversations to them. A connection is admitted, its first stream is answered as a question, and
 * when that question was an accepted Connect, each later stream becomes a detached coroutine that
 * resolves the host again, connects and pumps bytes. Addresses pass through resolve_behind_host,
 * which checks them against the peer's rules both for the answer and for each stream. Copies of
 * Hosts share one set of semaphores and one Kept, whose mutex guards the cached answers, name
 * locks, look-up counts and record times. Trust changes are watched while connections and
 * conversations run, so a withdrawn rule ends what it had allowed.
 */
#include "daemon/run/behind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/socket_open.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/forward_streams.hpp"
#include "daemon/run/ports.hpp"
#include "mesh/forward_pump.hpp"
#include "mesh/host_text.hpp"
#include "mesh/question.hpp"
#include "p2p/resolver.hpp"
#include "proto/audit.hpp"
#include "proto/forward.hpp"
#include "proto/frame.hpp"
#include "proto/offer_checks.hpp"

namespace quorvel::daemon {
namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace ev = proto::audit_event;
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

// Covers the whole first exchange: waiting for the stream, reading the request, the look-up,
// sending the answer and, when there is no target, waiting for the peer to be done with the
// stream. It has to stay longer than behind_lookup_limit, or a slow name would end the connection
// instead of giving a refusal.
constexpr auto request_limit = std::chrono::seconds(35);
constexpr auto opening_limit = std::chrono::seconds(30);
// For one address, not for the host: three silent addresses take up to 30 seconds before the
// stream is refused.
constexpr auto connect_limit = std::chrono::seconds(10);
constexpr auto record_interval = std::chrono::seconds(60);
constexpr std::size_t request_frame_bytes = 4096;
constexpr std::uint64_t idle_code = 408;
constexpr std::string_view idle_reason = "idle";
constexpr std::uint8_t opening_tcp = 1;

const Logger& log() {
  static const Logger l = log_for("quorveld::behind");
  return l;
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

boost::asio::ip::address to_asio(const proto::IpAddr& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_octets());
  return boost::asio::ip::address_v6(ip.v6_octets());
}

proto::IpAddr from_asio(const boost::asio::ip::address& address) {
  if (address.is_v4()) return proto::IpAddr::v4(address.to_v4().to_bytes());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return proto::IpAddr::v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  return proto::IpAddr::v6(v6.to_bytes());
}

// Whether the peer's hosts-behind entry covers the address on some port:
// inside one of its subnets and one of its rules' ranges.
bool grant_allows_host(const Trust& trust, const proto::EndpointId& peer, const proto::IpAddr& address) {
  const auto grant = trust.behind_grant(peer);
  if (!grant) return false;
  const auto in = [&](const proto::Subnet& s) { return s.contains(address); };
  return std::any_of(grant->subnets.begin(), grant->subnets.end(), in) &&
         std::any_of(grant->rules.begin(), grant->rules.end(),
                     [&](const SubnetGrantRule& rule) { return rule.range.contains(address); });
}

// Stricter than may_ask_behind: a grant without subnets, or approved subnets alone, do not count.
// The accept loop uses it to decide whether a connection may go on carrying streams.
bool has_behind_entry(const Trust& trust, const proto::EndpointId& peer) {
  const auto grant = trust.behind_grant(peer);
  return grant && !grant->subnets.empty();
}

// Whom names behind this machine are told: a peer that a subnet rule lets
// reach behind it, or one of the network's admin devices while this machine
// has approved subnets.
bool may_ask_behind(const Trust& trust, const proto::EndpointId& peer) {
  return trust.behind_grant(peer) != nullptr || !trust.approved_subnets_for(peer).empty();
}

// An address of a host behind this machine that the peer may be given: never
// a special address, this machine or the private network; for a name, an
// address the peer's subnet rules cover, or, for an admin device, any
// address of an approved subnet; for a connection, only the address and
// port a subnet rule names.
bool may_use_behind_address(const Hosts& hosts, const proto::EndpointId& peer, const proto::IpAddr& address,
                            const BehindKind& kind) {
  // These two checks come before any rule is read, so a rule or subnet wide enough to cover such
  // an address still cannot hand it out.
  if (proto::single_address_problem(address)) return false;
  if (forward_destination_problem(hosts.forwarder, address)) return false;
  // Tests whether a port was given, not its value. A connection is decided here alone, so an admin
  // device that has only approved subnets may learn a name's addresses but not connect to them.
  if (kind) return subnet_rule_allows(*hosts.agent.trust, peer, address, *kind);
  if (grant_allows_host(*hosts.agent.trust, peer, address)) return true;
  const auto approved = hosts.agent.trust->approved_subnets_for(peer);
  return std::any_of(approved.begin(), approved.end(), [&](const proto::Subnet& s) { return s.contains(address); });
}

// Whether a running conversation is still allowed: a subnet rule covers it,
// or the peer uses this machine as its exit and the address is on the internet.
bool conversation_allowed(const Trust& trust, const proto::EndpointId& peer, const proto::IpAddr& address,
                          std::uint16_t port) {
  if (subnet_rule_allows(trust, peer, address, port)) return true;
  return trust.is_exit_user(peer) && !exit_destination_problem(address);
}

std::optional<std::vector<proto::IpAddr>> cached_behind_answer(const Hosts& hosts, const std::string& name) {
  std::lock_guard lock(hosts.kept->mutex);
  auto it = hosts.kept->answers.find(name);
  // An answer stored at 0 s is still served at 9 s and no longer at 10 s. The expired entry stays
  // in the map until a new answer replaces it or a full map is swept.
  if (it == hosts.kept->answers.end() || Clock::now() - it->second.stored >= behind_answer_age) return std::nullopt;
  return it->second.addresses;
}

// Expired answers are swept only when the map is full. If 1024 fresh ones remain, a new name is
// simply not kept and will be looked up again, while a name already present is still refreshed.
void store_behind_answer(const Hosts& hosts, const std::string& name, std::vector<proto::IpAddr> addresses) {
  std::lock_guard lock(hosts.kept->mutex);
  auto& answers = hosts.kept->answers;
  const auto now = Clock::now();
  if (answers.size() >= behind_kept_entries)
    std::erase_if(answers, [&](const auto& entry) { return now - entry.second.stored >= behind_answer_age; });
  if (answers.size() >= behind_kept_entries && !answers.contains(name)) return;
  answers[name] = Hosts::Answer{std::move(addresses), now};
}

// Gives the one-permit semaphore shared by the callers that look up this name. The caller must
// keep the returned pointer for as long as it waits or works, since that reference is what
// protects the entry from the sweep.
std::shared_ptr<Semaphore> name_lock(const Hosts& hosts, const std::string& name) {
  std::lock_guard lock(hosts.kept->mutex);
  auto& locks = hosts.kept->name_locks;
  // A use count of 1 means only the map holds the semaphore, so nobody waits on it or has its
  // permit. Copies are handed out only under this mutex, so the count cannot grow during the
  // sweep. Dropping an entry in use would let a second look-up of the same name start beside the
  // first. The map may exceed 1024 when all entries are in use.
  if (locks.size() >= behind_kept_entries)
    std::erase_if(locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  auto& entry = locks[name];
  if (!entry) entry = std::make_shared<Semaphore>(1);
  return entry;
}

// One of the peer's running look-ups; none when it has 4 already.
class LookupCount {
 public:
  static std::optional<LookupCount> take(const Hosts& hosts, const proto::EndpointId& peer) {
    std::lock_guard lock(hosts.kept->mutex);
    // A peer seen for the first time starts at 0. A refusal leaves no empty entry behind, as the
    // count is then already at the limit.
    auto& count = hosts.kept->running[peer];
    if (count >= behind_lookups_per_device) return std::nullopt;
    ++count;
    return LookupCount(hosts.kept, peer);
  }
  // Moving must leave the other object without kept_, so that its destructor returns early. take
  // builds its result while holding the mutex, and the moved-from temporary is destroyed before
  // the lock is released: a destructor that went on would lock the same mutex again, and would
  // also give the place back twice.
  LookupCount(LookupCount&& other) noexcept : kept_(std::move(other.kept_)), peer_(other.peer_) {}
  LookupCount& operator=(LookupCount&&) = delete;
  ~LookupCount() {
    if (!kept_) return;
    std::lock_guard lock(kept_->mutex);
    auto it = kept_->running.find(peer_);
    // The entry goes with the last look-up, so the map holds only devices that have one running.
    if (it != kept_->running.end() && --it->second == 0) kept_->running.erase(it);
  }

 private:
  LookupCount(std::shared_ptr<Hosts::Kept> kept, const proto::EndpointId& peer) : kept_(std::move(kept)), peer_(peer) {}
  std::shared_ptr<Hosts::Kept> kept_;
  proto::EndpointId peer_{};
};

// Run with the name's lock held, so that one look-up of a name runs at a time
// and the others take its answer.
Task<Result<std::vector<proto::IpAddr>>> look_up_behind_name(const Hosts& hosts, const proto::EndpointId& peer,
                                                             const std::string& name, std::shared_ptr<Semaphore> lock) {
  auto held = co_await lock->acquire();
  if (!held) co_return fail("this machine is stopping");
  // Looked at again under the name's lock: while this caller waited, the one before it may have
  // stored the answer. Without this, ten callers for one name would make ten look-ups in a row.
  if (auto cached = cached_behind_answer(hosts, name)) co_return std::move(*cached);
  // Counted before the wait for a machine-wide permit, so a device has at most 4 look-ups running
  // or queued there and cannot fill all 16 permits by itself. Callers still waiting for the name's
  // lock, or served from the cache, are not counted.
  auto count = LookupCount::take(hosts, peer);
  if (!count) co_return fail("this device looks up too many names at once; try again");
  auto permit = co_await hosts.lookups->acquire();
  if (!permit) co_return fail("this machine is stopping");
  auto found = co_await hosts.lookup(name);
  if (!found) co_return fail(fmt::format("this machine does not find {}: {}", name, found.error().text()));
  store_behind_answer(hosts, name, *found);
  co_return std::move(*found);
}

// A SubnetUse record for a conversation with a host behind this machine, at
// most one a minute of the same peer, host, port and outcome.
void record_behind_conversation(const Hosts& hosts, const proto::EndpointId& peer, const std::string& host,
                                const proto::SocketAddr& reached, proto::Outcome outcome) {
  const bool allowed = std::holds_alternative<proto::outcome::Ok>(outcome);
  {
    std::lock_guard lock(hosts.kept->mutex);
    auto& recorded = hosts.kept->recorded;
    const auto now = Clock::now();
    // The outcome is part of the key, so a refusal does not hide a later success to the same host
    // and port. The address reached is not, so two addresses of one name share a record.
    const Hosts::Recent key{peer, host, reached.port, allowed};
    auto it = recorded.find(key);
    // A skipped conversation does not move the time forward: of three alike at 0, 30 and 61
    // seconds, the first and the last are recorded.
    if (it != recorded.end() && now - it->second < record_interval) return;
    if (it == recorded.end() && recorded.size() >= behind_kept_entries) {
      std::erase_if(recorded, [&](const auto& entry) { return now - entry.second >= record_interval; });
      // With 1024 different keys all seen within the last minute, a new one goes unrecorded rather
      // than growing the map.
      if (recorded.size() >= behind_kept_entries) return;
    }
    recorded[key] = now;
  }
  // Appended after the mutex is released, so that writing the record does not hold up look-ups and
  // other conversations that need the same lock.
  append_audit_record(*hosts.agent.audit, peer, ev::SubnetUse{reached, false, std::move(outcome)});
}

// The address for a refusal record, where nothing was reached. A host given as a name has no
// single address then, so the all-zero IPv6 address fills the field.
proto::IpAddr recorded_address(const std::string& host) {
  if (auto literal = proto::IpAddr::parse(host)) return *literal;
  return proto::IpAddr::v6({});
}

// Answers the connection's first stream. A target comes back only for an accepted Connect; an
// empty result means the question was answered and nothing follows; an error means the exchange
// itself failed. A refused question is therefore a success here, with its text sent to the peer.
Task<Result<std::optional<Target>>> answer_behind_request(const Hosts& hosts, p2p::Connection& conn,
                                                          const proto::EndpointId& peer) {
  auto stream = co_await conn.accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto request = co_await proto::recv_frame_limited<proto::BehindRequest>(*stream->recv, request_frame_bytes);
  if (!request) co_return fail(request.error().to_error());

  proto::BehindAnswer answer = proto::behind_answer::Refused{};
  std::optional<Target> target;
  if (const auto* lookup = std::get_if<proto::behind_request::Lookup>(&*request)) {
    auto name = mesh::parse_host(lookup->name);
    if (!name) {
      answer = proto::behind_answer::Refused{name.error().text()};
    } else {
      auto resolved = co_await resolve_behind_host(hosts, peer, *name, std::nullopt);
      if (resolved) {
        answer = proto::behind_answer::Addresses{std::move(*resolved)};
      } else {
        answer = proto::behind_answer::Refused{resolved.error().text()};
      }
    }
  } else {
    const auto& connect = std::get<proto::behind_request::Connect>(*request);
    auto host = mesh::parse_host(connect.host);
    if (!host) {
      answer = proto::behind_answer::Refused{host.error().text()};
    } else if (connect.port == 0) {
      answer = proto::behind_answer::Refused{"port 0 is nobody's"};
    } else {
      // The addresses found are used only to decide the answer. The target keeps the host as
      // asked, and each later stream resolves it again.
      auto resolved = co_await resolve_behind_host(hosts, peer, *host, connect.port);
      if (resolved) {
        answer = proto::behind_answer::Accepted{};
        target = Target{*host, connect.port};
      } else {
        record_behind_conversation(hosts, peer, *host, proto::SocketAddr{recorded_address(*host), connect.port},
                                   proto::outcome::Refused{fmt::format("{}: no rule allows it", *host)});
        answer = proto::behind_answer::Refused{resolved.error().text()};
      }
    }
  }
  const auto encoded = proto::encode_body(answer);
  if (auto answered = co_await mesh::answer_question(*stream->send, encoded); !answered)
    co_return fail(std::move(answered).error());
  // Whatever else was answered, the answer arrives before the connection goes.
  if (!target) (void)co_await stream->send->stopped();
  co_return target;
}

// Tries the addresses one after another in the order given and returns the first socket that
// connects. A failed or timed-out attempt moves on to the next address, and the separate errors
// are not reported.
Task<Result<tcp::socket>> connect_first(const std::vector<proto::IpAddr>& addresses, std::uint16_t port) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& address : addresses) {
    auto attempt = [](boost::asio::any_io_executor ex, tcp::endpoint at) -> Task<Result<tcp::socket>> {
      tcp::socket socket(ex);
      if (auto error = co_await connect_socket(socket, at)) co_return fail(Error::from_errno(error.value()));
      co_return std::move(socket);
    };
    auto connected = co_await with_timeout(connect_limit, attempt(executor, tcp::endpoint(to_asio(address), port)));
    if (connected) co_return std::move(*connected);
  }
  co_return fail("no address of the host answers");
}

// The result goes out through clean because race_first tells its caller only which side ended
// first. The two byte counters are required by the pump and are not read afterwards.
Task<void> pump_bytes(p2p::QuicBiStream& stream, tcp::socket& socket, bool& clean) {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  clean = co_await mesh::pump_forward_bytes(*stream.recv, *stream.send, socket, received, sent);
}

// Ends once the rules no longer allow the conversation, or cannot change.
Task<void> until_disallowed(std::shared_ptr<Trust> trust, proto::EndpointId peer, proto::IpAddr address,
                            std::uint16_t port) {
  // The reader is taken before the first check, so that no change can fall between that check and
  // the start of the watch.
  auto changes = trust->generation().reader();
  for (;;) {
    if (!conversation_allowed(*trust, peer, address, port)) co_return;
    const bool open = co_await changes.changed();
    if (!open) co_return;
  }
}

Task<void> pump_while_allowed(const Hosts& hosts, proto::EndpointId peer, proto::IpAddr address, std::uint16_t port,
                              p2p::QuicBiStream& stream, tcp::socket& socket) {
  // Stays false when the rules end the conversation before the pump does, so only a pump that
  // finished and reported a clean end leaves the stream without a reset.
  bool clean = false;
  const bool pumped =
      co_await detail::race_first(pump_bytes(stream, socket, clean),
                                  until_disallowed(hosts.agent.trust, peer, address, port));
  if (!pumped || !clean) refuse_stream(stream, stream_refused_code);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Runs detached, so it takes everything by value: the connection's accept loop may have ended
// before it does. The two permits are not used in the body; being parameters, they are held until
// the coroutine ends, which is what counts this stream against the connection's 64 and the
// machine's 256.
Task<void> forward_behind_stream(Hosts hosts, proto::EndpointId peer, Target target, p2p::QuicBiStream stream,
                                 Semaphore::Permit connection_permit, Semaphore::Permit total_permit) {
  std::array<std::uint8_t, 1> opening{};
  // The limit keeps a stream that was opened but never written to from holding its two permits for
  // more than 30 seconds.
  auto opened = co_await with_timeout(opening_limit, read_exact(*stream.recv, opening));
  if (!opened || opening[0] != opening_tcp) {
    refuse_stream(stream, stream_refused_code);
    co_return;
  }
  // Resolved and checked for each stream, as the rules or the name's addresses may have changed
  // since the Connect was accepted. Streams opened within 10 seconds of a look-up usually find its
  // answer still cached.
  auto resolved = co_await resolve_behind_host(hosts, peer, target.host, target.port);
  if (!resolved) {
    refuse_stream(stream, stream_refused_code);
    co_return;
  }
  auto connected = co_await connect_first(*resolved, target.port);
  if (!connected) {
    // A code of its own, so the peer can tell a host that does not answer from a refusal.
    refuse_stream(stream, port_unreachable_code);
    co_return;
  }
  tcp::socket socket = std::move(*connected);
  boost::system::error_code error;
  const auto local = socket.local_endpoint(error);
  const auto remote = socket.remote_endpoint(error);
  if (error) {
    refuse_stream(stream, stream_refused_code);
    co_return;
  }
  const proto::IpAddr reached = from_asio(remote.address());
  const proto::SocketAddr to{reached, target.port};
  // Can only be asked once connected, because the local address is chosen by the system while
  // connecting. Nothing has been pumped yet, so no byte of the peer's has gone to the socket.
  if (connection_turns_inward(hosts.forwarder, from_asio(local.address()), reached)) {
    record_behind_conversation(hosts, peer, target.host, to, proto::outcome::Refused{"it stays on this machine"});
    socket.close(error);
    refuse_stream(stream, stream_refused_code);
    co_return;
  }
  record_behind_conversation(hosts, peer, target.host, to, proto::outcome::Ok{fmt::format("as {}", target.host)});
  // From here on the rules are checked against the address actually reached, not against the
  // others the name gave.
  co_await pump_while_allowed(hosts, peer, reached, target.port, stream, socket);
}

}  // namespace

// With port 443 and host nas the refused thing reads "port 443 of nas"; without a port it is just
// "nas". Callers use the same text whether a rule or a hidden look-up failure is behind the
// refusal.
std::string behind_refusal_text(const BehindKind& kind, const std::string& host) {
  const std::string what = kind ? fmt::format("port {} of {}", *kind, host) : host;
  return fmt::format("no rule lets you use {} behind this machine; an admin can allow its address", what);
}

NameLookup system_name_lookup() {
  return [](std::string name) -> Task<Result<std::vector<proto::IpAddr>>> {
    auto resolver = std::make_shared<p2p::SystemResolver>();
    auto v4 = co_await resolver->lookup_ipv4(name);
    auto v6 = co_await resolver->lookup_ipv6(name);
    // One family is enough: a host with only IPv4 addresses is found even if the IPv6 look-up
    // fails. When both fail, the IPv4 error speaks for both.
    if (!v4 && !v6) {
      // The resolver's own words lead with the name, which the caller says already.
      std::string text = v4.error().text();
      const std::string lead = fmt::format("looking up {}: ", name);
      if (text.starts_with(lead)) text.erase(0, lead.size());
      co_return fail(std::move(text));
    }
    std::vector<proto::IpAddr> out;
    // IPv4 addresses come first, and that order is kept all the way to connect_first, so they are
    // also the first to be tried.
    if (v4) out = std::move(*v4);
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
  };
}

Hosts new_hosts(Agent agent, Forwarder forwarder, NameLookup lookup) {
  Hosts hosts;
  hosts.agent = std::move(agent);
  hosts.forwarder = std::move(forwarder);
  hosts.lookup = std::move(lookup);
  return hosts;
}

Task<Result<std::vector<proto::IpAddr>>> resolve_behind_host(const Hosts& hosts, const proto::EndpointId& peer,
                                                             const std::string& host, BehindKind kind) {
  std::vector<proto::IpAddr> candidates;
  if (auto literal = proto::IpAddr::parse(host)) {
    candidates.push_back(*literal);
  } else if (auto cached = cached_behind_answer(hosts, host)) {
    candidates = std::move(*cached);
  } else {
    auto looking = look_up_behind_name(hosts, peer, host, name_lock(hosts, host));
    // The 5 seconds include the waits for the name's lock and for a machine-wide permit, not just
    // the look-up itself.
    auto looked = co_await with_timeout(behind_lookup_limit, std::move(looking));
    if (!looked) {
      // A device with no approved subnet here learns nothing of the names behind it.
      if (hosts.agent.trust->approved_subnets_for(peer).empty()) co_return fail(behind_refusal_text(kind, host));
      if (looked.error().kind() == ErrorKind::timed_out)
        co_return fail(fmt::format("this machine did not find {} in time", host));
      co_return fail(looked.error().text());
    }
    candidates = std::move(*looked);
  }
  std::vector<proto::IpAddr> usable;
  for (const auto& address : candidates) {
    if (usable.size() == behind_addresses) break;
    if (std::find(usable.begin(), usable.end(), address) != usable.end()) continue;
    if (may_use_behind_address(hosts, peer, address, kind)) usable.push_back(address);
  }
  if (usable.empty()) co_return fail(behind_refusal_text(kind, host));
  co_return usable;
}

Task<void> BehindService::accept(std::shared_ptr<p2p::Connection> conn) {
  const AdmitsPeer admits_granted = [](const Trust& trust, const proto::EndpointId& peer) {
    return may_ask_behind(trust, peer);
  };
  // The guard must live until this method returns, as dropping it gives the connection's place
  // back.
  auto guard = co_await admit_connection(hosts_.agent, conn, admits_granted);
  if (!guard) co_return;
  const proto::EndpointId peer = conn->remote_id();
  const std::string peer_text = crypto::format_endpoint_id(peer);

  auto answered = co_await with_timeout(request_limit, answer_behind_request(hosts_, *conn, peer));
  if (!answered) {
    if (answered.error().kind() == ErrorKind::timed_out) {
      // A connection that already has a close reason keeps it.
      if (!conn->close_reason()) conn->close(idle_code, idle_reason);
    } else {
      log().info("a question about a host behind this machine failed: {} peer={}", answered.error().text(), peer_text);
    }
    co_return;
  }
  // A Lookup or a refused question ends the service of this connection; only an accepted Connect
  // goes on to carry streams.
  if (!*answered) co_return;
  const Target target = std::move(**answered);

  auto limit = std::make_shared<Semaphore>(behind_streams_per_connection);
  // Taken before the loop's first check of the grant, so that a change made after that check still
  // wakes the wait below.
  auto trust_changes = hosts_.agent.trust->generation().reader();
  for (;;) {
    if (!has_behind_entry(*hosts_.agent.trust, peer)) {
      conn->close(unauthorized_code, unauthorized_reason);
      break;
    }
    // Declared outside the race so that a stream or permit obtained just as a trust change wins is
    // still here to be looked at.
    NextStream next;
    bool source_gone = false;
    const bool got_stream =
        co_await detail::race_first(wait_forward_stream(*conn, limit, next),
                                    wait_trust_change(trust_changes, source_gone));
    if (!got_stream) {
      // With the source gone, no later change of the rules could be seen, so no further streams
      // are taken.
      if (source_gone) break;
      // A stream taken while the change was seen goes on below when the
      // peer may still reach behind this machine, not dropped.
      if (!next.stream || !*next.stream || !has_behind_entry(*hosts_.agent.trust, peer)) continue;
    }
    if (!next.stream || !*next.stream) {
      const auto closed = conn->close_reason();
      // A close by either side's application is the normal end of a conversation and is not
      // logged; other endings are.
      const bool quiet = closed && (closed->kind == p2p::CloseReason::Kind::application ||
                                    closed->kind == p2p::CloseReason::Kind::local);
      if (!quiet)
        log().info("a connection to a host behind this machine ended: {} peer={}",
                   next.stream ? next.stream->error().text() : std::string("closed"), peer_text);
      break;
    }
    auto stream = std::move(**next.stream);
    // Tried, not waited for: when 256 streams run on the whole machine, the next is refused at
    // once instead of holding up this loop, which also has to notice trust changes.
    auto total = hosts_.total->try_acquire();
    if (!total) {
      refuse_stream(stream, stream_refused_code);
      continue;
    }
    // Detached, so the loop can take the next stream while this one runs. Both permits move into
    // the coroutine and come back when it ends, not when this connection's loop does.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          forward_behind_stream(hosts_, peer, target, std::move(stream), std::move(*next.permit),
                                                std::move(*total)),
                          boost::asio::detached);
  }
}

Task<void> BehindService::shutdown() {
  // Closes only the machine-wide look-up semaphore. Streams already being forwarded are not ended
  // here.
  hosts_.lookups->close();
  co_return;
}

}  // namespace quorvel::daemon
