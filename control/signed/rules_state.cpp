/*
 * Builds one answer from headers, then their seals, then perhaps the document, in that order
 * because each step depends on what the one before kept. The newest version's seals and document
 * come from the rules already loaded, older versions from the store, which the caller holds
 * throughout. After a partial answer the rules watch calls again from the last header's number.
 */
#include "control/signed/rules_state.hpp"

#include <algorithm>

#include "mesh/rules/messages.hpp"

namespace quorvel::signed_rules {

Reply build_rules_state(store::LockedStore& store, std::string_view network, const store::Known& known,
                        std::optional<std::uint64_t> since, bool with_directory) {
  const std::uint64_t newest = known.newest_number();
  proto::TrustState state;
  if (since && *since > newest) return proto::trust_answer::Behind{newest};
  // A device that is up to date gets the newest header alone, without seals or document.
  if (since && *since == newest) {
    state.headers.push_back(known.newest());
    return proto::trust_answer::State{std::move(state)};
  }
  if (!since) {
    state.headers.push_back(known.newest());
  } else {
    state.headers = QV_STORE_REFUSE(
        store::store_rules_headers_since(store, network, *since, max_answer_headers, answer_budget_bytes));
    if (state.headers.empty())
      return refused(proto::ControlErrorCode::Internal, "the control plane has no versions that old any more");
    state.more = state.headers.back().header.number < newest;
  }
  const std::uint64_t first = state.headers.front().header.number;
  const std::uint64_t last = state.headers.back().header.number;
  if (first == newest) {
    for (const proto::Seal& s : known.seals)
      if (s.number >= first) state.seals.push_back(s);
  } else {
    state.seals = QV_STORE_REFUSE(store::store_rules_seals(store, network, first, last));
  }
  std::vector<const proto::SignedHeader*> order;
  order.reserve(state.headers.size());
  for (const proto::SignedHeader& h : state.headers) order.push_back(&h);
  // At least one header goes out even if it exceeds the budget by itself; otherwise a device could
  // never get past that version.
  const std::size_t fit = std::max<std::size_t>(
      1, mesh::rules::count_versions_within(order, state.seals, answer_budget_bytes));
  if (fit < state.headers.size()) {
    state.headers.resize(fit);
    state.more = true;
    const std::uint64_t kept_last = state.headers.back().header.number;
    // If headers 4 to 9 are cut after 6, the seals of 7 to 9 go too.
    std::erase_if(state.seals, [&](const proto::Seal& s) { return s.number > kept_last; });
  }
  if (!state.more && known.document_bytes.size() <= answer_budget_bytes) {
    state.document = known.document_bytes;
    if (with_directory) state.directory = known.directory_bytes;
  }
  return proto::trust_answer::State{std::move(state)};
}

}  // namespace quorvel::signed_rules
