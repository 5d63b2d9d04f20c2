#include "desktop/fleet/admin_tasks.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/https/authority.hpp"

namespace quorvel::desktop {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::fleet");
  return logger;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> next_authority_pass(
    std::chrono::steady_clock::time_point now, std::optional<std::size_t> signed_count,
    std::optional<std::chrono::steady_clock::time_point> due) {
  if (!signed_count) return due;
  return now + (*signed_count > 0 ? authority_after_signing : authority_after_nothing);
}

Task<void> run_admin_tasks(mesh::RulesClient client, mesh::rules::Bytes32 network, std::filesystem::path state_dir,
                           std::shared_ptr<mesh::rules::Keeper> keeper) {
  auto changes = keeper->changes.reader();
  (void)changes.get();
  std::optional<std::chrono::steady_clock::time_point> due;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!due || now >= *due) {
      auto pass = co_await mesh::https::ensure_https_authority(client, network, state_dir);
      std::optional<std::size_t> signed_count;
      if (pass) {
        signed_count = pass->signed_names.size();
        for (const auto& [machine, why] : pass->problems)
          log().info("the HTTPS certificate of {} was not signed: {}", machine, why);
      } else {
        log().warn("could not sign certificates for HTTPS: {}", pass.error().text());
      }
      due = next_authority_pass(std::chrono::steady_clock::now(), signed_count, due);
    }
    const bool changed = co_await quorvel::detail::race_deadline(
        real_clock(), admin_tasks_wake, [](auto& reader) -> Task<void> { (void)co_await reader.changed(); }(changes));
    if (changed) (void)changes.get();
  }
}

}  // namespace quorvel::desktop
