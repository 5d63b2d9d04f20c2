/*
 * Keeps this machine attached to the control plane for as long as it belongs to the network.
 * session_body makes one attempt after another: open_watch connects and starts a watch,
 * follow_session runs it, and the SessionEnd that comes back decides whether to retry at once,
 * back off, wait after a removal or stop. Within a session a detached pump passes the watch's
 * events through a one-slot mailbox, and a single loop takes turns between those events, a tick,
 * run-as reports and audit records. What has to outlast a session sits in one Bookkeeping, and the
 * report outbox outlives sessions too. expiry_ticker races session_body and stops with it.
 */
#include "daemon/run/control_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "crypto/random.hpp"
#include "daemon/audit/audit_ship.hpp"
#include "daemon/https/public.hpp"
#include "daemon/run/allowed_ports.hpp"
#include "daemon/run/network_state.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/watch.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/control/watch_start.hpp"
#include "mesh/device_info.hpp"
#include "mesh/trust/rules_follow.hpp"
#include "proto/control_request.hpp"

namespace quorvel::daemon {
namespace {

namespace we = proto::watch_event;
using namespace std::chrono_literals;

const Logger& log() {
  static const Logger l = log_for(control_log_target);
  return l;
}

constexpr auto long_limit = 30s;
constexpr auto short_limit = 6s;
// Used twice in detect_sleep: over the monotonic time that passed, and over the time the caller
// expected to pass.
constexpr auto sleep_slack = 30s;
constexpr auto network_change_gap = 30s;
constexpr auto run_as_report_limit = 30s;

std::string causes_text(const Error& e) { return e.text(); }

// Only picks a quieter log line for the first failed attempt; it does not change when the next one
// is made.
bool endpoint_has_no_network(const p2p::Endpoint& endpoint) {
  const auto own = endpoint.own_addresses();
  return own.addresses.empty() && own.relay.empty();
}

// The control plane's addresses on the direct paths of `conn`, kept for
// the next connections: a machine refused for another computer with its key
// leaves its relays, and the ticket may name the control plane by a relay
// alone.
void keep_direct_ways(p2p::Endpoint& endpoint, const proto::EndpointId& control, const p2p::Connection& conn) {
  std::vector<p2p::SocketAddr> direct;
  // Relayed paths and remotes that do not parse are skipped, so `direct` may be empty when it is
  // handed over.
  for (const auto& path : conn.paths())
    if (path.kind == p2p::PathKind::direct)
      if (auto addr = p2p::SocketAddr::parse(path.remote)) direct.push_back(*addr);
  endpoint.add_addresses(control, std::move(direct));
}

// Connects and starts the watch (mesh/control/watch_start.hpp), reporting
// `addresses` with it: its reader, the writer of this machine's connection
// halves and the follower of the signed rules run with the watch.
Task<Result<std::shared_ptr<mesh::ControlWatch>>> open_watch(const ControlSession& s, Duration limit,
                                                             proto::DeviceAddrs addresses) {
  // `s` is a reference used across suspensions. session_body holds the session in its own frame
  // and awaits this call, so it stays alive.
  Clock& clock = s.agent.trust->clock();
  auto conn = co_await mesh::connect_control(clock, *s.endpoint, s.control, limit);
  if (!conn) co_return fail(std::move(conn).error());
  (*conn)->set_keep_alive(mesh::watch_keep_alive);
  mesh::WatchStartArgs args;
  args.device = s.endpoint->id();
  args.info = mesh::local_device_info();
  args.addresses = std::move(addresses);
  args.first_event_limit = limit;
  args.keeper = s.keeper;
  args.halves = s.agent.reporter;
  args.clock = &clock;
  auto started = co_await mesh::start_control_watch(*conn, std::move(args));
  if (!started) {
    // After this refusal session_body takes the machine off its relays, so the next attempt needs
    // a direct way. The paths are read before the close below, while the connection is still in
    // use.
    if (key_in_use_elsewhere(started.error())) keep_direct_ways(*s.endpoint, s.control, **conn);
    (*conn)->close(0, "done");
    co_return fail(std::move(started).error());
  }
  // Shared because two coroutines hold it: follow_session, and the pump through a pointer to the
  // watch's context.
  co_return std::make_shared<mesh::ControlWatch>(std::move(*started));
}

// `n` must be above zero, as it is the divisor. The generator is one per thread and needs no lock;
// the slight skew of the remainder does not matter for choosing among four.
std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand random{std::random_device{}()};
  return static_cast<std::size_t>(random() % n);
}

// One message at a time from the watch's pump to the session: the pump
// waits until the session took the last one, and the session's wait for the
// next one can be dropped without losing it.
class WatchMailbox {
 public:
  // Gives false, and drops the item, once the mailbox is closed; that is also how a put blocked on
  // a full slot gets out.
  Task<bool> put(Result<proto::WatchEvent> item) {
    for (;;) {
      // The epoch is read before the slot is looked at. If try_take empties the slot between that
      // look and the wait, the epoch has moved on and the wait ends at once instead of missing the
      // signal.
      const auto seen = emptied_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (!item_) {
          item_.emplace(std::move(item));
          break;
        }
      }
      co_await emptied_.wait(seen);
    }
    filled_.notify_all();
    co_return true;
  }
  std::optional<Result<proto::WatchEvent>> try_take() {
    std::optional<Result<proto::WatchEvent>> out;
    {
      std::lock_guard lock(mutex_);
      out = std::move(item_);
      // Moving out of an optional leaves it engaged, so this reset is what frees the slot. Without
      // it the next put would wait for good and a second take would return a hollow item.
      item_.reset();
    }
    if (out) emptied_.notify_all();
    return out;
  }
  // The reader's order is epoch, then try_take, then wait with that epoch; in any other order a
  // message put in between can be slept through.
  std::uint64_t epoch() const { return filled_.epoch(); }
  Task<void> wait(std::uint64_t seen) const { return filled_.wait(seen); }
  // Wakes a blocked put but no reader. The only reader is the session, and it is the one that
  // closes.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    emptied_.notify_all();
  }

 private:
  // Guards item_ and closed_. The notifiers are signalled after it is released.
  std::mutex mutex_;
  std::optional<Result<proto::WatchEvent>> item_;
  bool closed_ = false;
  // filled_ is signalled by put and awaited by the session; emptied_ is signalled by try_take and
  // close and awaited by put.
  Notifier filled_, emptied_;
};

