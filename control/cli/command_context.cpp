#include "control/cli/command_context.hpp"

#include <chrono>

namespace quorvel::control {

std::uint64_t command_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<std::unique_ptr<store::Store>> open_command_store(const CommandContext& ctx) {
  return store::as_result(store::store_open(ctx.db_path));
}

}  // namespace quorvel::control
