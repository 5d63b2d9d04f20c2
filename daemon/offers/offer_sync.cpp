#include "daemon/offers/offer_sync.hpp"

#include <algorithm>
#include <system_error>

#include "mesh/control/watch_retry.hpp"

namespace quorvel::daemon {

std::chrono::milliseconds offer_retry_delay(std::uint32_t failures) {
  // A control plane that stays away for a minute is not asked every 8
  // seconds for ever.
  if (failures >= 9) return std::chrono::seconds(300);
  return mesh::doubling_delay(failures);
}

bool offer_file_there(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace quorvel::daemon
