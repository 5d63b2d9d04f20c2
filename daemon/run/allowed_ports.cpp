/*
 * Keeps the trust state's allowed ports current from two sources. sync_allowed_ports runs
 * follow_watch again after each failure; within one connection, a new list from the control plane
 * or a change of the signed rules leads to a newly derived table, which is saved and handed to
 * Trust when it differs from the last one. The text functions write and read the saved copy.
 */
#include "daemon/run/allowed_ports.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/run/control_session.hpp"
#include "daemon/run/network_rules.hpp"
#include "daemon/run/topic_watch.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/names/topic.hpp"
#include "mesh/network_watch.hpp"
#include "mesh/trust/rules_follow.hpp"
#include "proto/address.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;

const Logger& log() {
  static const Logger l = log_for("quorveld::ports");
  return l;
}

using Answers = mesh::WatchChannel<proto::PortsWatchAnswer>;

Task<Result<OpenTopicWatch<proto::PortsWatchAnswer>>> open_ports_watch(const mesh::RulesClient& client) {
  return open_topic_watch<proto::PortsWatchAnswer>(client, proto::network_request::Watch{});
}

// The control plane's refusal of a watch answer, as an error that keeps its code.
Error refusal_of(const proto::ports_watch_answer::Refused& refused) { return mesh::control_refused(refused.error); }


// One connection's watch, until it fails.
Task<Error> follow_watch(const mesh::RulesClient& client, mesh::rules::Keeper& keeper, Trust& trust,
                         const std::optional<fs::path>& state_dir, std::uint32_t& attempt) {
  auto opened = co_await open_ports_watch(client);
  if (!opened) co_return std::move(opened).error();
  auto watch = std::move(*opened);
  auto keeper_changes = keeper.changes.reader();
  // Turns false once the keeper's watch has ended; from then on the loop waits for answers alone,
  // as an ended watch would win every race without bringing news.
  bool keeper_open = true;
  std::optional<PortTable> from_control;
  // Starts empty on each connection, so the first table after a reconnect is applied even if it
  // equals the one from before.
  std::optional<PortTable> applied;
  const proto::EndpointId me = client.endpoint->id();
  for (;;) {
    std::optional<Result<proto::PortsWatchAnswer>> answer;
    bool keeper_changed = false;
    // The references are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, while captures stay in the lambda object, which is gone after this statement.
    auto receiving = [](Answers& answers, std::optional<Result<proto::PortsWatchAnswer>>& out) -> Task<void> {
      out.emplace(co_await mesh::next_watch_answer(answers));
    }(watch.answers, answer);
    if (keeper_open) {
      auto changing = [](Watch<std::uint64_t>::Reader& r, bool& changed, bool& open) -> Task<void> {
        open = co_await r.changed();
        changed = open;
      }(keeper_changes, keeper_changed, keeper_open);
      (void)co_await detail::race_first(std::move(receiving), std::move(changing));
    } else {
      co_await std::move(receiving);
    }
    // The race reports through these variables, and an answer is handled ahead of a rules change.
    if (answer) {
      if (!*answer) {
        watch.conn->close(0, "done");
        co_return std::move(*answer).error();
      }
      // The refusal travels up as the error, where sync_allowed_ports tests whether it means not
      // enrolled.
      if (auto* refused = std::get_if<proto::ports_watch_answer::Refused>(&**answer)) {
        watch.conn->close(0, "done");
        co_return refusal_of(*refused);
      }
      // Kept even while signed rules decide the ports: it marks that the first list has come, and
      // it is the fallback when no signed access can be derived.
      from_control = allowed_ports_table(std::get<proto::ports_watch_answer::Allowed>(**answer).peers);
    } else if (keeper_changed) {
      (void)keeper_changes.get();
      // Before the first list of this connection a rules change does nothing.
      if (!from_control) continue;
    } else {
      continue;
    }
    PortTable effective;
    if (auto signed_access = derive_signed_access(keeper, me, trust.clock().now_ms())) {
      effective = std::move(signed_access->ports);
    } else {
      effective = *from_control;
    }
    // An unchanged table causes no file write and no update of the trust state.
    if (applied && *applied == effective) continue;
    applied = effective;
    // This is the caller's counter: once a table has been applied, the next failure waits the
    // shortest delay again.
    attempt = 0;
    if (state_dir) {
      if (auto saved = write_control_ports(*state_dir, client.control, effective); !saved)
        log().warn("could not save the allowed ports: {}", saved.error().message());
    }
    // Counted before the move below hands the table away.
    const std::size_t devices = effective.size();
    if (trust.set_allowed_ports(std::move(effective))) log().info("allowed ports updated devices={}", devices);
  }
}

}  // namespace

