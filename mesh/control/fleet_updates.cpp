/*
 * Collects the devices of a network, asks them over peer connections what they run or to update
 * now, and turns the answers into rows or a short report. newest_releases and update_devices_now
 * both take their list from fleet_devices, filter it with computer_list and pass it to
 * ask_devices, which runs one ask_device_upgrade per device. The outcomes come back keyed by
 * hexadecimal id, and that key joins them to their devices again. A device that fails or refuses
 * becomes a text in its row or a problem line, while a missing device list fails the whole call.
 * ReleaseCache keeps learned releases between calls, behind its own mutex.
 */
#include "mesh/control/fleet_updates.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "mesh/control/update_service.hpp"
#include "mesh/peer_proof.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"
#include "proto/text_forms.hpp"
#include "proto/update_row.hpp"

namespace quorvel::mesh {
namespace {

namespace ua = proto::upgrade_answer;

// A source that is set replaces the ListDevices request. Its failure is returned as it is, without
// trying the control plane instead.
Task<Result<std::vector<proto::Device>>> fleet_devices(const RulesClient& client, const DeviceSource& source) {
  std::vector<proto::Device> listed;
  if (source) {
    auto got = co_await source();
    if (!got) co_return fail(std::move(got).error());
    listed = std::move(*got);
  } else {
    const proto::ControlRequest request{proto::control_protocol_version, proto::control_request::ListDevices{}};
    auto answer = co_await ask_control(client, request);
    if (!answer) co_return fail(std::move(answer).error());
    auto* devices = std::get_if<proto::control_answer::Devices>(&*answer);
    // An answer of another kind is an error with its text, so that it cannot pass for an empty
    // network.
    if (!devices) co_return fail("unexpected response: " + proto::diag_text(*answer));
    listed = std::move(devices->devices);
  }
  // The endpoint learns where the devices are, so that they can be reached directly.
  for (const auto& d : listed) {
    std::vector<p2p::SocketAddr> direct;
    for (const auto& text : d.addrs.direct) {
      // An address that does not parse is dropped alone; the device stays listed and its other
      // addresses still count.
      if (auto a = p2p::SocketAddr::parse(text)) direct.push_back(*a);
    }
    if (!direct.empty()) client.endpoint->add_addresses(d.id, std::move(direct));
  }
  co_return listed;
}

// The same code also stands as text in refused_with_403, so the two must change together.
constexpr std::uint64_t unauthorized_close_code = 403;

// The text of a connection the device closed with 403 before an answer.
bool refused_with_403(std::string_view text) {
  // Both parts must match, and the code must be the very end: "closed by peer: no (code 403)" is a
  // refusal, but with further text after the bracket it is not.
  return text.find("closed by peer: ") != std::string_view::npos && text.ends_with("(code 403)");
}

Task<UpgradeOutcome> ask_upgrade_once(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId id, bool now) {
  std::string protocol(upgrade_protocol);
  p2p::ConnectOptions options;  // named: no temporaries in a co_await expression (g++ 12)
  auto conn = co_await endpoint->connect(id, protocol, options);
  if (!conn) {
    if (refused_with_403(conn.error().text())) co_return fail(std::string(takes_no_updates_text));
    co_return fail(std::move(conn).error());
  }
  // The steps form a coroutine of their own so that an early co_return leaves only them, and the
  // connection is still closed below. It reaches conn, endpoint and now by reference, so it has to
  // be awaited to its end while this frame lives.
  auto asked = [&]() -> Task<UpgradeOutcome> {
    // A device whose rules record our post-quantum key waits for its proof.
    if (auto proved = co_await prove_connection(endpoint, *conn); !proved) co_return fail(std::move(proved).error());
    auto stream = co_await (*conn)->open_bi_stream();
    if (!stream) co_return fail(std::move(stream).error());
    const proto::UpgradeQuestion question = now ? proto::UpgradeQuestion::UpdateNow : proto::UpgradeQuestion::Status;
    auto sent = co_await proto::send_frame(*stream->send, question);
    if (!sent) co_return fail(sent.error().to_error());
    auto finished = co_await stream->send->finish();
    if (!finished) co_return fail(std::move(finished).error());
    auto answer =
        co_await proto::recv_frame_limited<proto::UpgradeAnswer>(*stream->recv, proto::upgrade_frame_limit_bytes);
    if (!answer) co_return fail(answer.error().to_error());
    co_return std::move(*answer);
  };
  auto task = asked();
  auto outcome = co_await std::move(task);
  // Whatever the steps gave, a 403 of the device is its refusal of us.
  auto reason = (*conn)->close_reason();
  (*conn)->close(done_close_code, done_close_reason);
  // This outranks the outcome: even an answer that arrived is replaced by the refusal when the
  // device closed with 403. Only an application close counts, as other kinds of close number their
  // codes separately.
  if (reason && reason->kind == p2p::CloseReason::Kind::application && reason->code == unauthorized_close_code)
    co_return fail(std::string(takes_no_updates_text));
  // The close reason may not show the 403 although a failed step's error text does.
  if (!outcome && refused_with_403(outcome.error().text())) co_return fail(std::string(takes_no_updates_text));
  co_return outcome;
}

// A Status in reply to "update now" counts as taken; an error or a Refused does not.
bool took_it(const UpgradeOutcome& outcome) { return outcome && !std::holds_alternative<ua::Refused>(*outcome); }

// Call it only when took_it is false: for any answer but Refused, std::get throws.
std::string problem_line(const std::string& name, const UpgradeOutcome& outcome) {
  if (!outcome) return name + ": " + outcome.error().text();
  return name + ": " + std::get<ua::Refused>(*outcome).text;
}

}  // namespace

// Build 0 means that no build was told, and the text stays as it is. "1.4.0" with build 812
// becomes "1.4.0 (build 812)"; a text from which build_number already reads 812 is returned
// unchanged.
std::string version_shown(const std::string& version, std::uint64_t build) {
  // A version text may name its build already, as this program's does.
  if (!build || proto::build_number(version) == build) return version;
  return fmt::format("{} (build {})", version, build);
}

// The indexes tie this to the order of fleet_platforms. The returned views point at that constant
// array's texts and not into the device, so newest_releases can keep them as map keys.
std::optional<std::string_view> platform_of(const proto::Device& device) {
  const auto& os = device.info.os;
  const auto& arch = device.info.arch;
  if (os == "windows" && arch == "x86_64") return fleet_platforms[0];
  if (os == "macos") return fleet_platforms[1];
  if (os == "linux" && arch == "x86_64") return fleet_platforms[2];
  return std::nullopt;
}

// Id lists from callers are compared with this text character by character, so an id in another
// letter case does not match.
std::string device_hex_id(const proto::Device& device) { return crypto::to_hex(device.id); }

// The version is the listed one. newest_releases overwrites it when the device answers with its
// status, so it remains for a device that cannot be reached.
VersionRow update_row(const proto::Device& device) {
  return {.id = device_hex_id(device),
          .name = device.name,
          .version = device.info.version,
          .online = device.online,
          .is_app = device.kind == proto::DeviceKind::Client,
          .os = device.info.os};
}

// Keeps the order of the input. No `wanted` means no filter, but an empty list in it lets nothing
// through.
std::vector<proto::Device> computer_list(std::span<const proto::Device> devices,
                                         const std::optional<std::vector<std::string>>& wanted) {
  std::vector<proto::Device> out;
  for (const auto& d : devices) {
    if (d.status != proto::DeviceStatus::Active) continue;
    // Only clients are sorted out here; a machine stays listed even when it is offline and was
    // never seen.
    if (d.kind == proto::DeviceKind::Client) {
      const auto& host = d.info.hostname;
      if (host.ends_with("-network") || host.ends_with("-cli")) continue;
      if (!d.online && !d.last_seen_ms) continue;
    }
    if (wanted && std::find(wanted->begin(), wanted->end(), device_hex_id(d)) == wanted->end()) continue;
    out.push_back(d);
  }
  return out;
}

Task<UpgradeOutcome> ask_device_upgrade(const RulesClient& client, proto::Device device, bool now,
                                        std::shared_ptr<OwnUpdateStatus> own) {
  // This exit comes before the note, so asking this very app to update sends no Note.
  if (own && client.endpoint && device.id == client.endpoint->id()) co_return own->answer(now);
  if (now) {
    // The audit trail says who asked before the device starts.
    const proto::ControlRequest note{proto::control_protocol_version,
                                     proto::control_request::Note{proto::note_action::UpdateAsked{device.id}}};
    auto noted = co_await ask_control(client, note);
    // Without an accepted note the device is not asked, so a failure here stops the update before
    // it starts.
    if (!noted) co_return fail(std::move(noted).error());
    if (!std::holds_alternative<proto::control_answer::Noted>(*noted))
      co_return fail("unexpected response: " + proto::diag_text(*noted));
  }
  auto asking = ask_upgrade_once(client.endpoint, device.id, now);
  // The limit covers connecting, proof, question and answer together; the time the note took is
  // not counted.
  auto outcome = co_await with_timeout(now ? upgrade_now_limit : upgrade_status_limit, std::move(asking));
  if (!outcome && outcome.error().kind() == ErrorKind::timed_out) co_return fail("it does not answer");
  co_return outcome;
}

// The map holds one outcome per id, so if a device is listed twice, the ask that ends last
// decides.
Task<std::map<std::string, UpgradeOutcome>> ask_devices(const RulesClient& client, std::vector<proto::Device> devices,
                                                        bool now, std::shared_ptr<OwnUpdateStatus> own) {
  auto executor = co_await boost::asio::this_coro::executor;
  // static_cast checks nothing: this must run on an executor whose context is an io_context.
  auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
  // The asks hold what they share, not this frame: when this ask is
  // cancelled, the group only cancels them, and they end after it is gone.
  struct Asks {
    RulesClient client;
    std::mutex mutex;
    std::map<std::string, UpgradeOutcome> out;
    // At most 16 asks at once: a large network is asked a batch at a time.
    Semaphore permits{ask_permits};
  };
  auto asks = std::make_shared<Asks>();
  asks->client = client;
  TaskGroup group(io);
  for (const auto& d : devices) {
    // The lambda captures nothing and gets everything as parameters by value, since those are kept
    // in the coroutine's frame. Captures would belong to the temporary lambda, which is gone while
    // the coroutine still runs.
    group.spawn(
        [](std::shared_ptr<Asks> shared, proto::Device device, bool n, std::shared_ptr<OwnUpdateStatus> o) -> Task<void> {
          auto permit = co_await shared->permits.acquire();
          // Set beforehand, so that a device which gets no permit still has an entry in the map.
          UpgradeOutcome outcome = fail("cancelled", ErrorKind::cancelled);
          if (permit) outcome = co_await ask_device_upgrade(shared->client, device, n, std::move(o));
          // Locked after the last co_await, so the mutex is not held while the coroutine is
          // suspended.
          std::lock_guard lock(shared->mutex);
          shared->out.insert_or_assign(device_hex_id(device), std::move(outcome));
        }(asks, d, now, own),
        "asking a device to update");
  }
  co_await group.join();
  std::lock_guard lock(asks->mutex);
  co_return std::move(asks->out);
}

// The outer empty value means that the control plane must be asked; an inner empty one is the
// remembered answer that the channel has no release.
std::optional<std::optional<NewestRelease>> ReleaseCache::fresh(std::string_view platform) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(platform);
  // An entry exactly 60 s old counts as stale. Stale entries are not removed here; the next store
  // overwrites them.
  if (it == entries_.end() || clock_->steady_now() - it->second.at >= release_cache_fresh) return std::nullopt;
  return it->second.release;
}

