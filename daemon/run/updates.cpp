/*
 * Updates this daemon in place and answers the peers that ask about it. A connection must pass the
 * permission check and then the proof before its one question is read. UpdateNow moves the shared
 * status to Looking and spawns a detached task, so the answer goes out without waiting for the
 * update. That task looks for a release, downloads it, hands it to the helper and waits for the
 * restart, writing each stage into the status that later connections read under the same lock.
 */
#include "daemon/run/updates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/clean_text.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "base/version.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/proof_gate.hpp"
#include "daemon/run/refusals.hpp"
#include "daemon/run/admission.hpp"
#include "mesh/rules/document.hpp"
#include "mesh/rules/draft.hpp"
#include "proto/frame.hpp"
#include "proto/release_signatures.hpp"
#include "base/runtime.hpp"
#include "mesh/control/update_service.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace us = proto::update_state;
namespace ev = proto::audit_event;

const Logger& log() {
  static const Logger l = log_for("quorveld::upgrade");
  return l;
}

// Each question of the update task connects within 30 seconds and is
// answered within 30 more.
constexpr mesh::UpdateLimits daemon_update_limits{std::chrono::seconds(30), std::chrono::seconds(30)};

// Done and Failed count as idle, so a finished or failed run can be asked for again. CannotUpdate
// does not, so start_if_idle keeps refusing for as long as that status stands.
bool idle(const proto::UpdateState& s) {
  return std::holds_alternative<us::Idle>(s) || std::holds_alternative<us::Done>(s) ||
         std::holds_alternative<us::Failed>(s);
}

// A run can leave two records: an Ok before the install begins and a Failed after it if the helper
// reports an error.
void audit_update(const upgrade::Machine& service, const proto::EndpointId& peer, proto::Outcome outcome) {
  append_audit_record(*service.agent().audit, peer,
                      ev::Exec{{"quorvel", "update"}, std::nullopt, std::move(outcome)});
}

std::uint8_t percent_of(std::uint64_t received, std::uint64_t size) {
  // Saturates instead of wrapping, since a count above UINT64_MAX / 100 would overflow when
  // multiplied. Normal case: 50 of 200 bytes gives 5000, and 5000 / 200 is 25.
  const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  // A size of zero is divided as one, because an integer division by zero is undefined.
  const std::uint64_t quotient = scaled / (size == 0 ? 1 : size);
  return static_cast<std::uint8_t>(quotient >= 256 ? 100 : quotient);
}

// Reports a failure the three usual ways.
void update_failed(upgrade::Machine& service, const proto::EndpointId& peer, const Error& e) {
  log().warn("the update failed: {}", e.text());
  audit_update(service, peer, proto::outcome::Failed{e.text()});
  service.note_failure(e);
}

// Takes the machine and the peer by value because the task outlives the connection that started
// it; the coroutine frame keeps both alive.
Task<void> run_update(std::shared_ptr<upgrade::Machine> service, proto::EndpointId peer) {
  // install_offered_update dereferences the installer without a check of its own, so this test has
  // to come before that call.
  if (!service->options().installer) {
    update_failed(*service, peer, Error("no installer put this program here"));
    co_return;
  }
  auto offered = co_await install_offered_update(service);
  if (!offered) {
    update_failed(*service, peer, offered.error());
    co_return;
  }
  // An empty optional inside a successful result means nothing newer was offered, which is
  // recorded as a success and not as a failure.
  if (!*offered) {
    audit_update(*service, peer, proto::outcome::Ok{"already the newest version"});
    service->set_status(us::Done{});
    co_return;
  }
  const proto::Release& release = (*offered)->release.release;
  service->set_status(us::Installing{});
  // Recorded before the helper runs, because the restart after a successful install ends this
  // process and nothing could be written then.
  audit_update(*service, peer,
               proto::outcome::Ok{fmt::format("installing version {} (build {})", release.version, release.build)});
  const upgrade::Options& o = service->options();
  auto installed = co_await install_update_via_helper((*offered)->release, (*offered)->file, o.program, o.install);
  if (!installed) {
    update_failed(*service, peer, installed.error());
    co_return;
  }
  // The restart ends this process; when it does not come, say so.
  co_await real_clock().sleep(o.restart_wait);
  // Reached only if the process is still alive after restart_wait, 60 seconds by default. Failed
  // is an idle status, so a peer can then ask again.
  service->set_status(us::Failed{std::string(still_old_text)});
}

