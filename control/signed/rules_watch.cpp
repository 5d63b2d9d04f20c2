// The rules watch: one bidirectional stream that stays open while a device
// follows its network's signed rules.
//
//   server -> device   TrustAnswer frames: the answer Get would give, first at
//                      once and then whenever it differs from the last sent
//   device -> server   check reports: frames of at most 64 bytes whose body is
//                      one varint, the newest version the device has checked
//
// The watch wakes on announcements of its network, after 600 seconds, one
// millisecond after the next client device of the network passes the age
// limit, and every 5 seconds for a device that signs the rules (so that it
// sees check reports, which announce nothing).

#include "control/signed/rules_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/timeout.hpp"
#include "control/server/rows_cache.hpp"
#include "control/server/watch_costs.hpp"
#include "control/signed/handlers.hpp"
#include "control/signed/trust_codec.hpp"
#include "proto/frame.hpp"

namespace quorvel::signed_rules {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t report_limit_bytes = 64;
constexpr auto report_pause = 200ms;
constexpr auto idle_wait = 600s;
constexpr auto signer_wait = 5s;
constexpr auto send_limit = 300s;
constexpr std::uint64_t stalled_reset_code = 0;
// How often a waiting watch looks whether its peer went away.
constexpr auto peer_check = 10s;

// What is kept of an answer to tell whether the next one differs.
struct Kept {
  TrustAnswer reduced;
  std::optional<std::uint64_t> newest;
  bool operator==(const Kept& o) const { return newest == o.newest && reduced == o.reduced; }
};

Kept reduce(const TrustAnswer& answer) {
  Kept kept{answer, std::nullopt};
  if (auto* s = std::get_if<proto::trust_answer::State>(&kept.reduced)) {
    if (!s->state.headers.empty()) kept.newest = s->state.headers.back().header.number;
    s->state.headers.clear();
    s->state.document.clear();
    s->state.directory.clear();
    s->state.seals.clear();
  }
  return kept;
}

}  // namespace
}  // namespace quorvel::signed_rules

namespace quorvel::server {

// One answer of the watch with its frame and what is compared of it. The
// frame is one buffer that every watch sending it holds, rather than a copy
// in each stream.
struct SharedRulesAnswer {
  signed_rules::TrustAnswer answer;
  proto::FrameResult<std::shared_ptr<const std::vector<std::uint8_t>>> frame;
  signed_rules::Kept kept;
};

}  // namespace quorvel::server

namespace quorvel::signed_rules {
namespace {

using server::SharedRulesAnswer;

// A device that takes nothing for send_limit has its stream reset by one
// timer of the server, which ends the write: a race of a timer against
// every answer's write would cost more than the write itself, which almost
// always finds room at once.
Task<Result<void>> send_answer(const ControlServer& server, const std::shared_ptr<p2p::QuicSendStream>& send,
                               const proto::FrameResult<std::shared_ptr<const std::vector<std::uint8_t>>>& frame) {
  if (!frame) co_return fail(frame.error().to_error());
  auto settled = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto stall = [settled, weak = std::weak_ptr<p2p::QuicSendStream>(send)] {
    if (settled->exchange(true)) return;
    if (auto held = weak.lock()) (void)held->reset(stalled_reset_code);
  };
  auto due = server.inner().deadlines.call_at(server.clock().steady_now() + send_limit, std::move(stall), executor);
  Result<void> sent;
  const std::shared_ptr<const std::vector<std::uint8_t>>& bytes = *frame;
  for (std::size_t at = 0; at < bytes->size();) {
    auto took = co_await send->write_shared(bytes, at);
    if (!took || *took == 0) {
      sent = fail(took ? Error("failed to write whole buffer", ErrorKind::write_zero).context("stream i/o")
                       : std::move(took).error().context("stream i/o"));
      break;
    }
    at += *took;
  }
  if (settled->exchange(true)) co_return fail(deadline_elapsed());
  co_return sent;
}

// An answer's frame, to be held by every stream that sends it.
proto::FrameResult<std::shared_ptr<const std::vector<std::uint8_t>>> frame_of(const TrustAnswer& answer) {
  const auto body = encode_trust_answer(answer);
  auto frame = proto::frame_bytes(body);
  if (!frame) return proto::frame_fail(std::move(frame).error());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame));
}