// Hands every message of the watch to the session until the watch ends or
// the session is gone.
Task<void> pump_watch(std::shared_ptr<mesh::WatchContext> ctx, std::shared_ptr<WatchMailbox> mailbox) {
  for (;;) {
    auto item = co_await mesh::next_watch_event(*ctx);
    // Worked out before the item is moved away. A failed event still goes into the mailbox, so the
    // session learns why the watch ended, and then the pump stops.
    const bool last = !item;
    if (auto queued = co_await mailbox->put(std::move(item)); !queued || last) co_return;
  }
}

// The first of several waits.
Task<void> first_of(std::vector<Task<void>> waits) {
  if (waits.empty()) co_return;
  // Folds the list from the back into nested races: a, b, c, d becomes c against d, then b against
  // that pair, then a against the rest.
  while (waits.size() > 1) {
    Task<void> b = std::move(waits.back());
    waits.pop_back();
    Task<void> a = std::move(waits.back());
    waits.pop_back();
    // The tasks go in as parameters, not captures. Parameters are moved into the coroutine's
    // frame, while captures would stay in the temporary lambda, which is gone before the coroutine
    // finishes.
    waits.push_back([](Task<void> x, Task<void> y) -> Task<void> {
      (void)co_await detail::race_first(std::move(x), std::move(y));
    }(std::move(a), std::move(b)));
  }
  co_await std::move(waits.front());
}