// Holds the one adjuster behind a reference, so that the setter can assign it and
// this_program_updates can call it. It is empty until set.
std::function<void(upgrade::Options&)>& test_options() {
  static std::function<void(upgrade::Options&)> adjust;
  return adjust;
}

}  // namespace

std::string clean_failure_text(std::string_view raw) { return printable_prefix(raw, failure_text_bytes); }

upgrade::Machine::Machine(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
                          std::shared_ptr<mesh::rules::Keeper> keeper, Agent agent, Options options)
    : endpoint_(std::move(endpoint)),
      control_(std::move(control)),
      keeper_(std::move(keeper)),
      agent_(std::move(agent)),
      options_(std::move(options)) {
  std::error_code ec;
  // The error code is ignored, so leftovers that cannot be removed do not stop the daemon from
  // starting. Uses options_ because the parameter has already been moved from.
  fs::remove_all(options_.dir, ec);  // downloads of earlier runs never survive a restart
  // Build 0 is tested first, so a development build without an installer reports the development
  // text.
  if (options_.build == 0) {
    board_ = us::CannotUpdate{std::string(development_build_text)};
  } else if (!options_.installer) {
    board_ = us::CannotUpdate{std::string(no_installer_text)};
  }
}

// Returns a copy made under the lock, so the caller can read it while the update task goes on
// changing the status.
proto::UpdateState upgrade::Machine::status() const {
  std::lock_guard lock(mutex_);
  return board_;
}

void upgrade::Machine::set_status(proto::UpdateState state) {
  std::lock_guard lock(mutex_);
  board_ = std::move(state);
}

// Tests and changes the status under one lock, so of two UpdateNow questions arriving together
// only one gets true and starts a task. It assigns board_ directly because set_status would lock
// the same non-recursive mutex again.
bool upgrade::Machine::start_if_idle() {
  std::lock_guard lock(mutex_);
  if (!idle(board_)) return false;
  board_ = us::Looking{};
  return true;
}

void upgrade::Machine::note_failure(const Error& error) { set_status(us::Failed{clean_failure_text(error.text())}); }

// When verified rules exist, the answer comes wholly from the first block; the exec permission
// below is never a second chance for a peer they refuse. A null keeper counts as having no signed
// rules.
bool upgrade::Machine::may_ask(const proto::EndpointId& peer) const {
  auto rules = keeper_ ? mesh::rules::keeper_rules(*keeper_) : nullptr;
  if (rules) {
    if (agent_.trust->removed()) return false;
    const auto admins = mesh::rules::admin_devices(rules->document);
    if (std::find(admins.begin(), admins.end(), peer) == admins.end()) return false;
    // An admin's device past the network's age limit is no admin's device
    // any more until it joins again.
    const auto* member = mesh::rules::find_member(rules->document, peer);
    // An admin without a member entry is refused as well. Expiry is worked out from the clock at
    // each call, so an admin can lose this right while the daemon runs.
    return member && mesh::rules::device_from_rules(rules->document, *member, real_clock().now_ms()).status !=
                         proto::DeviceStatus::Expired;
  }
  // Signed rules this device knows of but could not verify: nobody falls
  // back to the control plane's list.
  if (keeper_ && mesh::rules::keeper_has_rules(*keeper_)) return false;
  return (agent_.trust->peer_permissions(peer).bits & proto::Permissions::exec) != 0;
}

Result<upgrade::Options> this_program_updates(const fs::path& state_dir) {
  upgrade::Options options;
  options.key = QV_TRY(proto::parse_release_key(proto::release_key_hex));
  // Must be a folder used for nothing else, since Machine's constructor deletes it with all its
  // contents.
  options.dir = state_dir / "updates";
  options.build = build_number;
  options.version = std::string(version_text);
  std::error_code ec;
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  // If the path cannot be resolved, the installer stays empty and the status becomes CannotUpdate;
  // the options themselves are still returned.
  if (!ec) options.installer = package_install_kind(program);
  options.program = this_program_file();
  options.install = this_machine_install_places();
  // Runs last so that it can override any value set above.
  if (test_options()) test_options()(options);
  return options;
}

