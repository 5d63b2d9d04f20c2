/*
 * Keeps a watch stream to the control plane open, and opens it again with growing pauses when it
 * fails. Each cycle connects, sends the watch request and takes a first event, then follows the
 * events while reporting this device's addresses on the same stream. What it learns goes out
 * through shared Watch values; the outcomes that end the loop, removal and changed relays, go out
 * as one piece of news on a channel. A separate loop asks from time to time whether the control
 * plane knows the device again.
 */
#include "network/control_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <variant>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/control_stream.hpp"
#include "mesh/control/watch.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/control/watch_start.hpp"
#include "mesh/device_info.hpp"
#include "mesh/endpoint_addrs.hpp"
#include "mesh/node.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/control_request.hpp"
#include "proto/frame.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;
namespace we = proto::watch_event;

namespace {

const Logger log = log_for("quorvel_network::service");

// A stream that has passed its first event. That event is kept here because it is already taken
// from the queue, and follow_stream must handle it before it waits for more.
struct OpenWatch {
  std::unique_ptr<mesh::WatchContext> context;
  std::shared_ptr<mesh::SharedSend> send;
  proto::WatchEvent first;
};

// The suffix keeps this service's entry apart from one that reports the plain host name: `pc`
// becomes `pc-network`.
proto::DeviceInfo service_device_info() {
  auto info = mesh::local_device_info();
  info.hostname += "-network";
  return info;
}

// One connection cycle up to the first message.
Task<Result<OpenWatch>> open_watch(p2p::Endpoint& endpoint, const proto::EndpointId& control,
                                   const fs::path& state_dir, Duration limit) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto conn = co_await mesh::connect_control(real_clock(), endpoint, control, limit);
  if (!conn) co_return fail(std::move(conn).error());
  // The watch is quiet while the network does not change, and both ends end
  // a connection that carried nothing for 30 s.
  (*conn)->set_keep_alive(mesh::watch_keep_alive);
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) {
    (*conn)->close(0, "done");
    co_return fail(std::move(stream).error().context("opening watch stream"));
  }
  OpenWatch out;
  out.context = std::make_unique<mesh::WatchContext>();
  out.context->connection = *conn;
  out.context->device = endpoint.id();
  // A membership that is absent or cannot be read does not stop the watch; the context then simply
  // has no keeper.
  if (auto membership = mesh::load_membership(state_dir); membership && *membership) {
    const auto network = mesh::rules_network_id((*membership)->network, control);
    out.context->keeper = mesh::rules::shared_keeper(endpoint.id(), network, state_dir);
  }
  const proto::ControlRequest request{proto::control_protocol_version,
                                      proto::control_request::Watch{service_device_info()}};
  const auto body = proto::encode_control_request(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) {
    (*conn)->close(0, "done");
    co_return fail(sent.error().to_error());
  }
  out.send = std::make_shared<mesh::SharedSend>(std::move(stream->send));
  // The reader runs on its own and fills context->items, so it has to be started before the wait
  // for the first event.
  boost::asio::co_spawn(executor, mesh::control_stream_reader(std::move(stream->recv), out.context->items),
                        boost::asio::detached);
  // The limit applies to connecting and again to this wait, not to their sum: with 10 s, a cycle
  // may take 20 s in these two steps alone.
  auto first = co_await with_timeout(limit, mesh::next_watch_event(*out.context));
  if (!first) {
    (*conn)->close(0, "done");
    if (first.error().kind() == ErrorKind::timed_out) co_return fail("timed out waiting for the control plane");
    co_return fail(std::move(first).error().context("reading the first watch event"));
  }
  // A refusal arrives as an ordinary event. It becomes an error that follow_control_plane can
  // recognise with control_refusal, to tell it from a broken connection.
  if (auto* refused = std::get_if<we::Error>(&*first)) {
    (*conn)->close(0, "done");
    co_return fail(mesh::control_refused(refused->error));
  }
  out.first = std::move(*first);
  co_return std::move(out);
}

// What outlives a single connection. `attempt` counts the failures since a stream was last open,
// and `lost_since` stays empty until an open stream has ended, so it also tells a reconnection
// from a first connection.
struct Cycles {
  std::uint32_t attempt = 0;
  std::optional<SteadyTime> lost_since;
  std::optional<SteadyTime> last_network_change;
  // The log said that the connection is gone, and has yet to say it is back.
  bool said_lost = false;
};

// Addresses reported on one stream.
struct Reported {
  // Tells "nothing sent yet" from "an empty set sent"; without it a device with no addresses would
  // not make its first report.
  bool any = false;
  proto::DeviceAddrs last;
};

