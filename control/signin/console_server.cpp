/*
 * Answers console requests from the website and from the apps of devices, many at a time on one
 * connection. accept takes streams while request slots are free and starts serve_console_stream
 * for each, which reads a request, passes it to serve and sends back the answer. serve first
 * checks who is asking: the website by its key and then by the secret of a session, an app by its
 * device record. Sessions and links are in the shared Consoles state, and wishes go from the
 * website's Wish request to the app's Waiting and Answer requests.
 */
#include "control/signin/console_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "control/signin/consoles.hpp"
#include "control/signin/wishes.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/trust.hpp"
#include "control/store/wish_descriptions.hpp"
#include "control/wire/framed.hpp"
#include "mesh/wish_names.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::signin {

using proto::ControlErrorCode;
using server::refuse;
namespace rq = proto::console_request;
namespace ca = proto::console_answer;
using Answer = server::Refusable<proto::ConsoleAnswer>;

namespace {

const Logger& log() {
  static const Logger l = log_for("quorvel_control::console");
  return l;
}

constexpr std::string_view only_website = "only the website of this control plane can ask this";
constexpr std::string_view needs_signed_rules =
    "Changes from the website need signed rules, so that nothing changes without a yes in an admin's app. Turn them "
    "on in the Quorvel app under Network, Who decides.";

proto::ConsoleAnswer closed() { return proto::ConsoleAnswer{ca::Closed{}}; }
proto::ConsoleAnswer done() { return proto::ConsoleAnswer{ca::Done{}}; }

// A new admin, a shell or commands on all machines, and removing an admin
// are asked alone, so that a yes to them is never a yes to something else.
bool asked_alone(const server::ControlServer& server, const server::Caller& admin, const proto::WishChange& change) {
  namespace wc = proto::wish_change;
  // Leans to yes: a failed lookup or an unknown email counts as an admin, so in doubt the change
  // has to be asked alone.
  auto is_admin = [&](const std::string& email) {
    auto s = server.lock_store();
    auto user = store::store_users_with_device_counts(s, admin.network, email);
    return !user || !*user || (*user)->role == proto::Role::Admin;
  };
  // Both directions count: making somebody an admin, and giving a present admin another role.
  if (auto* role = std::get_if<wc::SetRole>(&change)) return role->role == proto::Role::Admin || is_admin(role->email);
  if (auto* invite = std::get_if<wc::Invite>(&change)) return invite->role == proto::Role::Admin;
  if (auto* key = std::get_if<wc::CreateKey>(&change)) return key->role == proto::Role::Admin;
  // Looks for the words anywhere in the allow text, so a longer list that contains one of them
  // counts too. A rule to a single named target does not.
  if (auto* rule = std::get_if<wc::AddRule>(&change))
    return rule->to == "*" && (rule->allow.find("shell") != std::string::npos ||
                               rule->allow.find("commands") != std::string::npos);
  if (auto* person = std::get_if<wc::RemovePerson>(&change)) return is_admin(person->email);
  return false;
}

}  // namespace

std::optional<std::string> check_rule_from_machine(const mesh::rules::Document& rules,
                                                   const proto::WishChange& change) {
  const auto* rule = std::get_if<proto::wish_change::AddRule>(&change);
  if (!rule) return std::nullopt;
  // The name is compared exactly once the surrounding spaces are gone, and upper and lower case
  // differ.
  const std::string from(trim(rule->from));
  // Place matters as well as name: a client device with the same name does not make the rule one
  // from a machine.
  const bool machine = std::any_of(rules.devices.begin(), rules.devices.end(), [&](const auto& d) {
    return d.name == from && d.place == proto::Place::Machine;
  });
  if (!machine) return std::nullopt;
  const std::string hint =
      fmt::format("on the Access page of an admin's app: from {} to the machine, with the port", from);
  // The rule is refused either way; the ports only decide which explanation fits. With ports, the
  // writer wanted a rule between machines; without them, the rule asks for something that machines
  // cannot be given.
  if (!rule->ports.empty())
    return fmt::format("{} is a machine, and rules for ports are for client devices: add a rule between machines "
                       "instead ({})",
                       from, hint);
  return fmt::format("machines get ports only: {} is a machine; a rule between machines lets it reach ports ({})",
                     from, hint);
}

ConsoleServer::ConsoleServer(server::ControlServer control, ConsoleViews views)
    : control_(std::move(control)), views_(std::move(views)) {}