void set_update_test_options(std::function<void(upgrade::Options&)> adjust) { test_options() = std::move(adjust); }

// Needs options().installer to be set. Failures come back as errors and leave the status as it
// was; the caller turns them into Failed.
Task<Result<std::optional<DownloadedUpdate>>> install_offered_update(std::shared_ptr<upgrade::Machine> service) {
  const upgrade::Options& o = service->options();
  const std::string target = o.installer->target;
  auto offered =
      co_await mesh::check_channel_release(service->endpoint(), service->control(), o.key, target, daemon_update_limits);
  if (!offered) co_return fail(std::move(offered).error());
  // An equal build counts as nothing newer: with build 41 running, an offer of 41 ends here and 42
  // is downloaded.
  if (!*offered || (*offered)->release.build <= o.build) co_return std::optional<DownloadedUpdate>{};

  service->set_status(us::Downloading{0});
  auto made = co_await run_blocking([&]() -> Result<void> {
    std::error_code ec;
    // The constructor removed this folder, so it is made when first needed. One that an earlier
    // attempt in this run made is no error.
    fs::create_directories(o.dir, ec);
    if (ec) return fail("creating " + o.dir.string() + ": " + ec.message());
    return {};
  });
  if (!made) co_return fail(std::move(made).error());
  const fs::path file = o.dir / o.installer->file_name;
  const std::uint64_t size = (*offered)->release.size;
  // Refers to locals of this coroutine, which stay alive because the download is awaited before
  // they go.
  std::function<void(std::uint64_t)> progress = [&](std::uint64_t got) {
    service->set_status(us::Downloading{percent_of(got, size)});
  };
  auto downloaded = co_await mesh::download_release(service->endpoint(), service->control(), **offered, file,
                                                    std::move(progress), daemon_update_limits);
  if (!downloaded) co_return fail(std::move(downloaded).error());
  co_return std::optional<DownloadedUpdate>(DownloadedUpdate{std::move(**offered), file});
}

void start_update_task(std::shared_ptr<upgrade::Machine> service, const proto::EndpointId& peer) {
  log().info("asked to update peer={}", crypto::format_endpoint_id(peer));
  // Read before the move below, which leaves `service` empty.
  auto tasks = service->agent().tasks;
  tasks->spawn(run_update(std::move(service), peer), "update");
}

Task<Result<void>> accept_upgrade_connection(std::shared_ptr<upgrade::Machine> service,
                                             std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  // Comes before any stream is accepted, so nothing a refused peer sends is read here. The refusal
  // returns success because the connection has been dealt with.
  if (!service->may_ask(peer)) {
    reject_untrusted_peer(service->agent(), peer);
    conn->close(unauthorized_code, unauthorized_reason);
    co_return Result<void>{};
  }
  if (auto proved = co_await check_pq_proof(service->agent(), conn); !proved) co_return Result<void>{};
  auto stream = co_await conn->accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto question =
      co_await proto::recv_frame_limited<proto::UpgradeQuestion>(*stream->recv, proto::upgrade_frame_limit_bytes);
  if (!question) co_return fail(question.error().to_error());
  // start_if_idle is called only for UpdateNow, so other questions leave the status alone. During
  // a running update it returns false, and the peer simply gets the current status in the answer
  // below.
  if (*question == proto::UpgradeQuestion::UpdateNow && service->start_if_idle()) start_update_task(service, peer);
  const proto::UpgradeAnswer answer =
      proto::upgrade_answer::Status{service->options().version, service->options().build, service->status()};
  auto sent = co_await proto::send_frame(*stream->send, answer);
  if (!sent) co_return fail(sent.error().to_error());
  if (auto finished = co_await stream->send->finish(); !finished) co_return fail(std::move(finished).error());
  (void)co_await stream->send->stopped();
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
