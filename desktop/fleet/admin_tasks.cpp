#include "desktop/fleet/admin_tasks.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/timeout.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/https/authority.hpp"

namespace quorvel::desktop {

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::fleet");
  return logger;
}

}  // namespace

bool announced_keys_missing(mesh::rules::Keeper& keeper, const mesh::rules::CheckedRules& rules,
                            const mesh::rules::Bytes32& me) {
  const auto& pq = rules.document.pq;
  if (!pq) return mesh::keeper_sealing(keeper);
  auto bound = [&](const mesh::rules::Bytes32& device) {
    return std::any_of(pq->keys.begin(), pq->keys.end(), [&](const auto& key) { return key.first == device; });
  };
  if (!bound(me)) return false;
  const auto announced = mesh::rules::keeper_announced_pq_keys(keeper);
  return std::any_of(announced->begin(), announced->end(), [&](const proto::Binding& binding) {
    return mesh::rules::find_member(rules.document, binding.device) && !bound(binding.device);
  });
}

Task<Result<void>> record_announced_keys(const mesh::RulesClient& client, const mesh::rules::Bytes32& network,
                                         mesh::rules::Keeper& keeper) {
  const auto kept = mesh::rules::keeper_rules(keeper);
  const mesh::rules::Bytes32 me = client.endpoint->id();
  if (!kept || !mesh::signs_next_version(*kept, me) || !announced_keys_missing(keeper, *kept, me))
    co_return Result<void>{};
  // Every signed edit records the announced keys: one that changes nothing
  // else is all it takes.
  auto edited =
      co_await mesh::edit_signed_rules(client, network, [](mesh::rules::Draft&) -> Result<void> { return {}; });
  if (!edited) co_return fail(std::move(edited).error());
  co_return Result<void>{};
}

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
    if (auto recorded = co_await record_announced_keys(client, network, *keeper); !recorded)
      log().warn("could not add to the rules of the network: {}", recorded.error().text());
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