namespace session_end {
// The error is what session_body logs; the retry then follows the back-off unless the clocks show
// a sleep.
struct Lost {
  Error error;
};
// Leads to a new attempt with no back-off delay.
struct Asleep {};
struct Removed {};
struct RelaysChanged {};
}  // namespace session_end
using SessionEnd =
    std::variant<session_end::Lost, session_end::Asleep, session_end::Removed, session_end::RelaysChanged>;

// State carried from one attempt to the next. Only session_body and the functions it awaits touch
// it, one at a time, so it has no lock.
struct Bookkeeping {
  // Failed attempts since the last open session. It sets the time limit and the back-off, and only
  // the first failure, at zero, is logged above debug level.
  std::uint32_t attempt = 0;
  // Off the relays: the control plane serves this key on another computer.
  bool aside = false;
  // The control plane said that a copy of this machine asks for it.
  bool copy_told = false;
  std::string network;  // its name, from the last state
  std::string name;     // this machine's, from the last state
  // Start of the current outage, set when a session is lost or a sleep is noticed. It stays empty
  // while the control plane has not been reached yet, which keeps those attempts on the long
  // limit.
  std::optional<SteadyTime> unreachable_since;
  std::optional<SteadyTime> last_network_change;
  // While set, a failed attempt of whatever kind leads to the removal wait instead of the
  // back-off. A session that opens clears it.
  bool removed_known = false;
  // Asks for one attempt without delay; session_body clears it as it grants that.
  bool asleep = false;
  bool reached_once = false;
  // The readings detect_sleep compares with and renews. They are also read afresh before each
  // attempt and when a session's loop starts.
  ClockPair clocks;
  // Shared by the sessions one after another, so that a report of the
  // last one still on its way goes before the next one's.
  std::shared_ptr<RunAsReportOutbox> reports;
};

Task<Result<void>> send_audit_records(mesh::SharedSend& send, AuditLog& audit, AuditCursor& cursor) {
  for (;;) {
    auto records = ship_audit_records(audit, cursor, audit_batch_records, audit_batch_bytes);
    if (records.empty()) co_return Result<void>{};
    // Has to be worked out before the records are moved into the report.
    const AuditCursor after = audit_cursor_after(records);
    proto::StreamReport report = proto::stream_report::AuditRecords{std::move(records)};
    if (auto sent = co_await mesh::send_locked(send, proto::encode_body(report)); !sent)
      co_return fail(std::move(sent).error().context("sending audit records"));
    // Moves on only after the batch was sent, so after a failed send the cursor still stands
    // before the unsent records.
    cursor = after;
  }
}

// The addresses to report now: the endpoint's, with the public address in
// front once a lookup found it.
proto::DeviceAddrs addresses_to_report(const ControlSession& s, https::PublicAddress& public_address) {
  proto::DeviceAddrs addrs = mesh::own_addresses_of(*s.endpoint);
  https::add_public_address(public_address, addrs);
  return addrs;
}

void note_names(const we::Snapshot& state, Bookkeeping& book) {
  book.network = state.network;
  book.name = state.device.name;
}

// What the control plane says of other computers with this machine's key.
void note_copies(const we::Twins& twins, const proto::EndpointId& me, Bookkeeping& book) {
  const auto mine = std::find_if(twins.twins.begin(), twins.twins.end(), [&](const auto& t) { return t.device == me; });
  // copy_told makes each change heard once: the first list with this machine in it warns, further
  // ones are silent, and the first list without it says so and arms the warning again. It is kept
  // in the Bookkeeping, so a reconnect does not repeat the warning.
  if (mine != twins.twins.end() && !book.copy_told) {
    log().warn("this machine's key is in use on another computer too, at {}: the control plane serves this machine, "
               "at {}, and refuses the other one while both run; {}",
               mine->refused, mine->served, proto::join_copy_advice(proto::DeviceKind::Agent, book.name, book.network));
    book.copy_told = true;
  } else if (mine == twins.twins.end() && book.copy_told) {
    log().info("the control plane no longer hears from another computer with this machine's key");
    book.copy_told = false;
  }
}

