/*
 * Keeps one published DNS state in step with both the control plane's answers and the signed
 * rules. load_network_dns starts it from the saved file and returns a task that the caller must
 * run; that task opens one watch after another until the control plane refuses with NotEnrolled.
 * The control plane's latest state is held apart from the published one, so a rules change is
 * applied without waiting for a new answer.
 */
#include "network/dns_watch.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/control/watch_retry.hpp"
#include "mesh/names/dns_client.hpp"
#include "mesh/network_map_cache.hpp"
#include "proto/body.hpp"
#include "proto/dns_msg.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;
namespace dns = proto::dns;

namespace {

const Logger log = log_for("quorvel_mesh::dns");
constexpr auto dns_connect_limit = std::chrono::seconds(30);

// What is in force: the signed rules' settings, none while signed rules are
// known but not held, else the control plane's.
dns::DnsState effective(mesh::rules::Keeper* keeper, const dns::DnsState& last) {
  if (!keeper) return last;
  if (auto rules = mesh::rules::keeper_rules(*keeper)) return mesh::names::dns_state_of(rules->document);
  // Rules known but not held give the empty state, not `last`, so the control plane's settings
  // cannot stand in for signed ones.
  if (mesh::rules::keeper_has_rules(*keeper)) return {};
  return last;
}

void publish(Watch<dns::DnsState>& watch, const dns::DnsState& state, const std::optional<fs::path>& dir,
             const proto::EndpointId& control) {
  // An unchanged state neither rewrites the file nor wakes the readers.
  if (watch.get() == state) return;
  if (dir) {
    // A failed save is only logged; the new state is still published below.
    if (auto saved = mesh::save_keyed_state(*dir, network_dns_file, control, proto::encode_body(state)); !saved) {
      log.warn("could not save the DNS settings: {}", saved.error().text());
    }
  }
  watch.set(state);
}

enum class Ended { failed, not_enrolled };

// Runs one stream to its end. `last` and `failures` belong to the caller, so both carry over to
// the next stream.
Task<Ended> watch_once(const mesh::names::Link& link, mesh::rules::Keeper* keeper,
                       Watch<std::uint64_t>::Reader& changes, Watch<dns::DnsState>& out, dns::DnsState& last,
                       const std::optional<fs::path>& dir, std::uint32_t& failures) {
  const dns::DnsRequest request = dns::dns_request::Watch{};
  auto opening = mesh::open_watch<dns::DnsAnswer>(link.client, mesh::dns_protocol_name, request, dns_connect_limit);
  auto watch = co_await std::move(opening);
  if (!watch) {
    log.debug("waiting for the DNS settings: {}", watch.error().text());
    co_return Ended::failed;
  }
  // Settings change seldom; the connection must outlive the quiet.
  watch->connection()->set_keep_alive(mesh::watch_keep_alive);
  for (;;) {
    // Keeper changes while the watch is open.
    if (changes.has_changed()) {
      (void)changes.get();
      failures = 0;
      publish(out, effective(keeper, last), dir, link.client.control);
    }
    auto waiting = watch->next();
    // The one-second limit brings the loop back to the keeper check above while the control plane
    // is quiet; a timeout is therefore no failure.
    auto next = co_await with_timeout(std::chrono::seconds(1), std::move(waiting));
    if (!next && next.error().kind() == ErrorKind::timed_out) continue;
    if (!next) {
      log.debug("waiting for the DNS settings: {}", next.error().text());
      co_return Ended::failed;
    }
    if (auto* refused = std::get_if<dns::dns_answer::Error>(&*next)) {
      if (refused->error.code == proto::ControlErrorCode::NotEnrolled) co_return Ended::not_enrolled;
      log.debug("waiting for the DNS settings: {}", refused->error.message);
      co_return Ended::failed;
    }
    last = std::get<dns::dns_answer::State>(*next).state;
    // Reset by an answer, not by the opening, so a stream that opens and drops before any answer
    // still lengthens the retry delay.
    failures = 0;
    publish(out, effective(keeper, last), dir, link.client.control);
  }
}

Task<void> receive_dns_settings(mesh::names::Link link, std::shared_ptr<mesh::rules::Keeper> keeper,
                                std::optional<fs::path> dir, Watch<dns::DnsState> out, dns::DnsState last) {
  std::optional<Watch<std::uint64_t>::Reader> changes;
  // Stands in for a missing keeper: nothing sets it, so its reader reports no changes.
  Watch<std::uint64_t> none{0};
  changes.emplace(keeper ? keeper->changes.reader() : none.reader());
  std::uint32_t failures = 0;
  for (;;) {
    auto ended = co_await watch_once(link, keeper.get(), *changes, out, last, dir, failures);
    if (ended == Ended::not_enrolled) {
      // Without this a restarted service would load the old settings again.
      if (dir) {
        std::error_code ec;
        fs::remove(*dir / network_dns_file, ec);
      }
      out.set(dns::DnsState{});
      co_return;
    }
    co_await real_clock().sleep(dns_retry_delay(failures));
    // Counted after the sleep, so the first retry uses 0. Stopping at the maximum prevents a wrap
    // back to short delays.
    if (failures != UINT32_MAX) ++failures;
  }
}

}  // namespace

std::optional<dns::DnsState> read_network_dns(const fs::path& dir, const proto::EndpointId& control) {
  auto body = mesh::load_keyed_state(dir, network_dns_file, control);
  if (!body) return std::nullopt;
  auto state = proto::decode_body<dns::DnsState>(*body);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Takes the failures before the current one: 0 gives 0.5 s, 3 gives 4 s, 4 to 8 give 8 s, 9 gives
// 60 s.
std::chrono::milliseconds dns_retry_delay(std::uint32_t failures) {
  if (failures >= 9) return std::chrono::seconds(60);
  return mesh::doubling_delay(failures);
}

NetworkDns load_network_dns(mesh::names::Link link, std::shared_ptr<mesh::rules::Keeper> keeper,
                            std::optional<fs::path> dir) {
  dns::DnsState saved;
  if (dir) {
    if (auto read = read_network_dns(*dir, link.client.control)) saved = std::move(*read);
  }
  // Must come before the keeper is moved into the task. The task gets `saved` itself, not the
  // effective state, as its `last`.
  Watch<dns::DnsState> state{effective(keeper.get(), saved)};
  auto task = receive_dns_settings(std::move(link), std::move(keeper), std::move(dir), state, saved);
  return NetworkDns{state, std::move(task)};
}

}  // namespace quorvel::network