// A reported number is kept capped at the newest stored version.
Result<void> record_report(const ControlServer& server, const Bytes32& device, const std::string& network,
                           std::uint64_t number) {
  auto store = server.lock_store();
  auto known = store::store_load_trust(store, network);
  if (!known) return fail(known.error().to_error());
  const std::uint64_t value = *known ? std::min(number, (*known)->newest_number()) : 0;
  auto set = store::store_set_checked(store, device, value);
  if (!set) return fail(set.error().to_error());
  return {};
}

// Ends on a read failure, an oversized or undecodable report, the device's
// end of stream, or when the connection closes.
Task<void> read_check_reports(ControlServer server, std::shared_ptr<RecvStream> recv, Bytes32 device,
                              std::string network, std::shared_ptr<std::atomic<bool>> ended) {
  for (;;) {
    auto body = co_await proto::read_frame(*recv, report_limit_bytes);
    if (!body || ended->load()) co_return;
    auto number = proto::decode_body<std::uint64_t>(*body);
    if (!number) co_return;
    if (auto recorded = record_report(server, device, network, *number); !recorded) {
      trust_log().info("stream about signed rules ended: {}", recorded.error().text());
      co_return;
    }
    co_await server.clock().sleep_until(server.clock().steady_now() + report_pause);
  }
}

// The watcher, and the rows of its network as every watch of it shares them.
struct Seen {
  Caller caller;
  std::shared_ptr<const server::NetworkRows> rows;
};

// With `noticed` (the watch woke for notices of its network), as
// network_rows takes it.
Refusable<Seen> look(const ControlServer& server, const Bytes32& watcher, const std::string& network, bool noticed) {
  if (!network.empty()) {
    auto rows = server::network_rows(server, network, noticed);
    if (!rows) return quorvel::unexpected<proto::ControlError>(std::move(rows).error());
    if (const auto* stored = (*rows)->find(watcher)) return Seen{caller_from(*stored, server.now_ms()), *rows};
  }
  // Not among the devices of the network it watched: moved or gone.
  auto caller = signed_rules::caller_device(server, watcher);
  if (!caller) return quorvel::unexpected<proto::ControlError>(std::move(caller).error());
  auto rows = server::network_rows(server, caller->network);
  if (!rows) return quorvel::unexpected<proto::ControlError>(std::move(rows).error());
  return Seen{std::move(*caller), std::move(*rows)};
}

// A machine that does not sign the rules gets what every such machine of
// the network gets after the same version: the answer is made once for a set
// of rows and a starting version. A waiting device's refusal names it, and a
// person's device or a signer sees more; theirs are their own.
std::shared_ptr<const SharedRulesAnswer> answer_for(const ControlServer& server, const Seen& seen,
                                                    std::optional<std::uint64_t> since) {
  const Caller& caller = seen.caller;
  const bool alike = !caller.person && caller.status == Status::Active &&
                     !(seen.rows->trust && in_signers(*seen.rows->trust, caller.id));
  const std::string key = since ? std::to_string(*since) : std::string("none");
  if (alike) {
    if (auto found = seen.rows->rules_answers.find(key)) return found;
  }
  Reply reply;
  {
    auto store = server.lock_store();
    // The watches of a network wake together and queue here: whoever comes
    // after the first takes the answer it made.
    if (alike) {
      if (auto found = seen.rows->rules_answers.find(key)) return found;
    }
    reply = answer_get(store, caller, seen.rows->trust, since);
  }
  auto made = std::make_shared<SharedRulesAnswer>();
  made->answer = reply ? std::move(*reply) : TrustAnswer(proto::trust_answer::Refused{reply.error()});
  made->frame = frame_of(made->answer);
  made->kept = reduce(made->answer);
  if (alike) seen.rows->rules_answers.keep(key, made);
  return made;
}

}  // namespace