void ReleaseCache::store(std::string_view platform, std::optional<NewestRelease> release) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(platform), Entry{std::move(release), clock_->steady_now()});
}

// Only a missing device list fails the call. A release that cannot be learned leaves `newest`
// empty in that platform's rows and is told in release_failure.
Task<Result<VersionOverview>> newest_releases(const RulesClient& client, ReleaseCache& cache,
                                              crypto::EndpointId release_key,
                                              std::optional<std::vector<std::string>> ids,
                                              std::shared_ptr<OwnUpdateStatus> own, DeviceSource source) {
  auto devices = co_await fleet_devices(client, source);
  if (!devices) co_return fail(std::move(devices).error());
  auto kept = computer_list(*devices, ids);

  VersionOverview overview;
  std::map<std::string_view, std::optional<NewestRelease>> newest;
  ControlAddress control{client.control, client.control_direct};
  for (auto platform : fleet_platforms) {
    // Platforms that no kept device runs on cost no request. A device of an unknown system has no
    // platform and matches none.
    bool used = std::any_of(kept.begin(), kept.end(), [&](const auto& d) { return platform_of(d) == platform; });
    if (!used) continue;
    if (auto known = cache.fresh(platform)) {
      newest[platform] = *known;
      continue;
    }
    std::string name(platform);
    auto learned = co_await check_channel_release(client.endpoint, control, release_key, name);
    if (!learned) {
      // A failure is not cached, so the next call asks again.
      overview.release_failure = learned.error().text();
      continue;
    }
    std::optional<NewestRelease> release;
    // A successful answer may hold no release; the empty value is stored as well, which spares
    // repeating the request while it is fresh.
    if (*learned) release = NewestRelease{(*learned)->release.version, (*learned)->release.build};
    cache.store(platform, release);
    newest[platform] = std::move(release);
  }

  auto answers = co_await ask_devices(client, kept, false, own);
  for (const auto& d : kept) {
    VersionRow row = update_row(d);
    std::optional<NewestRelease> release;
    // A device without a platform, or whose release was not learned, gets no release and therefore
    // never shows an update.
    if (auto p = platform_of(d); p && newest.contains(*p)) release = newest[*p];
    if (release) row.newest = version_shown(release->version, release->build);
    std::optional<std::uint64_t> build = proto::build_number(d.info.version);
    row.this_device = client.endpoint && d.id == client.endpoint->id();
    auto it = answers.find(row.id);
    if (it != answers.end() && it->second) {
      if (auto* status = std::get_if<ua::Status>(&*it->second)) {
        row.version = version_shown(status->version, status->build);
        // The device's own answer replaces what the list said. If it tells build 0, its version
        // text is read instead, and if that names none either, the build is unknown even when the
        // listed version had one.
        build = status->build ? std::optional<std::uint64_t>(status->build) : proto::build_number(status->version);
        row.state = status->state;
      } else {
        row.problem = std::get<ua::Refused>(*it->second).text;
      }
    } else if (it != answers.end()) {
      row.problem = it->second.error().text();
    }
    // Both builds must be known. Against release build 812, a device at 811 has an update, and one
    // at 812 or 900 has none.
    row.has_update = release && build && *build < release->build;
    overview.rows.push_back(std::move(row));
  }
  co_return overview;
}