PortTable allowed_ports_table(std::vector<proto::PeerPorts> entries) {
  PortTable table;
  // A repeated peer has its ranges replaced, not merged: port 22 and then port 80 for the same
  // peer leaves only 80.
  for (auto& entry : entries) table[entry.peer] = std::move(entry.ports.ranges);
  return table;
}

std::string control_ports_text(const PortTable& table) {
  std::string out;
  for (const auto& [peer, ranges] : table) {
    out += crypto::format_endpoint_id(peer);
    out += ' ';
    out += proto::format_ports(proto::Ports{ranges});
    out += '\n';
  }
  return out;
}

Result<void> write_control_ports(const fs::path& state_dir, const proto::EndpointId& control, const PortTable& table) {
  // The control plane's id goes first so that load_control_ports can turn down a list saved under
  // another one.
  const std::string text = crypto::format_endpoint_id(control) + "\n" + control_ports_text(table);
  return write_private_file(state_dir / control_ports_file, text);
}

std::optional<PortTable> load_control_ports(const fs::path& state_dir, const proto::EndpointId& control) {
  auto text = read_state_text(state_dir / control_ports_file);
  if (!text || text->empty()) return std::nullopt;
  std::string_view all = *text;
  const auto end = all.find('\n');
  std::string_view first = all.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.empty() || first != crypto::format_endpoint_id(control)) return std::nullopt;
  // An id with nothing after it is a known, empty list, unlike the nullopt above, which means that
  // no list is known.
  if (end == std::string_view::npos) return PortTable{};
  return parse_control_ports_lines(all.substr(end + 1));
}

PortTable parse_control_ports_lines(std::string_view lines) {
  PortTable table;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    // The rest is cut off before the line is examined, so each continue below moves on; a last
    // line without a newline is still read.
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto id = crypto::parse_endpoint_id(line.substr(0, space));
    if (!id || !crypto::is_valid_public_key(*id)) continue;
    auto ports = proto::parse_port_ranges(line.substr(space + 1));
    if (!ports) continue;
    table[*id] = std::move(ports->ranges);
  }
  return table;
}

void forget_allowed_ports(const fs::path& state_dir) {
  std::error_code ec;
  // The error code keeps remove from throwing, and the outcome is ignored: a file that is already
  // missing is fine.
  fs::remove(state_dir / control_ports_file, ec);
}

std::chrono::milliseconds ports_retry_delay(std::uint32_t attempt) {
  // Attempts count from 0, so 8 still takes the doubling delay and 9, the tenth failure, is the
  // first to wait 60 s.
  if (attempt > 8) return std::chrono::seconds(60);
  return mesh::doubling_delay(attempt);
}

Task<void> sync_allowed_ports(mesh::RulesClient client, std::shared_ptr<mesh::rules::Keeper> keeper,
                              std::shared_ptr<Trust> trust, std::optional<fs::path> state_dir) {
  std::uint32_t attempt = 0;
  for (;;) {
    Error failure = co_await follow_watch(client, *keeper, *trust, state_dir, attempt);
    if (is_not_enrolled(failure)) {
      // Emptied in memory and on disk before the wait below, so the old ports serve neither during
      // it nor after a restart.
      trust->set_allowed_ports({});
      if (state_dir) forget_allowed_ports(*state_dir);
      // When the rules still list this machine, the watch is opened again without the delay below
      // and without counting an attempt.
      if (auto listed = co_await wait_while_rules_list_machine(*keeper, client.endpoint->id(), trust->clock()); listed)
        continue;
      co_return;
    }
    log().debug("waiting for the list of allowed ports: {}", failure.text());
    co_await trust->clock().sleep(ports_retry_delay(attempt));
    // Stops at the maximum, since wrapping to 0 would bring the short delays back.
    if (attempt < UINT32_MAX) ++attempt;
  }
}

}  // namespace quorvel::daemon