// One session on an open watch that started with the addresses `started`,
// until it ends.
Task<SessionEnd> follow_session(ControlSession& s, Bookkeeping& book, std::shared_ptr<mesh::ControlWatch> watch,
                                https::PublicAddress& public_address, proto::DeviceAddrs started) {
  Trust& trust = *s.agent.trust;
  Clock& clock = trust.clock();
  auto executor = co_await boost::asio::this_coro::executor;
  // The pump holds the watch (and with it its tasks) while it runs.
  std::shared_ptr<mesh::WatchContext> ctx(watch, &watch->context);
  const std::shared_ptr<p2p::Connection> conn = watch->context.connection;
  // Points into the watch, which the by-value `watch` in this frame keeps alive.
  mesh::SharedSend& send = *watch->send;
  // The first message went through the same overlay as the later ones.
  proto::WatchEvent first = std::move(watch->first);
  auto mailbox = std::make_shared<WatchMailbox>();
  // Nobody awaits the pump. It ends when its put is refused or the watch fails, which is why each
  // return below goes through `closing`.
  boost::asio::co_spawn(executor, pump_watch(ctx, mailbox), boost::asio::detached);

  if (const auto* state = std::get_if<we::Snapshot>(&first)) note_names(*state, book);
  if (!book.reached_once) {
    book.reached_once = true;
    if (const auto* state = std::get_if<we::Snapshot>(&first))
      log().info("online at the control plane of the network {} as {}", state->network, state->device.name);
  }
  // Must run before the resets below. `attempt` counts failures only, so three failed attempts and
  // this one are logged as 4 tries.
  if (book.unreachable_since) {
    const double secs = std::chrono::duration<double>(clock.steady_now() - *book.unreachable_since).count();
    log().info("reconnected to the control plane after {:.1f} s ({} tries)", secs, book.attempt + 1);
  }
  book.unreachable_since.reset();
  book.last_network_change.reset();
  book.attempt = 0;
  if (book.removed_known) {
    book.removed_known = false;
    log().info("this machine is in its network again");
  }
  // Closing the connection and the mailbox lets the pump finish; otherwise it would go on holding
  // the watch after the session.
  auto closing = [&](SessionEnd end) {
    conn->close(0, "done");
    mailbox->close();
    return end;
  };
  // The first event came with the watch's start and not through the mailbox, so it is applied
  // here, before the loop.
  const auto applied =
      apply_network_state(first, s.endpoint.get(), trust, mesh::rules::keeper_has_rules(*s.keeper), s.state_dir);
  if (std::holds_alternative<apply_outcome::Removed>(applied)) co_return closing(session_end::Removed{});
  if (std::holds_alternative<apply_outcome::RelaysChanged>(applied)) co_return closing(session_end::RelaysChanged{});

  // Empty until the control plane says where to start. Audit changes before that send nothing, and
  // nothing is missed, because the start position makes everything from there go out.
  std::optional<AuditCursor> shipping;
  // Starts as the list sent with the watch, so the first tick does not send the same addresses
  // again.
  std::optional<proto::DeviceAddrs> sent_addrs = std::move(started);
  auto report_reader = trust.run_as().report().reader();
  bool report_pending = true;  // the current report goes out right after every connection
  // Turns false when the reader reports that no more changes will come. The wait is then left out,
  // since one that ends at once would make the loop spin.
  bool report_open = true;
  auto audit_reader = s.agent.audit->latest().reader();
  bool audit_open = true;
  // Already due, so the first round may tick at once and send a public address found while the
  // watch was being opened.
  SteadyTime next_tick = clock.steady_now();
  book.clocks = read_clocks(clock);

  for (;;) {
    std::optional<Result<proto::WatchEvent>> item;
    enum class Wake { none, tick, report, audit, item };
    Wake wake = Wake::none;
    for (;;) {
      // The four sources are polled in turn from a random start, so a busy one cannot starve the
      // others. A start of 2 looks at audit, mailbox, tick, report.
      const std::size_t start = random_below(4);
      for (std::size_t i = 0; i < 4 && wake == Wake::none; ++i) {
        switch ((start + i) % 4) {
          case 0:
            if (clock.steady_now() >= next_tick) wake = Wake::tick;
            break;
          case 1:
            if (report_open && (report_pending || report_reader.has_changed())) wake = Wake::report;
            break;
          case 2:
            if (audit_open && audit_reader.has_changed()) wake = Wake::audit;
            break;
          case 3:
            // The assignment already takes the message out of the mailbox, so the wake must be set
            // in the same step or the message would be lost.
            if ((item = mailbox->try_take())) wake = Wake::item;
            break;
        }
      }
      if (wake != Wake::none) break;
      // A message put after the poll above but before this reading is already counted in the
      // epoch, and waiting would sleep through it. The second try_take catches it.
      const std::uint64_t mail_seen = mailbox->epoch();
      if ((item = mailbox->try_take())) {
        wake = Wake::item;
        break;
      }
      std::vector<Task<void>> waits;
      // A fixed point in time, so rounds woken by the other sources do not push the tick back.
      waits.push_back(clock.sleep_until(next_tick));
      if (report_open)
        waits.push_back([](Watch<std::optional<proto::Report>>::Reader& r, bool& open) -> Task<void> {
          open = co_await r.changed();
        }(report_reader, report_open));
      if (audit_open)
        waits.push_back([](Watch<std::uint64_t>::Reader& r, bool& open) -> Task<void> {
          open = co_await r.changed();
        }(audit_reader, audit_open));
      waits.push_back(mailbox->wait(mail_seen));
      // This does not tell which wait ended; the next round polls the sources again to find out.
      co_await first_of(std::move(waits));
    }

    switch (wake) {
      case Wake::tick: {
        // Counted from now and not from the last due time, so a late tick is not followed by a
        // burst of others.
        next_tick = clock.steady_now() + session_tick;
        if (detect_sleep(book.clocks, clock, session_tick)) {
          log().info("the computer was asleep; connecting to the control plane again");
          book.asleep = true;
          co_return closing(session_end::Asleep{});
        }
        auto addrs = addresses_to_report(s, public_address);
        // Compares with what was last sent, and sent_addrs changes only once a send succeeded.
        if (!sent_addrs || !(sent_addrs->relays == addrs.relays && sent_addrs->direct == addrs.direct)) {
          proto::StreamReport report = proto::stream_report::Addresses{addrs};
          if (auto sent = co_await mesh::send_locked(send, proto::encode_body(report)); !sent)
            co_return closing(session_end::Lost{std::move(sent).error().context("sending addresses")});
          sent_addrs = std::move(addrs);
        }
        break;
      }
      case Wake::report: {
        report_pending = false;
        // Only hands the report over. It travels on another connection, so a slow or failed one
        // neither blocks nor ends this session.
        if (auto report = report_reader.get()) book.reports->post(executor, std::move(*report));
        break;
      }
      // The value read is dropped; what to send follows from the cursor and the log.
      case Wake::audit: {
        (void)audit_reader.get();
        if (shipping) {
          if (auto shipped = co_await send_audit_records(send, *s.agent.audit, *shipping); !shipped)
            co_return closing(session_end::Lost{std::move(shipped).error()});
        }
        break;
      }
      case Wake::item: {
        // An error is the pump's last item, so no further event can follow on this watch.
        if (!*item) co_return closing(session_end::Lost{std::move(*item).error()});
        if (const auto* state = std::get_if<we::Snapshot>(&**item)) note_names(*state, book);
        if (const auto* twins = std::get_if<we::Twins>(&**item)) note_copies(*twins, s.endpoint->id(), book);
        auto outcome = apply_network_state(**item, s.endpoint.get(), trust, mesh::rules::keeper_has_rules(*s.keeper),
                                           s.state_dir);
        if (const auto* from = std::get_if<apply_outcome::ShipFrom>(&outcome)) {
          s.agent.audit->set_post_quantum(from->wake);
          // Replaces an earlier cursor, so the control plane can move the position during a
          // session. The records from there go out at once, without waiting for the next audit
          // change.
          shipping = audit_cursor_from(we::AuditPosition{from->log, from->seq, from->wake});
          if (auto shipped = co_await send_audit_records(send, *s.agent.audit, *shipping); !shipped)
            co_return closing(session_end::Lost{std::move(shipped).error()});
        } else if (std::holds_alternative<apply_outcome::Removed>(outcome)) {
          co_return closing(session_end::Removed{});
        } else if (std::holds_alternative<apply_outcome::RelaysChanged>(outcome)) {
          co_return closing(session_end::RelaysChanged{});
        }
        break;
      }
      case Wake::none:
        break;
    }
  }
}