// Works in two rounds: first the devices asked directly and the apps that speak for a daemon, then
// the daemons whose app did not take the update. Ids that match no listed computer are passed over
// as long as one matches.
Task<Result<UpdateNowReport>> update_devices_now(const RulesClient& client, std::vector<std::string> ids,
                                                 std::shared_ptr<OwnUpdateStatus> own, DeviceSource source) {
  auto devices = co_await fleet_devices(client, source);
  if (!devices) co_return fail(std::move(devices).error());
  // Not narrowed to `ids`, because a daemon's app must be found even when the caller did not name
  // it.
  auto computers = computer_list(*devices, std::nullopt);
  auto requested = [&](const proto::Device& d) {
    return std::find(ids.begin(), ids.end(), device_hex_id(d)) != ids.end();
  };

  std::vector<proto::Device> asked;
  std::vector<std::pair<proto::Device, proto::Device>> via_app;  // (daemon, its computer's app)
  // An app can come up both for its daemon and by its own id; it still gets one ask.
  auto ask_once = [&](const proto::Device& d) {
    if (std::none_of(asked.begin(), asked.end(), [&](const auto& a) { return a.id == d.id; })) asked.push_back(d);
  };
  bool any = false;
  for (const auto& d : computers) {
    if (!requested(d)) continue;
    any = true;
    // A Windows daemon is asked through the app of its computer, which can
    // show the person what happens.
    if (const proto::Device* app = proto::same_computer_app(d, computers)) {
      via_app.emplace_back(d, *app);
      ask_once(*app);
    } else {
      ask_once(d);
    }
  }
  if (!any) co_return fail("none of these devices can be asked");

  auto results = co_await ask_devices(client, asked, true, own);
  std::vector<proto::Device> second_round;
  std::vector<std::string> covered;  // daemons whose app took the update
  for (const auto& [daemon, app] : via_app) {
    auto it = results.find(device_hex_id(app));
    if (it != results.end() && took_it(it->second)) {
      // The daemon itself is not asked, so it is named apart and does not add to the count of
      // updating devices.
      covered.push_back(daemon.name);
      continue;
    }
    // Nobody requested this app, so its refusal is not reported. A requested app keeps its problem
    // line, and its daemon is tried directly in either case.
    if (!requested(app)) results.erase(device_hex_id(app));
    second_round.push_back(daemon);
  }
  if (!second_round.empty()) {
    auto more = co_await ask_devices(client, second_round, true, own);
    for (auto& [id, outcome] : more) results.insert_or_assign(id, std::move(outcome));
  }

  std::map<std::string, std::string> names;
  for (const auto& d : computers) names[device_hex_id(d)] = d.name;
  UpdateNowReport report;
  std::size_t updating = 0;
  for (const auto& [id, outcome] : results) {
    if (took_it(outcome)) {
      ++updating;
    } else {
      report.problems.push_back(problem_line(names[id], outcome));
    }
  }
  // The results are ordered by id; sorting the lines, which begin with the name, orders them for
  // the reader.
  std::sort(report.problems.begin(), report.problems.end());
  if (updating == 1) report.summary = "1 device updates itself now.";
  if (updating > 1) report.summary = fmt::format("{} devices update themselves now.", updating);
  if (!covered.empty()) {
    report.summary += fmt::format(" The app on the same computer also updates {}.", fmt::join(covered, ", "));
  }
  auto first = report.summary.find_first_not_of(' ');
  // An empty summary gives npos, and substr with that position would throw.
  report.summary = first == std::string::npos ? std::string() : report.summary.substr(first);
  co_return report;
}

}  // namespace quorvel::mesh