Task<Result<void>> serve_rules_watch(ControlServer server, Bytes32 watcher, std::optional<std::uint64_t> since,
                                     std::shared_ptr<p2p::Connection> conn, std::shared_ptr<p2p::QuicSendStream> send,
                                     std::shared_ptr<RecvStream> recv) {
  // Woken by every notice of a change and by the server's timers.
  auto wake = std::make_shared<Notifier>();
  auto changes = server.inner().changes.subscribe_waking(wake);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  struct EndFlag {
    std::shared_ptr<std::atomic<bool>> flag;
    ~EndFlag() { flag->store(true); }
  } end_flag{ended};

  std::string network;
  {
    auto caller = signed_rules::caller_device(server, watcher);
    if (caller) network = caller->network;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto reader = read_check_reports(server, recv, watcher, network, ended);
  boost::asio::co_spawn(executor, std::move(reader), boost::asio::detached);

  std::optional<Kept> previous;
  bool noticed = false;  // this cycle follows notices of the network's changes
  const auto costs = server.part<server::RulesWatchCosts>();
  server::PhaseClock phases;
  for (;;) {
    // Answer steps.
    phases.restart();
    costs->cycles.fetch_add(1, std::memory_order_relaxed);
    auto seen = look(server, watcher, network, noticed);
    if (!seen) {
      if (seen.error().code != proto::ControlErrorCode::NotEnrolled) co_return fail(seen.error().message);
      const TrustAnswer refusal = proto::trust_answer::Refused{seen.error()};
      const auto frame = frame_of(refusal);
      auto sent = co_await send_answer(server, send, frame);
      (void)sent;
      co_return Result<void>{};
    }
    network = seen->caller.network;
    for (;;) {
      auto answer = answer_for(server, *seen, since);
      phases.mark(costs->build_ns);
      if (!previous || !(*previous == answer->kept)) {
        phases.mark(costs->encode_ns);
        auto sent = co_await send_answer(server, send, answer->frame);
        phases.mark(costs->send_ns);
        costs->sent.fetch_add(1, std::memory_order_relaxed);
        if (!sent) co_return fail(std::move(sent).error());
        previous = answer->kept;
      } else {
        phases.mark(costs->encode_ns);
      }
      const auto* state = std::get_if<proto::trust_answer::State>(&answer->answer);
      if (state && !state->state.headers.empty()) since = state->state.headers.back().header.number;
      if (!state || !state->state.more) break;
    }

    // Wait steps.
    Duration wait = idle_wait;
    {
      const std::uint64_t now = server.now_ms();
      if (auto expiry = seen->rows->next_expiry(now)) {
        wait = std::min<Duration>(wait, std::chrono::milliseconds(*expiry - now + 1));
      }
      if (seen->rows->trust && in_signers(*seen->rows->trust, watcher)) wait = std::min<Duration>(wait, signer_wait);
    }
    const SteadyTime deadline = server.clock().steady_now() + wait;
    // One timer of the server wakes the watch at the end of each slice.
    DeadlineList::Due due;
    SteadyTime slice_end{};
    bool again = false;
    while (!again) {
      const auto epoch = wake->epoch();
      auto next = changes.try_recv();
      if (!next) {
        const SteadyTime now = server.clock().steady_now();
        if (now >= deadline) break;
        if (conn->close_reason()) co_return Result<void>{};
        if (now >= slice_end) {
          slice_end = std::min<SteadyTime>(deadline, now + peer_check);
          due = server.inner().deadlines.wake_at(slice_end, wake, executor);
        }
        co_await wake->wait(epoch);
        continue;
      }
      if (const auto* change = std::get_if<server::NetworkChange>(&*next)) {
        // The rules' answer does not show other devices' presence or
        // addresses: only what changes the rows, or this device, counts.
        again = change->network == network && (!change->device || *change->device == watcher);
      } else if (std::holds_alternative<server::Missed>(*next)) {
        again = true;
      } else {
        co_return Result<void>{};
      }
    }
    noticed = again;
  }
}

}  // namespace quorvel::signed_rules