// Sends only when the relays or direct addresses differ from the last report on this stream. The
// record is updated after the send succeeds, and a new stream starts with an empty one, so its
// first call sends.
Task<Result<void>> report_addresses(p2p::Endpoint& endpoint, mesh::SharedSend& send, Reported& reported) {
  auto addrs = mesh::own_addresses_of(endpoint);
  if (reported.any && addrs.relays == reported.last.relays && addrs.direct == reported.last.direct) {
    co_return Result<void>{};
  }
  const proto::StreamReport report = proto::stream_report::Addresses{addrs};
  const auto body = proto::encode_body(report);
  auto sent = co_await mesh::send_locked(send, body);
  if (!sent) co_return fail(std::move(sent).error().context("sending addresses"));
  reported.any = true;
  reported.last = std::move(addrs);
  co_return Result<void>{};
}

// Only `failed` leads to another connection; the other two end follow_control_plane.
enum class StreamEnd { failed, removed, relays_changed };

struct StreamOutcome {
  StreamEnd end = StreamEnd::failed;
  std::optional<Error> error;
};

// An established stream, its first message already taken.
Task<StreamOutcome> follow_stream(p2p::Endpoint& endpoint, const fs::path& state_dir, OpenWatch& open,
                                  Watch<std::optional<std::string>>& network_name, Watch<bool>& answers) {
  auto& context = *open.context;
  Reported reported;
  std::optional<proto::WatchEvent> event = std::move(open.first);
  // Due at once, so the first report goes out right after the first event is handled.
  SteadyTime next_tick = real_clock().steady_now();
  for (;;) {
    if (event) {
      if (auto* state = std::get_if<we::Snapshot>(&*event)) {
        network_name.set_if_changed(state->network);
        answers.set_if_changed(true);
        std::vector<mesh::AddressEntry> book;
        mesh::device_address_book(state->devices, book);
        mesh::add_address_entries(endpoint, book);
        // Relays are saved before anyone is told of them. A failure to save ends the stream as
        // failed, so the next connection's snapshot gives another chance.
        auto changed = mesh::update_membership_relays(state_dir, state->relays, proto::DeviceAddrs{}, state->fallback);
        if (!changed) co_return StreamOutcome{StreamEnd::failed, std::move(changed).error()};
        if (*changed) co_return StreamOutcome{StreamEnd::relays_changed, std::nullopt};
      } else if (std::holds_alternative<we::Gone>(*event)) {
        co_return StreamOutcome{StreamEnd::removed, std::nullopt};
      } else if (auto* refused = std::get_if<we::Error>(&*event)) {
        co_return StreamOutcome{StreamEnd::failed, mesh::control_refused(refused->error)};
      }
      event.reset();
    }
    const auto now = real_clock().steady_now();
    if (now >= next_tick) {
      // Late ticks are not skipped: each one checks the addresses again.
      next_tick += address_tick;
      auto sent = co_await report_addresses(endpoint, *open.send, reported);
      if (!sent) co_return StreamOutcome{StreamEnd::failed, std::move(sent).error()};
      continue;
    }
    // The wait lasts until the next tick at most, so a quiet stream still has its addresses
    // checked. Running out of time here is the tick itself, not a failure.
    auto next = co_await with_timeout(next_tick - now, mesh::next_watch_event(context));
    if (next) {
      event = std::move(*next);
      continue;
    }
    if (next.error().kind() == ErrorKind::timed_out) continue;
    co_return StreamOutcome{StreamEnd::failed, std::move(next).error()};
  }
}

// Called after each failed cycle, but passed on at most once per network_change_spacing. A skipped
// call leaves the time as it was, so frequent retries cannot put off the next one for good.
void tell_network_changed(p2p::Endpoint& endpoint, Cycles& cycles) {
  const auto now = real_clock().steady_now();
  // A clock that went backwards counts as too soon.
  if (cycles.last_network_change &&
      (now < *cycles.last_network_change || now - *cycles.last_network_change < network_change_spacing)) {
    return;
  }
  cycles.last_network_change = now;
  endpoint.network_changed();
}

}  // namespace

Task<void> send_news(Channel<ControlNews>& news, ControlNews value) { (void)co_await news.send(value); }

