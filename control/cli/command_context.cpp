/*
 * Gives commands what they share: the current time, the opened registry and the control plane's
 * key. The key is looked up before the registry, which is consulted only when no key is found.
 */
#include "control/cli/command_context.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>

#include "control/cli/endpoint_port.hpp"
#include "control/store/networks.hpp"
#include "crypto/device_key.hpp"

namespace quorvel::control {

// A clock set before 1970 gives a negative count, which becomes 0 instead of a huge unsigned
// number.
std::uint64_t command_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::unique_ptr<store::Store>> open_command_store(const CommandContext& ctx) {
  auto db = QV_TRY(store::as_result(store::store_open(ctx.db_path)));
  auto locked = db->lock();
  // Runs under the lock, and its failure fails the whole opening.
  QV_TRY(keep_first_endpoint_port(locked));
  return db;
}

Result<crypto::SecretKey> load_control_key(const std::filesystem::path& state_dir) {
  auto own = QV_TRY(crypto::own_device_key(state_dir));
  if (own) return std::move(*own);
  const auto db_path = state_dir / "control.db";
  struct stat st {};
  // lstat succeeds when an entry of that name exists, without following a link.
  if (::lstat(db_path.c_str(), &st) == 0) {
    auto db = QV_TRY(store::as_result(store::store_open(db_path)));
    auto locked = db->lock();
    const auto held = QV_TRY(store::as_result(store::store_holdings(locked)));
    if (held.networks > 0 || held.devices > 0) {
      auto counted = [](std::uint64_t n, std::string_view what) {
        // Gives "1 network" but "0 devices" and "2 devices".
        return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
      };
      return fail(fmt::format(
          "{} is missing, but the registry {} holds {} and {} that know this control plane by that key: put it back "
          "from a backup (a new key would make another control plane, which none of them knows)",
          (state_dir / crypto::device_key_file_name).string(), db_path.string(), counted(held.networks, "network"),
          counted(held.devices, "device")));
    }
  }
  // Reached with no registry entry, or with one holding no networks and no devices.
  return crypto::load_device_key(state_dir);
}

}  // namespace quorvel::control
