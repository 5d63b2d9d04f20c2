/*
 * Keeps the machine supplied with an HTTPS certificate: a loop runs one pass after another, and
 * each pass compares the files in the HTTPS folder with what the signed rules grant. A pass
 * gathers what is missing into a list of entries, strikes out those that a certificate already
 * held by the network can fill, and sends the rest as one signed ask. The folder is the memory
 * between passes; the loop itself carries just the last status, its log level and the start of the
 * grace time. Those three decide whether a pass is worth a log line.
 */
#include "daemon/https/obtain_certificate.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/timeout.hpp"
#include "daemon/https/behind_hosts.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "mesh/https/ask_review.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/names.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::daemon::https {
namespace fs = std::filesystem;
namespace mh = mesh::https;

namespace {

// Takes the failed installs of single certificates; the loop's own lines go to https_log().
const Logger& machine_log() {
  static const Logger l = log_for("quorvel_mesh::https::machine");
  return l;
}

// For 15 minutes after the task starts, or after HTTPS is switched on, a problem that mentions an
// authority is logged as info instead of as a warning.
constexpr auto grace = std::chrono::seconds(900);
constexpr auto quiet_period = std::chrono::seconds(600);
constexpr auto asking_period = std::chrono::seconds(60);
// Shortest time between two passes. It is subtracted from the periods above, so both must stay
// longer than it.
constexpr auto pass_gap = std::chrono::seconds(10);

// Sorted, because the caller compares the result with the sorted names of the status. A missing
// file gives an empty list, which never equals those names: the pass has already returned when
// they are empty.
std::vector<std::string> read_asked(const fs::path& path) {
  std::vector<std::string> names;
  auto text = read_state_text(path);
  if (!text) return names;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the state back from disk, so that the status tells what is installed after the pass,
// including what the pass itself has just written. The fields of the certificate stay empty when
// none is held.
void fill_from_files(CertificateStatus& status, const fs::path& state_dir, const mesh::rules::Document& rules,
                     std::uint64_t now_ms) {
  const auto state = read_machine_certificate(state_dir, rules, now_ms);
  status.valid = state.valid;
  status.behind = state.behind;
  if (state.certificate) {
    status.until_ms = state.certificate->until_ms;
    status.certificate_names = state.certificate->names;
    status.certificate = state.certificate->certificate;
  }
}

// How loudly a pass is reported; quiet logs nothing. The loop keeps the last level to notice when
// an unchanged problem turns from info into a warning.
enum class Level { quiet, debug, info, warn };

}  // namespace

// Works in a fixed order: check the files, install from the network's answer, ask for the rest,
// read the files again. An error on the way ends the pass without a status, but what was installed
// before it stays on disk.
Task<Result<CertificateStatus>> certificate_pass(const fs::path& state_dir, mesh::rules::Keeper& keeper,
                                                 const mesh::RulesClient& client) {
  CertificateStatus status;
  const auto held = mesh::rules::keeper_rules(keeper);
  // Without rules the status keeps on = false, so the loop logs this problem at debug level.
  if (!held) {
    status.problem = std::string(mh::needs_signed_rules);
    co_return status;
  }
  const auto& rules = held->document;
  const std::uint64_t now_ms = mesh::rules::unix_now_ms();
  const auto machine = client.endpoint->id();
  status.on = rules.https.on;
  status.names = mh::machine_certificate_names(rules, machine, now_ms);
  std::sort(status.names.begin(), status.names.end());
  if (!status.on || status.names.empty()) co_return status;

  auto folder = make_https_folder(state_dir);
  if (!folder) co_return fail(std::move(folder).error());
  std::optional<ByteString> key;
  if (auto text = read_state_text(*folder / "machine.key")) {
    if (auto read = mh::read_key_pem(*text)) key = std::move(*read);
  }
  // When the last installed ask had exactly today's names, a certificate for a part of them is
  // accepted. Otherwise the machine would repeat the same ask on every pass although it was
  // already answered.
  const bool subset = read_asked(*folder / "machine.asked") == status.names;
  bool usable = false;
  if (auto chain = read_state_text(*folder / "machine.crt"))
    usable = check_certificate_chain(rules, *chain, status.names, key, now_ms, subset).has_value();

  std::vector<AskEntry> asks;
  if (!usable) {
    // The pending key is read back on later passes, so a repeated ask carries the same public key
    // and a certificate signed for an earlier ask still fits.
    auto pending = load_or_make_pending_key(*folder);
    if (!pending) co_return fail(std::move(pending).error());
    asks.push_back(AskEntry{status.names, pending->key, *folder / "machine.crt", pending->path});
  }
  const auto allowed = mh::behind_names(rules, machine, now_ms);
  for (const auto& request : list_behind_requests(*folder)) {
    // A stored request whose name the rules no longer place behind this machine is reported and
    // not asked for; the other requests go on. With several of them the status names the last.
    if (std::find(allowed.begin(), allowed.end(), request.name) == allowed.end()) {
      status.problem = request.name + " is not a record that leads behind this machine";
      continue;
    }
    const fs::path certificate = *folder / "behind" / (request.name + ".crt");
    const std::vector<std::string> names{request.name};
    auto chain = read_state_text(certificate);
    if (chain && check_certificate_chain(rules, *chain, names, request.key, now_ms, false)) continue;
    asks.push_back(AskEntry{names, request.key, certificate, std::nullopt});
  }

  if (!asks.empty()) {
    // Fetch what is already signed before asking, so that an ask answered since the last pass is
    // installed now and not sent again.
    proto::HttpsRequest mine = proto::https_request::Mine{};
    auto answer = co_await mh::ask_https(client, std::move(mine));
    if (!answer) co_return fail(std::move(answer).error());
    const auto* certs = std::get_if<proto::https_answer::Mine>(&*answer);
    if (!certs) co_return fail(mh::unexpected_https_answer(*answer));
    // Removes the entries that were installed. An entry that no certificate fits, or whose install
    // failed, stays in the list and goes into the ask below.
    std::erase_if(asks, [&](const AskEntry& entry) {
      auto installed = load_machine_certificate(rules, entry, certs->certs, now_ms);
      if (installed) return *installed;
      machine_log().warn("{}: {}", entry.certificate.string(), installed.error().text());
      return false;
    });
  }
  if (!asks.empty()) {
    // One ask carries the wants of the machine and of the hosts behind it, signed with the
    // endpoint's secret key.
    proto::Ask ask{rules.id, machine, {}, now_ms};
    for (const auto& entry : asks) ask.wants.push_back(proto::Want{entry.names, entry.key});
    proto::HttpsRequest request = proto::https_request::Ask{mh::sign_ask(ask, client.endpoint->secret_key())};
    auto answer = co_await mh::ask_https(client, std::move(request));
    if (!answer) co_return fail(std::move(answer).error());
    if (!std::holds_alternative<proto::https_answer::Done>(*answer))
      co_return fail(mh::unexpected_https_answer(*answer));
    status.asked = true;
  }
  fill_from_files(status, state_dir, rules, now_ms);
  // A problem found with a stored request is kept in preference to this one.
  if (!status.problem && mh::valid_authorities(rules).empty()) status.problem = std::string(no_authority_yet);
  co_return status;
}

Task<void> obtain_machine_certificate(fs::path state_dir, std::shared_ptr<mesh::rules::Keeper> keeper,
                                      mesh::RulesClient client) {
  auto grace_start = std::chrono::steady_clock::now();
  std::optional<CertificateStatus> previous;
  Level previous_level = Level::quiet;
  auto changes = keeper->changes.reader();
  for (;;) {
    (void)changes.get();
    auto period = quiet_period;
    auto pass = co_await certificate_pass(state_dir, *keeper, client);
    if (!pass) {
      // A failed pass leaves the previous status alone and is logged each time. The next one comes
      // after the quiet period, or sooner when the rules change.
      https_log().warn("certificates for HTTPS: {}", pass.error().text());
    } else {
      const CertificateStatus& status = *pass;
      const auto now = std::chrono::steady_clock::now();
      // Switching HTTPS on starts the grace time afresh, since an authority may not exist yet at
      // that moment.
      if (status.on && previous && !previous->on) grace_start = now;
      const bool recent = now - grace_start < grace;
      Level level = Level::quiet;
      if (!status.problem) {
        level = status.on && (status.valid || status.asked) ? Level::info : Level::quiet;
      } else if (!status.on) {
        level = Level::debug;
      } else {
        level = recent && status.problem->find("authority") != std::string::npos ? Level::info : Level::warn;
      }
      // An unchanged status is logged once more when its level rises from info to warn. With no
      // authority, the first pass logs info, the passes of the next 15 minutes nothing, the first
      // one after them a warning, and later ones nothing again.
      const bool same = previous && *previous == status && !(level == Level::warn && previous_level == Level::info);
      if (!same) {
        if (status.problem) {
          if (level == Level::debug) https_log().debug("HTTPS is off here: {}", *status.problem);
          if (level == Level::info) https_log().info("HTTPS: {}", *status.problem);
          if (level == Level::warn) https_log().warn("HTTPS: {}", *status.problem);
        } else if (level == Level::info && status.valid && status.certificate) {
          https_log().info("HTTPS certificate in {} names={}", status.certificate->string(),
                           fmt::join(status.certificate_names, ", "));
        } else if (level == Level::info && status.asked) {
          // Reached when the machine's own certificate is not valid; with a valid one, an open ask
          // for a host behind it logs the line above.
          https_log().info("asked for an HTTPS certificate; an admin's device signs it when its app runs");
        }
      }
      previous = status;
      previous_level = level;
      if (status.asked) period = asking_period;
    }
    // The fixed sleep keeps passes apart even when the rules change in quick succession. The wait
    // after it takes the rest of the period, 590 seconds normally and 50 while an ask is open, and
    // a change cuts it short.
    co_await real_clock().sleep(pass_gap);
    (void)co_await with_timeout(period - pass_gap, changes.changed());
  }
}

}  // namespace quorvel::daemon::https