// Returns only after sending `removed` or `relays_changed`; other failures, refusals included, are
// retried without end.
Task<void> follow_control_plane(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control, fs::path state_dir,
                                Channel<ControlNews> news, Watch<std::optional<std::string>> control_problem,
                                Watch<std::optional<std::string>> network_name, Watch<bool> answers) {
  Cycles cycles;
  for (;;) {
    // The watch_again_limit is for the early retries after a stream that had worked. A first
    // connection, or one after many failures, gets watch_first_limit.
    const Duration limit = cycles.lost_since && cycles.attempt < watch_again_tries ? Duration(watch_again_limit)
                                                                                    : Duration(watch_first_limit);
    auto opened = co_await open_watch(*endpoint, control, state_dir, limit);
    std::optional<Error> error;
    if (!opened) {
      error = std::move(opened).error();
    } else {
      if (cycles.said_lost) {
        if (cycles.lost_since) {
          const std::chrono::duration<double> away = real_clock().steady_now() - *cycles.lost_since;
          log.info("connected to the control plane again after {:.1f} s", away.count());
        } else {
          log.info("connected to the control plane");
        }
      }
      cycles.said_lost = false;
      cycles.attempt = 0;
      cycles.lost_since.reset();
      // Forgotten so that the next loss is told to the endpoint at once, however recent the last
      // telling was.
      cycles.last_network_change.reset();
      control_problem.set(std::nullopt);
      auto outcome = co_await follow_stream(*endpoint, state_dir, *opened, network_name, answers);
      // Withdrawn before the news is sent, so a receiver of the news does not still find the
      // control plane marked as answering.
      answers.set_if_changed(false);
      opened->context->connection->close(0, "done");
      if (outcome.end == StreamEnd::removed) {
        co_await send_news(news, ControlNews::removed);
        co_return;
      }
      if (outcome.end == StreamEnd::relays_changed) {
        co_await send_news(news, ControlNews::relays_changed);
        co_return;
      }
      error = std::move(outcome.error);
      if (!error) error = Error("watch stream ended");
      if (!cycles.lost_since) cycles.lost_since = real_clock().steady_now();
    }
    // NotEnrolled means the device is out of the network, so retrying ends. Another refusal is
    // published and retried; an error that is no refusal leaves the published problem unchanged
    // until a connection opens.
    if (const auto* refusal = mesh::control_refusal(*error)) {
      if (refusal->code == proto::ControlErrorCode::NotEnrolled) {
        co_await send_news(news, ControlNews::removed);
        co_return;
      }
      control_problem.set(refusal->message);
    }
    const std::uint32_t before = cycles.attempt;
    // Stops at the maximum instead of wrapping to 0, which would log the loss as new and make
    // `attempt - 1` below huge.
    if (cycles.attempt != UINT32_MAX) ++cycles.attempt;
    if (before == 0) {
      log.info("no connection to the control plane: {}", error->text());
      cycles.said_lost = true;
    } else {
      log.debug("no connection to the control plane: {} attempt={}", error->text(), cycles.attempt);
    }
    tell_network_changed(*endpoint, cycles);
    // The first failure raises attempt from 0 to 1 and waits backoff_delay(0), the second waits
    // backoff_delay(1).
    co_await real_clock().sleep(mesh::backoff_delay(cycles.attempt - 1));
  }
}

// Sleeps first, then asks with a fresh node each round. The key is read again every time, and any
// failure, even an unreadable key, only means another round.
Task<void> wait_until_known_again(fs::path state_dir, mesh::Membership membership, Channel<ControlNews> news) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    co_await real_clock().sleep(known_again_every);
    // Starts as a failure, so only an answer to Whoami can end the loop.
    Result<void> known = fail("not asked");
    auto key = crypto::load_device_key(state_dir);
    if (!key) {
      known = fail(std::move(key).error());
    } else {
      std::vector<std::string> protocols;
      auto node = co_await mesh::node_main(executor, std::move(protocols), *key, &membership);
      if (!node) {
        known = fail(std::move(node).error());
      } else {
        auto control = crypto::parse_endpoint_id(membership.control);
        if (!control) {
          known = fail(std::move(control).error());
        } else {
          proto::ControlRequestKind whoami = proto::control_request::Whoami{};
          auto answer = co_await mesh::control_request(real_clock(), *node->endpoint, *control, known_again_limit,
                                                       std::move(whoami));
          if (answer) {
            known = Result<void>{};
          } else {
            known = fail(std::move(answer).error());
          }
        }
        // Closed whether or not an answer came, so that rounds do not pile up open endpoints.
        co_await node->endpoint->close();
      }
    }
    if (known) {
      co_await send_news(news, ControlNews::known_again);
      co_return;
    }
    log.debug("the control plane does not know this device: {}", known.error().text());
  }
}

}  // namespace quorvel::network
