#include "daemon/run/updates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "base/version.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/proof_gate.hpp"
#include "daemon/run/refusals.hpp"
#include "daemon/run/admission.hpp"
#include "mesh/rules/document.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace us = proto::update_state;
namespace ev = proto::audit_event;

const Logger& log() {
  static const Logger l = log_for("quorveld::upgrade");
  return l;
}

bool idle(const proto::UpdateState& s) {
  return std::holds_alternative<us::Idle>(s) || std::holds_alternative<us::Done>(s) ||
         std::holds_alternative<us::Failed>(s);
}

// Bytes in the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

void audit_update(const UpdateService& service, const proto::EndpointId& peer, proto::Outcome outcome) {
  append_audit_record(*service.agent().audit, peer,
                      ev::Exec{{"quorvel", "update"}, std::nullopt, std::move(outcome)});
}

Task<void> run_update(std::shared_ptr<UpdateService> service, proto::EndpointId peer) {
  // Downloading and installing releases is not part of this agent yet: the
  // asked update ends as a failure, reported the three usual ways.
  const Error e(service->options().package ? "this agent cannot download and install updates yet"
                                           : "no installer put this program here");
  log().warn("the update failed: {}", e.text());
  audit_update(*service, peer, proto::outcome::Failed{e.text()});
  service->note_failure(e);
  co_return;
}

}  // namespace

std::optional<InstalledPackage> package_install_kind(const fs::path& program, const fs::path& root) {
  std::error_code ec;
  if (program.parent_path() != "/usr/bin") return std::nullopt;
  if (!fs::is_regular_file(root / "var/lib/dpkg/info/quorvel.list", ec)) return std::nullopt;
  return InstalledPackage{"linux-x86_64", "quorvel.deb"};
}

std::string clean_failure_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = std::min(sequence_length(lead), text.size() - i);
    std::uint32_t code = lead;
    if (n == 2) code = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    const bool control = n == 1 ? (code < 0x20 || code == 0x7F) : (n == 2 && code >= 0x80 && code <= 0x9F);
    if (!control) {
      if (out.size() + n > failure_text_bytes) break;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

UpdateService::UpdateService(Agent agent, std::shared_ptr<mesh::rules::Keeper> keeper, Options options)
    : agent_(std::move(agent)), keeper_(std::move(keeper)), options_(std::move(options)) {
  std::error_code ec;
  fs::remove_all(options_.updates, ec);  // downloads of earlier runs never survive a restart
  if (options_.build == 0) {
    status_ = us::CannotUpdate{std::string(development_build_text)};
  } else if (!options_.package) {
    status_ = us::CannotUpdate{std::string(no_installer_text)};
  }
}

proto::UpdateState UpdateService::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void UpdateService::set_status(proto::UpdateState state) {
  std::lock_guard lock(mutex_);
  status_ = std::move(state);
}

bool UpdateService::start_if_idle() {
  std::lock_guard lock(mutex_);
  if (!idle(status_)) return false;
  status_ = us::Looking{};
  return true;
}

void UpdateService::note_failure(const Error& error) { set_status(us::Failed{clean_failure_text(error.text())}); }

bool UpdateService::may_ask(const proto::EndpointId& peer) const {
  auto rules = keeper_ ? mesh::rules::keeper_rules(*keeper_) : nullptr;
  if (rules) {
    if (agent_.trust->removed()) return false;
    const auto admins = mesh::rules::admin_devices(rules->document);
    return std::find(admins.begin(), admins.end(), peer) != admins.end();
  }
  // Signed rules this device knows of but could not verify: nobody falls
  // back to the control plane's list.
  if (keeper_ && mesh::rules::keeper_has_rules(*keeper_)) return false;
  return (agent_.trust->peer_permissions(peer).bits & proto::Permissions::exec) != 0;
}

UpdateService::Options this_program_updates(const fs::path& state_dir) {
  UpdateService::Options options;
  options.updates = state_dir / "updates";
  options.build = build_number;
  std::error_code ec;
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  if (!ec) options.package = package_install_kind(program);
  return options;
}

void start_update_task(std::shared_ptr<UpdateService> service, const proto::EndpointId& peer) {
  log().info("asked to update peer={}", crypto::format_endpoint_id(peer));
  auto tasks = service->agent().tasks;
  tasks->spawn(run_update(std::move(service), peer), "update");
}

Task<Result<void>> accept_upgrade_connection(std::shared_ptr<UpdateService> service,
                                             std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  if (!service->may_ask(peer)) {
    reject_untrusted_peer(service->agent(), peer);
    conn->close(unauthorized_code, unauthorized_reason);
    co_return Result<void>{};
  }
  if (!co_await check_pq_proof(service->agent(), conn)) co_return Result<void>{};
  auto stream = co_await conn->accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto question =
      co_await proto::recv_frame_limited<proto::UpgradeQuestion>(*stream->recv, proto::upgrade_frame_limit_bytes);
  if (!question) co_return fail(question.error().to_error());
  if (*question == proto::UpgradeQuestion::UpdateNow && service->start_if_idle()) start_update_task(service, peer);
  const proto::UpgradeAnswer answer =
      proto::upgrade_answer::Status{std::string(version_text), build_number, service->status()};
  auto sent = co_await proto::send_frame(*stream->send, answer);
  if (!sent) co_return fail(sent.error().to_error());
  if (auto finished = co_await stream->send->finish(); !finished) co_return fail(std::move(finished).error());
  (void)co_await stream->send->stopped();
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
