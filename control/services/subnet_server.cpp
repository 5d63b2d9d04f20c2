/*
 * Lets machines offer subnets or themselves as exits, and lets admins watch and refuse those
 * offers. A connection is handed with subnet_service() to serve_topic_connection, and
 * serve_subnet_request decodes the request body. Watches run through serve_watch with a function
 * that encodes their current state, while the other requests are sorted by handle_subnet_request
 * to one function each. Those functions check the caller, change the store under its lock, and
 * log, audit and announce when the store reports a difference.
 */
#include "control/services/subnet_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "control/server/frames.hpp"
#include "control/services/port_grants.hpp"
#include "control/services/subnet_checks.hpp"
#include "control/services/topic_connection.hpp"
#include "control/services/watch.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/offers.hpp"
#include "proto/frame.hpp"

namespace quorvel::services {

namespace {

using proto::ControlErrorCode;
using server::Refusable;
namespace req = proto::subnet_request;
namespace ans = proto::subnet_answer;

// A name's position is the request's leading index on the wire, so Offer is 0 and RefuseExit is 5.
// A new request has to be added at the end to keep the others in place.
constexpr std::array<std::string_view, 6> request_names{"Offer", "Watch", "Refuse", "OfferExit", "WatchExits",
                                                        "RefuseExit"};

const Logger& log() {
  static const Logger logger = log_for(subnet_log_target);
  return logger;
}

// The answer is taken by reference into a coroutine, so the caller has to keep it alive until the
// task ends; both callers pass a local and await at once. The encoded body is a local here, and so
// outlives the write.
Task<Result<void>> write_answer(server::ControlServer server, SendStream& send, const proto::SubnetAnswer& answer) {
  auto body = proto::encode_body(answer);
  auto wrote = co_await proto::write_frame(send, body);
  if (!wrote) co_return fail(wrote.error().to_error());
  co_return co_await server::finish_answer(server.clock(), send);
}

Task<Result<void>> serve_subnet_request(server::ControlServer server, proto::EndpointId peer,
                                        std::vector<std::uint8_t> body, SendStream& send) {
  auto request = proto::decode_body<proto::SubnetRequest>(body);
  if (!request) {
    auto error = topic_unknown_request_answer(server, peer, "subnet", request_names, body, request.error().text());
    const proto::SubnetAnswer refused = ans::Refused{std::move(error)};
    auto written = co_await write_answer(server, send, refused);
    (void)written;
    // Ends as a success even if the refusal could not be written; the outcome of that write is
    // dropped on purpose.
    co_return Result<void>{};
  }
  const bool offers = std::holds_alternative<req::Watch>(*request);
  if (offers || std::holds_alternative<req::WatchExits>(*request)) {
    // The two lambdas have different types, so each is wrapped in WatchState to give the
    // conditional a single type.
    WatchState state = offers ? WatchState([](const auto& s, const auto& c) {
      return proto::encode_body(subnet_watch_state(s, c));
    })
                              : WatchState([](const auto& s, const auto& c) {
                                  return proto::encode_body(exit_watch_state(s, c));
                                });
    auto watched = co_await serve_watch(server, send, peer, std::move(state));
    if (!watched) co_return watched;
    co_return co_await server::finish_answer(server.clock(), send);
  }
  auto answered = handle_subnet_request(server, peer, *request);
  // A refusal is an ordinary answer on this stream, so a refused request still ends with a written
  // frame and not with a stream error.
  proto::SubnetAnswer answer = answered ? std::move(*answered) : proto::SubnetAnswer(ans::Refused{answered.error()});
  co_return co_await write_answer(server, send, answer);
}

// Built once and kept in static storage, so the reference stays valid while connections are
// suspended on it.
const TopicService& subnet_service() {
  static const TopicService service{"subnet", subnet_log_target, "stream about subnets ended",
                                    subnet_request_max_bytes, serve_subnet_request};
  return service;
}

unexpected<proto::ControlError> busy() {
  return server::refuse(ControlErrorCode::Busy, std::string(server::busy_message));
}

// Takes the store lock itself; both callers use it after the lock for their change has been
// released. A failed read or an absent device gives an empty name, so a refusal already stored is
// still logged and audited.
std::string device_name(const server::ControlServer& server, const proto::EndpointId& id) {
  auto locked = server.lock_store();
  auto device = store::store_get_device(locked, id);
  return device && *device ? (*device)->device.name : std::string();
}

// The list stands for the machine's whole offer, so the store reports both what is new and what is
// gone. The answer names those of the machine's offers that are marked refused.
Refusable<proto::SubnetAnswer> offer(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                     std::vector<proto::Subnet> subnets) {
  auto caller = server::check_device_access(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  if (caller->device.kind != proto::DeviceKind::Agent)
    return server::refuse(ControlErrorCode::Forbidden, "only machines offer networks");
  // Asked after the access and kind checks, so a caller turned away there does not reach the
  // limiter. offer_exit uses the same limiter with the same key, so both kinds of offer draw on it
  // together.
  if (!server.limits().offers.allow(caller_id, true, server.clock().steady_now())) return busy();
  std::sort(subnets.begin(), subnets.end(), [](const proto::Subnet& a, const proto::Subnet& b) {
    return a.address != b.address ? a.address < b.address : a.length < b.length;
  });
  subnets.erase(std::unique(subnets.begin(), subnets.end()), subnets.end());
  // Counted without duplicates: 40 entries of which 10 are repeats leave 30 and pass.
  if (subnets.size() > max_offered_subnets)
    return server::refuse(ControlErrorCode::Invalid,
                          fmt::format("a machine can offer at most {} networks", max_offered_subnets));

  store::OfferChange change;
  std::vector<proto::Subnet> refused;
  {
    // One lock covers the range check, the write and the reading back, so the refused list belongs
    // to the offer just stored.
    auto locked = server.lock_store();
    auto ranges = store::store_network_ranges(locked, caller->network);
    if (!ranges) return server::refuse(server::answer_from_store_error(ranges.error()));
    // All subnets are checked before the store is changed. One bad entry refuses the whole
    // request, and the machine's earlier offer stays as it was.
    for (const auto& s : subnets) {
      if (auto problem = subnet_offer_problem(s)) return server::refuse(ControlErrorCode::Invalid, std::move(*problem));
      if (overlaps_own_ranges(s, *ranges))
        return server::refuse(
            ControlErrorCode::Invalid,
            fmt::format("{} cannot be offered: this network's own addresses are in it", s.to_string()));
    }
    auto set = store::store_set_subnet_offer(locked, caller->network, caller_id, subnets, server.now_ms());
    if (!set) return server::refuse(server::answer_from_store_error(set.error()));
    change = std::move(*set);
    // The change does not tell which offers are refused, so the network's offers are read again
    // and narrowed to this machine.
    auto all = store::store_subnet_offers(locked, caller->network);
    if (!all) return server::refuse(server::answer_from_store_error(all.error()));
    for (const auto& o : *all) {
      if (o.machine == caller_id && o.refused) refused.push_back(o.subnet);
    }
  }
  // A machine that repeats the same offer changes nothing, so it causes no log line, audit entry
  // or announcement, but still gets its answer.
  if (!change.added.empty() || !change.gone.empty()) {
    log().info("offers changed machine={} new={} gone={}", caller->device.name, join_subnets(change.added),
               join_subnets(change.gone));
    if (!change.added.empty())
      server::record_audit(server, caller->network, caller_id, fmt::format("offers {}", join_subnets(change.added)));
    if (!change.gone.empty())
      server::record_audit(server, caller->network, caller_id,
                           fmt::format("does not offer {} any more", join_subnets(change.gone)));
    server::announce_change(server, caller->network);
  }
  return proto::SubnetAnswer(ans::Offered{std::move(refused)});
}

Refusable<proto::SubnetAnswer> offer_exit(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                          bool offered) {
  auto caller = server::check_device_access(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  if (caller->device.kind != proto::DeviceKind::Agent)
    return server::refuse(ControlErrorCode::Forbidden, "only machines offer to be exits");
  if (!server.limits().offers.allow(caller_id, true, server.clock().steady_now())) return busy();
  auto set = [&] {
    auto locked = server.lock_store();
    return store::store_set_exit_offer(locked, caller_id, offered, server.now_ms());
  }();
  if (!set) return server::refuse(server::answer_from_store_error(set.error()));
  // Repeating the current choice is answered but neither logged, audited nor announced.
  if (set->changed) {
    log().info("exit offer changed machine={} offered={}", caller->device.name, offered);
    server::record_audit(server, caller->network, caller_id,
                         offered ? "offers to be an exit" : "does not offer to be an exit any more");
    server::announce_change(server, caller->network);
  }
  // The refused mark matters just while the offer stands: a machine that withdraws is answered
  // false even if the store still reports a refusal.
  return proto::SubnetAnswer(ans::ExitOffered{offered && set->refused});
}

// The store call is given the admin's own network along with the machine and subnet. The answer is
// Done whether or not anything changed, so repeating a refusal is no error.
Refusable<proto::SubnetAnswer> refuse_offer(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                            const req::Refuse& refuse) {
  auto caller = server::require_admin(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  auto changed = [&] {
    auto locked = server.lock_store();
    return store::store_refuse_subnet_offer(locked, caller->network, refuse.machine, refuse.subnet);
  }();
  if (!changed) return server::refuse(server::answer_from_store_error(changed.error()));
  if (*changed) {
    const std::string machine = device_name(server, refuse.machine);
    log().info("offer refused by={} machine={} subnet={}", caller->device.name, machine, refuse.subnet.to_string());
    server::record_audit(server, caller->network, caller_id,
                         fmt::format("refused {}, which {} offers", refuse.subnet.to_string(), machine));
    server::announce_change(server, caller->network);
  }
  return proto::SubnetAnswer(ans::Done{});
}

Refusable<proto::SubnetAnswer> refuse_exit(const server::ControlServer& server, const proto::EndpointId& caller_id,
                                           const proto::EndpointId& machine_id) {
  auto caller = server::require_admin(server, caller_id);
  if (!caller) return server::refuse(caller.error());
  auto changed = [&] {
    auto locked = server.lock_store();
    return store::store_refuse_exit_offer(locked, caller->network, machine_id);
  }();
  if (!changed) return server::refuse(server::answer_from_store_error(changed.error()));
  // As with subnets, the machine's name is looked up and the refusal recorded only when the store
  // reports a change.
  if (*changed) {
    const std::string machine = device_name(server, machine_id);
    log().info("exit refused by={} machine={}", caller->device.name, machine);
    server::record_audit(server, caller->network, caller_id, fmt::format("refused {} as an exit", machine));
    server::announce_change(server, caller->network);
  }
  return proto::SubnetAnswer(ans::Done{});
}

// The admin check of both watches; nothing when the caller may watch.
std::optional<proto::SubnetAnswer> watch_refusal(const server::ControlServer& server,
                                                 const Refusable<server::Caller>& caller) {
  if (!caller) return proto::SubnetAnswer(ans::Refused{caller.error()});
  // Both state functions come through here, so the role and activity are judged for each state
  // they build and not just when the watch opens. An admin who has lost the role gets Refused in
  // the next state.
  if (caller->device.role != proto::Role::Admin || !device_is_active(caller->device, server.now_ms()))
    return proto::SubnetAnswer(
        ans::Refused{proto::ControlError{ControlErrorCode::Forbidden, std::string(server::only_admins_message)}});
  return std::nullopt;
}

}  // namespace

Task<void> SubnetServer::accept(std::shared_ptr<p2p::Connection> conn) {
  co_await serve_topic_connection(server_, std::move(conn), subnet_service());
}

// The separator goes before each entry but the first, and an empty list gives an empty string. The
// log line in offer relies on that, as one of its two lists may be empty.
std::string join_subnets(const std::vector<proto::Subnet>& subnets) {
  std::string out;
  for (const auto& s : subnets) {
    if (!out.empty()) out += ", ";
    out += s.to_string();
  }
  return out;
}

Refusable<proto::SubnetAnswer> handle_subnet_request(const server::ControlServer& server,
                                                     const proto::EndpointId& caller,
                                                     const proto::SubnetRequest& request) {
  // The branch is chosen at compile time for each request kind, so every handler receives its
  // request already typed.
  return std::visit(
      [&](const auto& r) -> Refusable<proto::SubnetAnswer> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::Offer>) {
          return offer(server, caller, r.subnets);
        } else if constexpr (std::is_same_v<R, req::Refuse>) {
          return refuse_offer(server, caller, r);
        } else if constexpr (std::is_same_v<R, req::OfferExit>) {
          return offer_exit(server, caller, r.offer);
        } else if constexpr (std::is_same_v<R, req::RefuseExit>) {
          return refuse_exit(server, caller, r.machine);
        } else {
          // Both watches land here, because a single answer cannot serve them. A new request kind
          // without a branch of its own would also compile into this refusal.
          return server::refuse(ControlErrorCode::Invalid, "a watch is not a question");
        }
      },
      request);
}

proto::SubnetAnswer subnet_watch_state(const server::ControlServer& server, const Refusable<server::Caller>& caller) {
  // Past this line the caller holds a value, since watch_refusal answers when it does not; the use
  // of caller->network below depends on that. The check is also done before the store lock is
  // taken.
  if (auto refusal = watch_refusal(server, caller)) return std::move(*refusal);
  auto locked = server.lock_store();
  auto offers = store::store_subnet_offers(locked, caller->network);
  if (!offers) return ans::Refused{server::storage_error(offers.error())};
  return ans::Offers{std::move(*offers)};
}

// Follows the same steps as subnet_watch_state, with exit offers in place of subnets; a storage
// error becomes a Refused state.
proto::SubnetAnswer exit_watch_state(const server::ControlServer& server, const Refusable<server::Caller>& caller) {
  if (auto refusal = watch_refusal(server, caller)) return std::move(*refusal);
  auto locked = server.lock_store();
  auto exits = store::store_exit_offers(locked, caller->network);
  if (!exits) return ans::Refused{server::storage_error(exits.error())};
  return ans::Exits{std::move(*exits)};
}

}  // namespace quorvel::services