void tell_network_changed(ControlSession& s, Bookkeeping& book, Clock& clock) {
  const SteadyTime now = clock.steady_now();
  if (!book.asleep && book.last_network_change && now - *book.last_network_change < network_change_gap) return;
  s.endpoint->network_changed();
  if (!book.asleep) book.last_network_change = now;
}

// Taken by value, so this frame owns the endpoint, the agent and the keeper that the awaited
// functions borrow.
Task<void> session_body(ControlSession s) {
  Trust& trust = *s.agent.trust;
  Clock& clock = trust.clock();
  const proto::EndpointId me = s.endpoint->id();
  Bookkeeping book;
  // The callback has its own hold on the endpoint, so a report still on its way does not depend on
  // this frame.
  book.reports =
      std::make_shared<RunAsReportOutbox>([endpoint = s.endpoint, control = s.control](proto::Report report) {
        return send_run_as_report(std::move(report), endpoint, control);
      });
  // Read once. That is enough, because a change of the network's relays ends this function.
  std::vector<std::string> relay_urls;
  for (const auto& relay : s.endpoint->relays()) relay_urls.push_back(relay.url);
  https::PublicAddress public_address = https::new_public_address(relay_urls, *s.endpoint, s.agent.tasks, clock);
  for (;;) {
    // Makes the sleep check after a failed attempt measure that attempt alone, without the
    // back-off before it.
    book.clocks = read_clocks(clock);
    const Duration limit =
        (book.attempt >= 10 || !book.unreachable_since) ? Duration(long_limit) : Duration(short_limit);
    proto::DeviceAddrs addresses = addresses_to_report(s, public_address);
    auto opened = co_await open_watch(s, limit, addresses);
    bool wait_after_removal = false;
    if (opened && book.aside) {
      log().info("the control plane serves this machine again: the other computer with its key is gone; serving "
                 "on the network's relays again");
      (*opened)->context.connection->close(0, "done");
      s.back_on_relays.set(true);
      co_return;
    }
    if (opened) {
      auto end = co_await follow_session(s, book, std::move(*opened), public_address, std::move(addresses));
      if (std::holds_alternative<session_end::RelaysChanged>(end)) {
        s.relays_changed.set(true);
        co_return;
      }
      if (std::holds_alternative<session_end::Removed>(end)) {
        log().error("this machine was removed from its network; nobody from the network can connect now");
        book.removed_known = true;
        wait_after_removal = true;
      } else {
        if (const auto* lost = std::get_if<session_end::Lost>(&end)) {
          // The connection may break before a tick has noticed the sleep, so the clocks are
          // compared here as well. An Asleep end was already logged by the session.
          if (detect_sleep(book.clocks, clock, session_tick)) {
            log().info("the computer was asleep; connecting to the control plane again");
            book.asleep = true;
          } else {
            log().warn("lost the control plane: {}; keeping the last access list", causes_text(lost->error));
          }
        }
        if (!book.unreachable_since) book.unreachable_since = clock.steady_now();
        tell_network_changed(s, book, clock);
      }
    } else {
      const Error& error = opened.error();
      if (is_not_enrolled(error)) {
        // Applied at each such refusal, but logged only the first time.
        apply_removal(trust, s.state_dir);
        if (!book.removed_known)
          log().error("the control plane does not know this machine (removed?); join again with a new key");
        book.removed_known = true;
      }
      if (book.removed_known) {
        wait_after_removal = true;
      } else if (const auto* refusal = key_in_use_elsewhere(error)) {
        // Only the first refusal leaves the relays; open_watch has by then kept the direct
        // addresses the connection had.
        if (!book.aside) {
          log().warn("{}; meanwhile this machine stays off the network's relays, which the other one uses, and asks "
                     "the control plane again on its direct way",
                     refusal->message);
          book.aside = true;
          co_await s.endpoint->leave_relays_when_idle(std::chrono::milliseconds(0));
        } else {
          log().debug("the control plane still serves this machine's key on another computer");
        }
        // Stops at the maximum. Wrapping to zero would bring back the short limit and the first
        // failure's log line.
        if (book.attempt < UINT32_MAX) ++book.attempt;
      } else if (book.aside) {
        // Off the relays the direct way was the only one; without it this
        // machine would wait for good. Back on them it asks as at its start.
        log().info("cannot ask the control plane off the relays: {}; serving on the network's relays again",
                   causes_text(error));
        s.back_on_relays.set(true);
        co_return;
      } else {
        bool asleep = book.asleep || detect_sleep(book.clocks, clock, limit);
        book.asleep = asleep;
        bool quiet = asleep;
        if (asleep) {
          // After a sleep the count starts again, so this failure gets the quiet line, and with
          // the outage's start set the next attempts use the short limit.
          book.attempt = 0;
          book.last_network_change.reset();
          if (!book.unreachable_since) book.unreachable_since = clock.steady_now();
        } else {
          quiet = endpoint_has_no_network(*s.endpoint);
        }
        // The count before the increase: 0 marks the first failure, the later ones go to debug.
        const std::uint32_t n = book.attempt;
        if (book.attempt < UINT32_MAX) ++book.attempt;
        if (n == 0 && quiet) {
          log().info("cannot reach the control plane yet (asleep or no network): {}", causes_text(error));
        } else if (n == 0) {
          log().warn("cannot reach the control plane: {}; keeping the last access list", causes_text(error));
        } else {
          log().debug("cannot reach the control plane: {} attempt={}", causes_text(error), book.attempt);
        }
      }
    }
    if (wait_after_removal) {
      // False means the signed rules no longer list this machine; the removal is final and the
      // session ends.
      if (auto listed = co_await wait_while_rules_list_machine(*s.keeper, me, clock); !listed) co_return;
      continue;
    }
    if (book.asleep) {
      // Good for one attempt only; left set, the loop would retry without a pause.
      book.asleep = false;
      continue;
    }
    // A session just lost has attempt 0 and a first failure has 1, and both ask for step 0; a
    // second failure asks for step 1. The test keeps 0 - 1 from wrapping to a huge unsigned
    // number.
    co_await clock.sleep(mesh::backoff_delay(book.attempt == 0 ? 0 : book.attempt - 1));
  }
}

}  // namespace

