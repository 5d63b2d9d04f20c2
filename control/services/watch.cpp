/*
 * Keeps a peer's view of its state current by looping: look up the caller, encode the state, send
 * it if it differs, then sleep until something may have changed it. Each pass computes the whole
 * state afresh, so a change event serves only as a reason to look again.
 */
#include "control/services/watch.hpp"

#include <algorithm>
#include <optional>

#include "base/timeout.hpp"
#include "control/store/networks.hpp"
#include "proto/frame.hpp"

namespace quorvel::services {

namespace {

// The body is held by reference, so the caller must keep it alive until this task has ended.
Task<Result<void>> send_state(Clock& clock, SendStream& send, const std::vector<std::uint8_t>& body) {
  auto write = [&]() -> Task<Result<void>> {
    auto written = co_await proto::write_frame(send, body);
    if (!written) co_return fail(written.error().to_error());
    co_return Result<void>{};
  };
  auto task = write();
  co_return co_await with_timeout(clock, watch_send_limit, std::move(task));
}

}  // namespace

Task<Result<void>> serve_watch(server::ControlServer server, SendStream& send, proto::EndpointId caller,
                               WatchState state) {
  Clock& clock = server.clock();
  // Subscribed before the first state is made, so that a change made while
  // it is made or sent wakes the watch again.
  auto changes = server.inner().changes.subscribe();
  std::optional<std::vector<std::uint8_t>> last;
  for (;;) {
    auto found = server::caller_device(server, caller);
    // NotEnrolled goes on, so that the state function can encode the refusal and the peer receives
    // it before the watch ends below.
    if (!found && found.error().code != proto::ControlErrorCode::NotEnrolled) co_return fail(found.error().message);
    std::vector<std::uint8_t> answer = state(server, found);
    if (!last || *last != answer) {
      auto sent = co_await send_state(clock, send, answer);
      if (!sent) co_return fail(std::move(sent).error());
      last = std::move(answer);
    }
    if (!found) co_return Result<void>{};
    const std::string network = found->network;

    const std::uint64_t now_ms = clock.now_ms();
    store::StoreResult<std::optional<std::uint64_t>> expiry = [&] {
      auto locked = server.lock_store();
      return store::store_next_expiry(locked, network, now_ms);
    }();
    if (!expiry) co_return fail(expiry.error().display());
    Duration wait = watch_longest_wait;
    if (*expiry) {
      // The extra millisecond puts the next pass after the expiry: one at 5000 seen at 4000 waits
      // 1001 ms, and one already past waits 1 ms.
      const std::uint64_t ahead = **expiry > now_ms ? **expiry - now_ms : 0;
      wait = std::min<Duration>(wait, std::chrono::milliseconds(ahead + 1));
    }
    // Fixed once per pass: after 200 s of other networks' changes, a 600 s wait has 400 s left.
    const SteadyTime deadline = clock.steady_now() + wait;

    bool again = false;
    while (!again) {
      const SteadyTime now = clock.steady_now();
      if (now >= deadline) break;
      auto next = changes.recv();
      auto event = co_await with_timeout(clock, deadline - now, std::move(next));
      if (!event) break;  // the timer
      if (const auto* change = std::get_if<server::NetworkChange>(&*event)) {
        again = change->network == network;
      } else if (std::holds_alternative<server::Missed>(*event)) {
        // The lost messages may have included a change of this network.
        again = true;
      } else {
        co_return Result<void>{};  // the server stops
      }
    }
  }
}

}  // namespace quorvel::services
