/*
 * Carries out a join from the ticket's text to a running network. The network is turned off, the
 * join runs either in the state folder or in joining/, and the files of a new membership are then
 * moved over. Afterwards joining/ is removed and the membership is read back from disk, whether
 * the join worked or not. These steps share the ServiceState and rely on the caller's lock over
 * the whole request.
 */
#include "network/join_request.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "crypto/device_key.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/join_ticket.hpp"
#include "network/network_switch.hpp"
#include "network/service_reports.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;

namespace {

const Logger log = log_for("quorvel_network::service");
constexpr std::string_view join_key_prefix = "qvk-";

// Moves the new membership over the old one, which leave_network forgets
// first. A failed rename leaves the rest in joining/, which the request then
// removes; the service is left without a membership and says why.
Result<void> move_membership(ServiceState& state, const fs::path& joining) {
  QV_TRY(leave_network(state));
  QV_TRY(move_private_file(joining / "device.key", state.state_dir / "device.key"));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(joining / "signed_rules", ec))) {
    QV_TRY(move_private_file(joining / "signed_rules", state.state_dir / "signed_rules"));
  }
  // The membership file moves last: when an earlier move fails, the state folder does not get a
  // membership whose key or rules are still in joining/.
  QV_TRY(move_private_file(joining / mesh::membership_file_name, mesh::membership_path(state.state_dir)));
  return {};
}

Task<Result<JoinOutcome>> join_into(ServiceState& state, bool same_control, const fs::path& folder,
                                    const proto::JoinTicket& ticket) {
  if (!same_control) {
    // Leftovers of an interrupted join go first, since mkdir fails with EEXIST on a folder that is
    // already there.
    auto cleared = delete_unfinished_membership(state.state_dir);
    if (!cleared) co_return fail(std::move(cleared).error());
    if (::mkdir(folder.c_str(), 0777) < 0) {
      co_return fail(Error::from_errno(errno).context("creating " + folder.string()));
    }
  }
  auto key = crypto::load_device_key(folder);
  if (!key) co_return fail(std::move(key).error());
  JoinArgs args{folder, *key, ticket};
  auto joined = co_await state.parts->join(args);
  if (!joined) co_return fail(std::move(joined).error());
  // For the same control plane, folder is the state folder itself, so the files are already in
  // place.
  if (!same_control) {
    auto moved = move_membership(state, folder);
    if (!moved) co_return fail(std::move(moved).error());
  }
  co_return std::move(*joined);
}

}  // namespace

Result<void> delete_unfinished_membership(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove_all(state_dir / joining_folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("deleting an unfinished membership"));
  return {};
}

Task<Result<void>> join_with_ticket_text(ServiceState& state, std::string_view ticket_text) {
  auto ticket = mesh::decode_join_ticket(ticket_text);
  if (!ticket) co_return fail(std::move(ticket).error());
  if (!ticket->key.starts_with(join_key_prefix)) {
    co_return fail(
        "the network service needs a ticket with a key; turn it on in the app, with Let all programs on this computer "
        "use my network on its This computer tab");
  }
  // Comes before the join touches a file, because key and membership may be replaced underneath a
  // running network.
  co_await turn_network_off(state);
  // Sameness is judged by the control plane's id alone. Without a membership this is false and the
  // join goes through joining/.
  const bool same_control =
      state.membership && state.membership->control == crypto::format_endpoint_id(ticket->control);
  const fs::path folder = same_control ? state.state_dir : state.state_dir / joining_folder;
  auto joined = co_await join_into(state, same_control, folder, *ticket);
  if (auto cleared = delete_unfinished_membership(state.state_dir); !cleared) log.warn("{}", cleared.error().text());
  // Read from disk instead of taken from the join's answer, so the state matches the files after a
  // success and after a refusal.
  auto membership = mesh::load_membership(state.state_dir);
  if (!membership) co_return fail(std::move(membership).error());
  state.membership = std::move(*membership);
  // The join's error waits until here, so that the caller hears of it only after the cleanup, the
  // reload and turning the network back on.
  if (!joined) {
    co_await turn_network_on(state);
    co_return fail(std::move(joined).error());
  }
  log.info("joined network={} name={}", joined->network, joined->name);
  state.last_error.reset();
  co_return co_await set_network_on(state, true);
}

}  // namespace quorvel::network