bool is_not_enrolled(const Error& e) {
  const auto* refusal = mesh::control_refusal(e);
  return refusal && refusal->code == proto::ControlErrorCode::NotEnrolled;
}

// Use the result only while `e` is alive.
const proto::ControlError* key_in_use_elsewhere(const Error& e) {
  const auto* refusal = mesh::control_refusal(e);
  if (!refusal || refusal->code != proto::ControlErrorCode::Forbidden) return nullptr;
  // The code alone does not decide; the message must begin with the agreed text. Any other
  // Forbidden refusal gives null and is treated as an ordinary failure.
  return refusal->message.starts_with(proto::key_in_use_elsewhere_text) ? refusal : nullptr;
}

Task<bool> wait_while_rules_list_machine(mesh::rules::Keeper& keeper, const proto::EndpointId& me, Clock& clock) {
  if (!mesh::trust::keeper_lists_device(keeper, me)) co_return false;
  // The rules are looked at before the wait, so a machine dropped from them meanwhile is noticed
  // after one more attempt.
  co_await clock.sleep(60s);
  co_return true;
}

ClockPair read_clocks(Clock& clock) { return ClockPair{clock.now_ms(), clock.steady_now()}; }

bool detect_sleep(ClockPair& pair, Clock& clock, Duration expected) {
  const ClockPair now = read_clocks(clock);
  const ClockPair before = pair;
  // Renewed before any return, so each call measures from the one before.
  pair = now;
  // The wall clock was set back. This also keeps the unsigned subtraction below from wrapping.
  if (now.wall_ms < before.wall_ms) return false;
  const auto wall = std::chrono::milliseconds(now.wall_ms - before.wall_ms);
  const auto mono = now.steady > before.steady ? now.steady - before.steady : Duration{0};
  // Take a 5 s tick and 100 s of wall time. If the monotonic clock stood still in the sleep and
  // shows 5 s, the first test holds (100 > 35). If it ran on and shows 100 s, only the second does
  // (100 > 5 + 30). A wall clock set forward by more than 30 s counts as a sleep too.
  return wall > mono + sleep_slack || wall > expected + sleep_slack;
}

