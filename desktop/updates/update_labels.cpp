// How the Updates page names each device's update state, its progress and
// the rollout's.

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "desktop/ui/texts.hpp"
#include "desktop/updates/updates_state.hpp"

namespace quorvel::desktop {

namespace us = proto::update_state;

// What the device reported comes first; `restart_mark` and `online` count only for a row without a
// state.
UpdateStateLabel update_state_label(const mesh::VersionRow& row, bool restart_mark) {
  if (row.state) {
    const auto& s = *row.state;
    if (auto* cannot = std::get_if<us::CannotUpdate>(&s))
      return {"Cannot update itself", colour::warning, as_sentence(cannot->reason)};
    if (std::holds_alternative<us::Looking>(s)) return {"Looks for the new version", colour::accent, ""};
    if (std::holds_alternative<us::Downloading>(s)) return {"Downloading", colour::accent, ""};
    if (std::holds_alternative<us::WaitingForPerson>(s))
      return {"Asks the person there", colour::accent, "Somebody works there, or the system wants an administrator."};
    if (std::holds_alternative<us::Installing>(s))
      return {"Installing", colour::accent, "It is gone for a moment, and comes back with the new version."};
    if (auto* failed = std::get_if<us::Failed>(&s)) return {"Did not work", colour::error, as_sentence(failed->error)};
    // Reached by a state that no test above took, such as Idle. `has_update` goes before `newest`,
    // so "Up to date" needs a known newest release and no update.
    if (row.has_update) return {"Can be updated", colour::warning, ""};
    if (!row.newest) return {"Nothing to compare with", colour::muted, ""};
    return {"Up to date", colour::success, ""};
  }
  // Tested before `online`: a device that was asked to update and reports no state reads as
  // restarting, not as offline or silent.
  if (restart_mark && row.has_update) return {"Restarting", colour::accent, "It comes back with the new version."};
  if (row.online) {
    const std::string problem = row.problem.value_or("");
    return {"Does not answer", colour::warning,
            problem.starts_with("it does not answer") ? std::string(old_agent_text) : as_sentence(problem)};
  }
  return {"Offline", colour::muted, row.has_update ? "It can be updated when it is back." : ""};
}

// Only work under way gets a line: 40 percent gives the fraction 0.4 and "Downloading 40%". Idle,
// waiting, failed and unable devices give none.
std::optional<UpdateProgress> update_progress(const mesh::VersionRow& row, bool restart_mark) {
  if (row.state) {
    const auto& s = *row.state;
    if (std::holds_alternative<us::Looking>(s)) return UpdateProgress{std::nullopt, "Looking for the new version"};
    if (auto* d = std::get_if<us::Downloading>(&s))
      return UpdateProgress{d->percent / 100.f, fmt::format("Downloading {}%", d->percent)};
    if (std::holds_alternative<us::Installing>(s)) return UpdateProgress{std::nullopt, "Installing"};
    return std::nullopt;
  }
  if (restart_mark && row.has_update) return UpdateProgress{std::nullopt, "Restarting with the new version"};
  return std::nullopt;
}

std::optional<RolloutProgress> rollout_progress(const std::set<std::string>& asked,
                                                const std::set<std::string>& pending,
                                                const std::vector<mesh::VersionRow>& rows) {
  // This also keeps the division below away from zero.
  if (asked.size() < 2) return std::nullopt;
  std::size_t finished = 0;
  double arrived = 0;
  for (const auto& id : asked) {
    // An asked device no longer pending counts as finished and as a whole download, whatever its
    // row says.
    if (!pending.contains(id)) {
      ++finished;
      arrived += 1;
      continue;
    }
    const mesh::VersionRow* row = nullptr;
    // The loop runs to the end, so of two rows with the same id the last counts.
    for (const auto& r : rows)
      if (r.id == id) row = &r;
    // Still pending, but without a row or state to measure: its download counts as whole, while
    // `finished` stays as it is.
    if (!row || !row->state) {
      arrived += 1;
      continue;
    }
    const auto& s = *row->state;
    if (std::holds_alternative<us::Idle>(s) || std::holds_alternative<us::Looking>(s)) continue;
    if (auto* d = std::get_if<us::Downloading>(&s)) {
      arrived += d->percent / 100.0;
      continue;
    }
    // Installing, waiting, failed and unable devices add a whole share too, though they are not
    // finished.
    arrived += 1;
  }
  // Four asked, one finished, one at 50%, one installing, one looking: 2.5 / 4 = 0.625, shown as
  // "1 of 4 finished" and 63%, while the fraction stays 0.625.
  const double p = arrived / static_cast<double>(asked.size());
  const double rounded = std::round(p * 100);
  // Bounded before the cast, since converting a double outside the integer's range is undefined.
  const auto percent = rounded < 0 ? 0u : static_cast<std::uint32_t>(std::min(rounded, 4294967295.0));
  return RolloutProgress{
      fmt::format("{} of {} finished \xC2\xB7 {}% of the downloads arrived", finished, asked.size(), percent),
      static_cast<float>(p)};
}

// An empty choice reads "Update 0 devices?"; `front()` is used only when there is exactly one row.
std::string update_dialog_title(const std::vector<mesh::VersionRow>& chosen) {
  if (chosen.size() == 1) return fmt::format("Update {}?", chosen.front().name);
  return fmt::format("Update {} devices?", chosen.size());
}

}  // namespace quorvel::desktop