// Works through the request types one by one, each branch ending in its own co_return. A refusal
// means the request was not allowed or could not be carried out, while Closed tells the website
// that its secret no longer opens a console.
Task<Answer> ConsoleServer::serve(proto::ConsoleRequest request, proto::EndpointId peer) {
  const server::ControlServer& server = control_;
  Consoles& consoles = consoles_of(server);
  // Read once, so that all age checks within one request use the same moment.
  const SteadyTime now = server.clock().steady_now();
  // These five are turned away here unless the peer has the website's key. The other types check
  // the peer's device in their own branches, so a new request meant for the website must be added
  // to this list.
  const bool website_request = std::holds_alternative<rq::Enter>(request) ||
                               std::holds_alternative<rq::View>(request) ||
                               std::holds_alternative<rq::Leave>(request) ||
                               std::holds_alternative<rq::Wish>(request) ||
                               std::holds_alternative<rq::WishState>(request);
  if (website_request && !is_website(server, peer))
    co_return refuse(ControlErrorCode::Forbidden, std::string(only_website));

  if (std::holds_alternative<rq::Status>(request)) {
    auto admin = server::require_admin(server, peer);
    if (!admin) co_return refuse(std::move(admin).error());
    std::optional<store::Website> site;
    {
      // The site is copied out so that the store lock is gone before console_open_info takes the
      // lock of the consoles.
      auto s = server.lock_store();
      auto r = store::store_website(s);
      // A database failure is reported as a storage error; other store errors are translated into
      // an answer of their own.
      if (!r)
        co_return refuse(r.error().kind() == store::StoreError::Kind::Db ? server::storage_error(r.error())
                                                                         : server::answer_from_store_error(r.error()));
      site = std::move(*r);
    }
    ca::State state;
    if (site) state.site = site->address;
    state.open = console_open_info(consoles, peer, now);
    co_return proto::ConsoleAnswer{std::move(state)};
  }
  if (auto* open = std::get_if<rq::Open>(&request)) {
    auto admin = server::require_admin(server, peer);
    if (!admin) co_return refuse(std::move(admin).error());
    bool has_site = false;
    {
      auto s = server.lock_store();
      auto r = store::store_website(s);
      if (!r) co_return refuse(server::answer_from_store_error(r.error()));
      has_site = r->has_value();
    }
    if (!has_site) co_return refuse(ControlErrorCode::Invalid, "this network has no console on a website");
    // The app sends the hash of the link's secret, stored as it comes. Enter later brings the
    // secret itself, which open_console hashes and compares with this value.
    set_console_link(consoles, peer, open->secret.bytes, now);
    co_return done();
  }
  // Asks for a known device but not for an admin, so somebody who has lost the admin role can
  // still close their own console.
  if (std::holds_alternative<rq::Close>(request)) {
    auto device = server::caller_device(server, peer);
    if (!device) co_return refuse(std::move(device).error());
    // The entry goes as a whole, with any link not yet used, but only a session that was really
    // open is written to the log.
    if (auto session = remove_console(consoles, peer)) {
      note_console_event(server, session->network_id, peer, "closed the console on the website");
      note_unanswered_wishes(server, *session);
    }
    co_return done();
  }
  if (auto* enter = std::get_if<rq::Enter>(&request)) {
    auto opened = open_console(server, enter->secret.bytes, enter->address);
    co_return co_await std::move(opened);
  }
  // Answers Done whether or not the secret matched a session, so leaving twice is no error.
  if (auto* leave = std::get_if<rq::Leave>(&request)) {
    const crypto::Hash token = console_secret_hash(leave->secret.bytes);
    if (auto admin = find_console_session(consoles, token, false, now)) {
      // The lock is released between finding and taking, so the token is compared again. A session
      // opened in between stays untouched.
      if (auto session = take_session(consoles, *admin, token)) {
        std::optional<proto::EndpointId> by;
        // A device that is no longer known is not named as the author; the event is then logged
        // without one.
        if (server::caller_device(server, *admin)) by = *admin;
        note_console_event(server, session->network_id, by, "closed the console on the website");
        note_unanswered_wishes(server, *session);
      }
    }
    co_return done();
  }
  if (auto* view = std::get_if<rq::View>(&request)) {
    const crypto::Hash token = console_secret_hash(view->secret.bytes);
    // A passive view does not count as use, so a page that only refreshes itself cannot keep the
    // console open past its idle limit.
    auto admin_id = find_console_session(consoles, token, !view->passive, now);
    if (!admin_id) co_return closed();
    // Three outcomes: an error when the check itself failed, empty when the session was ended
    // because the device is no admin now, and otherwise the admin.
    auto admin = admin_of_session(server, *admin_id, token);
    if (!admin) co_return refuse(std::move(admin).error());
    if (!*admin) co_return closed();
    // Calling an empty std::function would throw, so a server without views refuses here.
    if (!views_) co_return refuse(ControlErrorCode::Internal, "this view is not available");
    auto answering = views_(server, **admin, view->view);
    co_return co_await std::move(answering);
  }
  // All checks come before accept_wish, so one bad change refuses the whole wish and nothing of it
  // is kept.
  if (auto* wish = std::get_if<rq::Wish>(&request)) {
    const crypto::Hash token = console_secret_hash(wish->secret.bytes);
    auto admin_id = find_console_session(consoles, token, true, now);
    if (!admin_id) co_return closed();
    auto admin = admin_of_session(server, *admin_id, token);
    if (!admin) co_return refuse(std::move(admin).error());
    if (!*admin) co_return closed();
    const server::Caller& caller = **admin;
    // The lambda limits the store lock to the load. asked_alone, called further down, takes that
    // lock itself for each lookup of a person.
    auto known = [&] {
      auto s = server.lock_store();
      return store::store_load_trust(s, caller.network);
    }();
    if (!known) co_return refuse(server::answer_from_store_error(known.error()));
    // Loading can succeed and still find no signed rules, which refuses the wish whatever its
    // changes are.
    if (!*known) co_return refuse(ControlErrorCode::Forbidden, std::string(needs_signed_rules));
    if (wish->changes.empty() || wish->changes.size() > max_wish_changes)
      co_return refuse(ControlErrorCode::Invalid, fmt::format("a wish has from 1 to {} changes", max_wish_changes));
    // Each change by itself: the names it carries, then whether a rule it
    // adds starts at a machine of the signed rules.
    for (const auto& change : wish->changes) {
      if (auto refused = mesh::check_name_list(change))
        co_return refuse(ControlErrorCode::Invalid, std::move(*refused));
      if (auto refused = check_rule_from_machine((*known)->document, change))
        co_return refuse(ControlErrorCode::Invalid, std::move(*refused));
    }
    // A single change is alone by definition, so the check starts at two. An invitation of an
    // admin passes by itself but is refused next to any second change.
    if (wish->changes.size() > 1)
      for (const auto& change : wish->changes)
        if (asked_alone(server, caller, change))
          co_return refuse(ControlErrorCode::Invalid,
                           "a new admin, a shell or commands on all machines, and removing an admin are asked alone, "
                           "not with other changes");
    expire_wishes(server, *admin_id, now);
    // Has to come before accept_wish, which is handed the changes by move and would leave nothing
    // here to describe.
    auto summary = [&] {
      auto s = server.lock_store();
      return store::store_wish_summary(s, caller.network, wish->changes);
    }();
    if (!summary) co_return refuse(server::answer_from_store_error(summary.error()));
    const std::string description = std::move(*summary);
    auto id = accept_wish(server, *admin_id, token, std::move(wish->changes), now, caller, description);
    if (!id) co_return refuse(std::move(id).error());
    // No id without an error means that the wish was not taken for this session, and the website
    // hears Closed as it does for an unknown secret.
    if (!*id) co_return closed();
    log().info("a wish on the website waits for the app by={} id={}", caller.device.name, **id);
    co_return proto::ConsoleAnswer{ca::Asked{**id}};
  }
  if (auto* progress = std::get_if<rq::WishState>(&request)) {
    const crypto::Hash token = console_secret_hash(progress->secret.bytes);
    // Asking how a wish is doing does not count as use, so a website that polls for the answer
    // does not put off the idle limit.
    auto admin_id = find_console_session(consoles, token, false, now);
    if (!admin_id) co_return closed();
    auto admin = admin_of_session(server, *admin_id, token);
    if (!admin) co_return refuse(std::move(admin).error());
    if (!*admin) co_return closed();
    expire_wishes(server, *admin_id, now);
    auto state = wish_state(consoles, *admin_id, token, progress->wish, now);
    if (!state) co_return closed();
    co_return proto::ConsoleAnswer{ca::Ended{std::move(*state)}};
  }
  // The apps need no session secret: the peer's own id is the key under which its console is
  // found.
  if (std::holds_alternative<rq::Waiting>(request)) {
    auto admin = server::require_admin(server, peer);
    if (!admin) co_return refuse(std::move(admin).error());
    expire_wishes(server, peer, now);
    co_return proto::ConsoleAnswer{ca::Waits{next_wish(consoles, peer, now)}};
  }
  // The one type left over after the branches above. A new request type without its own branch
  // would make std::get throw here.
  auto& answer = std::get<rq::Answer>(request);
  auto admin = server::require_admin(server, peer);
  if (!admin) co_return refuse(std::move(admin).error());
  expire_wishes(server, peer, now);
  auto handled = handle_wish(server, peer, answer.wish, answer.outcome, now, *admin);
  if (!handled) co_return refuse(std::move(handled).error());
  // handle_wish hands back a session only when the refusals have reached the limit. Its token goes
  // along, so a console opened since then is not ended in its place.
  if (*handled) end_console(server, peer, (*handled)->token, "the app said no 3 times in a row");
  co_return done();
}

