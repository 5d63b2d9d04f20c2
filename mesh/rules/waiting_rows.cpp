/*
 * Lists waiting devices from the keeper's signed rules when the keeper shows any sign of them, and
 * otherwise from the overview, which may be null and then gives no rows.
 */
#include "mesh/rules/waiting_rows.hpp"

#include <algorithm>

#include "mesh/rules/keeper.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::mesh::rules {

std::vector<WaitingRow> waiting_rows(const std::optional<Bytes32>& network, const Bytes32& device,
                                     const proto::Overview* overview) {
  std::vector<WaitingRow> rows;
  if (network) {
    const auto keeper = shared_keeper(device, *network, std::nullopt);
    bool is_signed = false;
    {
      // Held just for these reads and released before the keeper functions below are called.
      std::lock_guard lock(keeper->state_mutex);
      const KeeperState& s = keeper->state;
      // A load error counts as signed too, so rules that could not be read do not fall back to the
      // overview.
      is_signed = s.rules || s.asked || s.load_error;
    }
    if (is_signed) {
      auto rules = keeper_rules(*keeper);
      if (rules) {
        const auto& signers = rules->newest().header.signers;
        // On a device that is no signer the rules are dropped, which leaves admin false in the
        // rows.
        if (std::find(signers.begin(), signers.end(), device) == signers.end()) rules.reset();
      }
      for (const proto::Waiting& w : *keeper_waiting(*keeper))
        if (w.id != device) rows.push_back(WaitingRow{w, rules && waiting_person_role(*rules, w) == Role::Admin});
      return rows;
    }
  }
  if (overview)
    for (const auto& [w, role] : overview->waiting) rows.push_back(WaitingRow{w, role == Role::Admin});
  return rows;
}

}  // namespace quorvel::mesh::rules
