/*
 * Builds the page's starting state: the release key, this copy's update state, and the shared
 * status that begins as Idle or CannotUpdate.
 */
#include "desktop/updates/updates_state.hpp"

#include <filesystem>
#include <system_error>

#include "base/version.hpp"
#include "proto/release_signatures.hpp"

namespace quorvel::desktop {

UpdatesPageState updates_state_for_this_copy(const std::filesystem::path& state_dir) {
  UpdatesPageState out;
  if (auto key = proto::parse_release_key(proto::release_key_hex)) out.release_key = *key;
  out.app = app_update_for(state_dir, build_number);
  proto::UpdateState initial = proto::update_state::Idle{};
  // Needs `out.app` filled in first: without an installer the status starts as CannotUpdate with
  // its reason.
  if (!out.app.installer) initial = proto::update_state::CannotUpdate{std::string(mesh::not_from_installer_text)};
  out.own = std::make_shared<mesh::OwnUpdateStatus>(initial, std::string(version_text), build_number);
  return out;
}

}  // namespace quorvel::desktop