Task<void> ConsoleServer::accept(std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  // Settled once for the connection and used for admission, slots and idle time. serve asks again
  // for each request, so a changed website setting takes effect there even on an open connection.
  const bool website = is_website(control_, peer);
  const bool counts_as_device = website || server::device_exists(control_, peer);
  auto admission = server::admit_connection(control_.limits(), peer, counts_as_device, conn,
                                            website ? server::PlaceHolder::website : server::PlaceHolder::device);
  if (!admission) {
    conn->close(server::too_many_connections_code, server::too_many_connections);
    co_return;
  }
  // The streams run detached and can go on after this coroutine has ended, so they share ownership
  // of a copy instead of pointing to this handler.
  auto self = std::make_shared<ConsoleServer>(control_, views_);
  auto executor = co_await boost::asio::this_coro::executor;
  Semaphore slots(website ? website_request_slots : console_request_slots);
  for (;;) {
    // The slot comes before the stream: with 16 requests of a device running, the 17th stream is
    // not accepted until one finishes. The idle time also starts only once a slot is free.
    auto slot = co_await slots.acquire();
    if (!slot) break;
    Result<p2p::QuicBiStream> stream = fail("no stream");
    // The website's connection may stay quiet for as long as it likes; only other peers have an
    // idle limit.
    if (website) {
      stream = co_await conn->accept_bi_stream();
    } else {
      auto next = conn->accept_bi_stream();
      auto waited = co_await with_timeout(control_.clock(), console_idle_limit, std::move(next));
      // If the connection has already been closed for another reason, that reason stands, and the
      // loop ends at the stream check below.
      if (!waited && waited.error().kind() == ErrorKind::timed_out && !conn->close_reason()) {
        conn->close(server::idle_code, server::idle_reason);
        break;
      }
      stream = std::move(waited);
    }
    if (!stream) break;
    auto send = std::unique_ptr<SendStream>(std::move(stream->send));
    auto recv = std::unique_ptr<RecvStream>(std::move(stream->recv));
    // The permit moves into the task, so the slot stays taken for as long as the request is being
    // served.
    auto task = serve_console_stream(self, std::move(*slot), peer, std::move(send), std::move(recv));
    boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
  }
}

// A refusal from serve is still an answer and goes to the peer as Refused. Failures to read or
// send are only logged, and they end this stream without touching the others on the connection.
Task<void> serve_console_stream(std::shared_ptr<ConsoleServer> service, Semaphore::Permit slot, proto::EndpointId peer,
                                std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv) {
  Clock& clock = service->control().clock();
  auto request = co_await wire::read_console_request(*recv, clock);
  if (!request) {
    log().info("stream about a console ended: {}", request.error().text());
    co_return;
  }
  auto served = service->serve(std::move(*request), peer);
  auto answered = co_await std::move(served);
  const proto::ConsoleAnswer answer =
      answered ? std::move(*answered) : proto::ConsoleAnswer{ca::Refused{std::move(answered).error()}};
  auto sent = co_await wire::send_answer(*send, answer, wire::answer_send_limit, clock);
  if (!sent) log().info("stream about a console ended: {}", sent.error().text());
}

}  // namespace quorvel::signin