Task<void> expiry_ticker(std::shared_ptr<Trust> trust) {
  // Has no end of its own; the race in run_control_session ends it. The first pass runs before the
  // first sleep.
  for (;;) {
    trust->expire_control_entries(trust->clock().now_ms());
    co_await trust->clock().sleep(expiry_tick);
  }
}

Task<void> send_run_as_report(proto::Report report, std::shared_ptr<p2p::Endpoint> endpoint,
                              proto::EndpointId control) {
  proto::ControlRequestKind request = proto::control_request::RunAsReport{report};
  // The shared pointer is a by-value parameter, so the endpoint lives until the answer is in, even
  // if the session is gone.
  auto answer = co_await mesh::control_request(real_clock(), *endpoint, control, run_as_report_limit,
                                               std::move(request));
  if (!answer) log().info("the control plane did not take what commands run as here: {}", answer.error().text());
}

void RunAsReportOutbox::post(const boost::asio::any_io_executor& executor, proto::Report report) {
  {
    std::lock_guard lock(mutex_);
    // Replaces a report not yet taken: with A on its way, posting B and then C sends A and C, and
    // B is dropped.
    next_ = std::move(report);
    if (sending_) return;
    // Set under the same lock as the test above, so two posts cannot start two drains.
    sending_ = true;
  }
  // Needs the outbox to be owned by a shared pointer; the drain holds it until nothing is left to
  // send.
  boost::asio::co_spawn(executor, drain(shared_from_this()), boost::asio::detached);
}

Task<void> RunAsReportOutbox::drain(std::shared_ptr<RunAsReportOutbox> self) {
  for (;;) {
    std::optional<proto::Report> report;
    {
      std::lock_guard lock(self->mutex_);
      report = std::move(self->next_);
      self->next_.reset();
      // Cleared under the lock that found the slot empty. Between two separate locks a post could
      // see sending_ still true and leave a report that nobody would send.
      if (!report) self->sending_ = false;
    }
    if (!report) co_return;
    // Sent without the lock, so a post during the send does not block.
    co_await self->send_(std::move(*report));
  }
}

Task<void> run_control_session(ControlSession session) {
  // Copied before the session is moved: the order in which the two arguments below are evaluated
  // is not fixed.
  auto trust = session.agent.trust;
  (void)co_await detail::race_first(session_body(std::move(session)), expiry_ticker(trust));
}

}  // namespace quorvel::daemon
