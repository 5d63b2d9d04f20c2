/*
 * Keeps the open consoles in memory, one entry for each admin, from the link through the session
 * to its end. An app leaves the hash of a link, open_console trades the link's secret for a
 * session and starts watch_console, and requests then find the session by the hash of its own
 * secret. Consoles.mutex guards the entries and is held only for short steps, with logging and
 * store access done after it is released. Sessions are told apart by token, so work begun for an
 * old one cannot end its successor.
 */
#include "control/signin/consoles.hpp"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/signin/wishes.hpp"
#include "control/store/audit.hpp"
#include "control/store/server_settings.hpp"
#include "crypto/endpoint_id.hpp"
#include "crypto/random.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::signin {

using proto::ControlErrorCode;
using server::refuse;

namespace {

const Logger& log() {
  static const Logger l = log_for("quorvel_control::console");
  return l;
}

// Age at `now`; a clock that shows an earlier time counts as no age.
Duration age(SteadyTime since, SteadyTime now) { return now > since ? now - since : Duration::zero(); }

// Reads the address and writes it out again, so one address looks the same in all log lines
// however the website spelled it. Text that is neither IPv4 nor IPv6 gives nothing.
std::optional<std::string> standard_address(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string t(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(::inet_ntop(AF_INET, buf, out, sizeof out));
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(::inet_ntop(AF_INET6, buf, out, sizeof out));
  return std::nullopt;
}

}  // namespace

// Starts the counter at the time in milliseconds times 1024 plus a random part from 0 to 1023;
// 1000 ms and 5 give 1,024,005. A later start therefore begins higher, as long as the clock has
// moved on and fewer than 1024 numbers were used per millisecond.
Consoles::Consoles() {
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  // Without random bytes the numbers start at the time alone.
  std::array<std::uint8_t, 2> r{};
  if (!crypto::random_bytes(r)) r = {};
  const std::uint64_t random = ((std::uint64_t(r[0]) << 8) | r[1]) & 1023;
  constexpr std::uint64_t top = 18'446'744'073'709'550'592ull;
  // The limit is 2^64 - 1024, so the largest product plus 1023 still fits into 64 bits; a larger
  // time is held at the limit.
  last = ms > top / 1024 ? top : ms * 1024 + random;
}

Consoles& consoles_of(const server::ControlServer& server) { return *server.part<Consoles>(); }

// Both limits must hold, and reaching one exactly already ends the session. watch_console compares
// with >= for the same reason.
bool session_live(const Session& s, SteadyTime now) {
  return age(s.begun, now) < console_session_max && age(s.used, now) < console_idle_max;
}

// A store error, a missing setting and a key that does not parse all mean no, so without a
// readable setting nobody is taken for the website.
bool is_website(const server::ControlServer& server, const proto::EndpointId& peer) {
  std::optional<store::Website> site;
  {
    auto s = server.lock_store();
    auto r = store::store_website(s);
    if (!r) {
      log().warn("reading the website: {}", r.error().display());
      return false;
    }
    site = std::move(*r);
  }
  if (!site) return false;
  auto key = crypto::parse_endpoint_id(site->key);
  return key && *key == peer;
}

// Removes the session under the lock and hands it over, so when two callers end the same one, only
// the first gets it. Without a token any session of the admin matches.
std::optional<Session> take_session(Consoles& consoles, const proto::EndpointId& admin,
                                    const std::optional<crypto::Hash>& token) {
  std::lock_guard lock(consoles.mutex);
  auto it = consoles.all.find(admin);
  if (it == consoles.all.end() || !it->second.session) return std::nullopt;
  if (token && it->second.session->token != *token) return std::nullopt;
  std::optional<Session> out = std::move(it->second.session);
  // Moving out of an optional leaves it filled with a moved-from value, so it has to be emptied by
  // hand.
  it->second.session.reset();
  // The entry stays while a link is waiting or a used one is remembered.
  if (!it->second.link && !it->second.used_link) consoles.all.erase(it);
  return out;
}

// Entries are keyed by admin, so the token is searched for through all of them. A session past its
// limits is treated as missing but left in place, for the watcher to end and log.
std::optional<proto::EndpointId> find_console_session(Consoles& consoles, const crypto::Hash& token,
                                                      bool counts_as_use, SteadyTime now) {
  std::lock_guard lock(consoles.mutex);
  for (auto& [admin, console] : consoles.all) {
    if (!console.session || console.session->token != token) continue;
    if (!session_live(*console.session, now)) return std::nullopt;
    if (counts_as_use) console.session->used = now;
    return admin;
  }
  return std::nullopt;
}

std::optional<proto::OpenConsole> console_open_info(Consoles& consoles, const proto::EndpointId& admin,
                                                    SteadyTime now) {
  std::lock_guard lock(consoles.mutex);
  auto it = consoles.all.find(admin);
  if (it == consoles.all.end() || !it->second.session || !session_live(*it->second.session, now)) return std::nullopt;
  return it->second.session->open;
}

void set_console_link(Consoles& consoles, const proto::EndpointId& admin, const crypto::Hash& link, SteadyTime now) {
  std::lock_guard lock(consoles.mutex);
  // A new link replaces the one before it, so only the latest works. A session already open goes
  // on until the new link is used.
  consoles.all[admin].link = std::make_pair(link, now);
}

// Unlike take_session this forgets the links too, so a link handed out earlier stops working as
// well.
std::optional<Session> remove_console(Consoles& consoles, const proto::EndpointId& admin) {
  std::lock_guard lock(consoles.mutex);
  auto it = consoles.all.find(admin);
  if (it == consoles.all.end()) return std::nullopt;
  std::optional<Session> out = std::move(it->second.session);
  consoles.all.erase(it);
  return out;
}

void note_console_event(const server::ControlServer& server, std::string_view network,
                        const std::optional<proto::EndpointId>& by, std::string_view text) {
  // The local variable keeps hold of the endpoint while the pointer to its key is in use. Without
  // an endpoint the key is null and the entry is still passed to the store.
  auto endpoint = server.inner().endpoint.get();
  const crypto::SecretKey* key = endpoint && *endpoint ? &(*endpoint)->secret_key() : nullptr;
  auto s = server.lock_store();
  auto written = store::store_record_control_audit(s, network, by, text, server.now_ms(), key);
  // The event has already happened, so a failed write is reported in the program's log and undoes
  // nothing.
  if (!written) log().warn("this is not in the log: {}: {} network={}", text, written.error().display(), network);
}

void note_unanswered_wishes(const server::ControlServer& server, const Session& session) {
  for (const auto& wish : session.wishes)
    if (std::holds_alternative<proto::wish_progress::Waiting>(wish.state))
      note_console_event(server, session.network_id, std::nullopt,
                         fmt::format("nobody answered wish {} from {}'s console on the website: the console ended",
                                     wish.id, session.name));
}

// Does nothing if the session is gone or has another token, which keeps the end of a console from
// being logged twice.
void end_console(const server::ControlServer& server, const proto::EndpointId& admin,
                 const std::optional<crypto::Hash>& token, std::string_view reason) {
  auto session = take_session(consoles_of(server), admin, token);
  if (!session) return;
  log().info("console on the website ended by={} why={}", session->name, reason);
  note_console_event(server, session->network_id, std::nullopt,
                     fmt::format("{}'s console on the website ended: {}", session->name, reason));
  note_unanswered_wishes(server, *session);
}

server::Refusable<std::optional<server::Caller>> admin_of_session(const server::ControlServer& server,
                                                                  const proto::EndpointId& admin,
                                                                  const crypto::Hash& token) {
  auto caller = server::require_admin(server, admin);
  if (caller) return std::optional<server::Caller>(std::move(*caller));
  // An internal error says nothing about the admin's role, so the session is left alone and the
  // error is passed on.
  if (caller.error().code == ControlErrorCode::Internal) return refuse(std::move(caller).error());
  end_console(server, admin, token, "the device is not an admin's any more");
  return std::optional<server::Caller>();
}

// Spends the link, checks the admin, writes the audit entry and only then creates the session. The
// arguments are taken by value, so they stay valid while the task is suspended.
Task<server::Refusable<proto::ConsoleAnswer>> open_console(server::ControlServer server,
                                                           std::array<std::uint8_t, 32> link_secret,
                                                           std::string from_text) {
  auto from = standard_address(from_text);
  if (!from) co_return refuse(ControlErrorCode::Invalid, "that is not an internet address");
  const crypto::Hash link = console_secret_hash(link_secret);
  const SteadyTime now = server.clock().steady_now();
  enum class Found { none, fresh, reused } found = Found::none;
  proto::EndpointId admin{};
  {
    Consoles& consoles = consoles_of(server);
    std::lock_guard lock(consoles.mutex);
    for (auto& [id, console] : consoles.all) {
      if (console.link && console.link->first == link) {
        const SteadyTime set = console.link->second;
        // Spent on the first try even if it turns out to be too old. Such a link is not remembered
        // as used, so it ends in the same answer as an unknown one.
        console.link.reset();
        if (now < set || std::chrono::duration_cast<std::chrono::seconds>(now - set) < console_link_good) {
          console.used_link = link;
          found = Found::fresh;
          admin = id;
        }
        break;
      }
      if (console.used_link && *console.used_link == link) {
        // Forgotten after one repeat: the second try with a link is recorded for the admin's
        // network, and a third counts as an unknown link.
        console.used_link.reset();
        found = Found::reused;
        admin = id;
        break;
      }
    }
  }
  if (found == Found::none) {
    log().info("somebody came to the website with a link that is not good from={}", *from);
    co_return proto::ConsoleAnswer{proto::console_answer::Closed{}};
  }
  if (found == Found::reused) {
    if (auto device = server::caller_device(server, admin))
      server::record_audit(server, device->network,
                           std::nullopt, fmt::format("{}'s link to the console was tried again from {}",
                                                     device->device.name, *from));
    co_return proto::ConsoleAnswer{proto::console_answer::Closed{}};
  }
  // The role is checked now as well, since it may have been lost after the app left the link. The
  // answer is again a plain Closed.
  auto caller = server::require_admin(server, admin);
  if (!caller) co_return proto::ConsoleAnswer{proto::console_answer::Closed{}};
  proto::Secret secret;
  if (auto drawn = crypto::random_bytes(secret.bytes); !drawn) {
    log().warn("opening a console: {}", drawn.error().text());
    co_return refuse(ControlErrorCode::Internal, "no console could be opened");
  }
  {
    auto endpoint = server.inner().endpoint.get();
    const crypto::SecretKey* key = endpoint && *endpoint ? &(*endpoint)->secret_key() : nullptr;
    auto s = server.lock_store();
    auto written = store::store_record_control_audit(
        s, caller->network, admin, fmt::format("opened the console on the website from {}", *from), server.now_ms(),
        key);
    // No console opens without its audit entry. The link is already spent at this point, so the
    // admin needs a new one.
    if (!written) co_return refuse(server::storage_error(written.error()));
  }
  log().info("console opened on the website by={} from={}", caller->device.name, *from);
  Session session;
  // Only the hash is kept; the secret itself goes to the website in the answer and is not stored
  // in the session.
  session.token = console_secret_hash(secret.bytes);
  session.network_id = caller->network;
  session.name = caller->device.name;
  session.begun = session.used = now;
  session.open = proto::OpenConsole{server.now_ms(), *from};
  const crypto::Hash token = session.token;
  std::optional<Session> replaced;
  {
    Consoles& consoles = consoles_of(server);
    std::lock_guard lock(consoles.mutex);
    auto& console = consoles.all[admin];
    // The old session is swapped out under the lock and logged after it. Its watcher finds another
    // token at its next round and stops by itself.
    replaced = std::move(console.session);
    console.session = std::move(session);
  }
  if (replaced) {
    note_console_event(server, replaced->network_id, std::nullopt,
                       fmt::format("{}'s console on the website ended: it was opened again", replaced->name));
    note_unanswered_wishes(server, *replaced);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // A weak pointer, so a running watcher does not keep the server's state alive.
  std::weak_ptr<server::Inner> weak = server.shared();
  auto watcher = watch_console(weak, admin, token);
  boost::asio::co_spawn(executor, std::move(watcher), boost::asio::detached);
  co_return proto::ConsoleAnswer{proto::console_answer::Entered{secret}};
}

// Looks at one session at each interval and ends it when a limit is reached, the device is no
// admin any more or the website is gone. It stops as soon as the session with its token cannot be
// found.
Task<void> watch_console(std::weak_ptr<server::Inner> weak, proto::EndpointId admin, crypto::Hash token) {
  for (;;) {
    {
      auto inner = weak.lock();
      if (!inner) co_return;
      Clock& clock = *inner->clock;
      inner.reset();
      co_await clock.sleep(console_watch_every);
    }
    auto inner = weak.lock();
    if (!inner) co_return;
    server::ControlServer server(inner);
    inner.reset();
    const SteadyTime now = server.clock().steady_now();
    // Works on a copy, because end_console takes the same mutex again and must not be called while
    // it is held.
    std::optional<Session> copy;
    {
      Consoles& consoles = consoles_of(server);
      std::lock_guard lock(consoles.mutex);
      auto it = consoles.all.find(admin);
      if (it != consoles.all.end() && it->second.session && it->second.session->token == token)
        copy = *it->second.session;
    }
    if (!copy) co_return;
    if (age(copy->begun, now) >= console_session_max) {
      end_console(server, admin, token, "it was open for 8 hours");
      co_return;
    }
    if (age(copy->used, now) >= console_idle_max) {
      end_console(server, admin, token, "nobody used it for 30 minutes");
      co_return;
    }
    // Runs on each round, so wishes also run out when neither the app nor the website asks about
    // them.
    expire_wishes(server, admin, now);
    // An internal error is no proof of a lost role, so the session lives on and is checked again
    // at the next round.
    if (auto caller = server::require_admin(server, admin);
        !caller && caller.error().code != ControlErrorCode::Internal) {
      end_console(server, admin, token, "the device is not an admin's any more");
      co_return;
    }
    bool gone = false;
    {
      auto s = server.lock_store();
      auto site = store::store_website(s);
      // Only a successful read that finds no site counts; a store error leaves the console open.
      gone = site && !*site;
    }
    if (gone) {
      end_console(server, admin, token, "the network has no website any more");
      co_return;
    }
  }
}

}  // namespace quorvel::signin
