/*
 * Keeps one optional update status behind a mutex and tells a packaged copy from others. The move
 * from a resting state to Looking marks the start of an update; clear_finished and answer test and
 * write it under one lock, while set overwrites whatever is there.
 */
#include "mesh/control/own_update.hpp"

namespace quorvel::mesh {

namespace us = proto::update_state;

std::optional<InstalledPackage> package_install_kind(const std::filesystem::path& program,
                                                     const std::filesystem::path& root) {
  std::error_code ec;
  // A plain comparison of paths: links are not resolved, and root is not applied to program.
  if (program.parent_path() != "/usr/bin") return std::nullopt;
  // The right side stays relative, since an absolute one would replace root. An error in ec reads
  // as not installed.
  if (!std::filesystem::is_regular_file(root / "var/lib/dpkg/info/quorvel.list", ec)) return std::nullopt;
  return InstalledPackage{"linux-x86_64", "quorvel.deb"};
}

bool resting_update_state(const proto::UpdateState& state) {
  return std::holds_alternative<us::Idle>(state) || std::holds_alternative<us::Done>(state) ||
         std::holds_alternative<us::Failed>(state);
}

std::optional<proto::UpdateState> OwnUpdateStatus::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void OwnUpdateStatus::set(proto::UpdateState state) {
  std::lock_guard lock(mutex_);
  status_ = std::move(state);
}

bool OwnUpdateStatus::clear_finished() {
  std::lock_guard lock(mutex_);
  if (!status_ || !resting_update_state(*status_)) return false;
  status_ = us::Looking{};
  return true;
}

Result<proto::UpgradeAnswer> OwnUpdateStatus::answer(bool now, bool* started) {
  std::lock_guard lock(mutex_);
  if (started) *started = false;
  if (!status_) {
    if (now) return fail(std::string(updates_itself_in_settings_text));
    return proto::UpgradeAnswer(proto::upgrade_answer::Status{version_, build_, us::Idle{}});
  }
  // One critical section: two asks arriving together start one update.
  if (now && resting_update_state(*status_)) {
    status_ = us::Looking{};
    if (started) *started = true;
  }
  // Copied after the change above, so the answer that starts an update already says Looking.
  return proto::UpgradeAnswer(proto::upgrade_answer::Status{version_, build_, *status_});
}

}  // namespace quorvel::mesh
