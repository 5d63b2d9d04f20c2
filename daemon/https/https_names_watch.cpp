#include "daemon/https/https_names_watch.hpp"

#include <system_error>

#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/names.hpp"

namespace quorvel::daemon::https {
namespace {

namespace fs = std::filesystem;

bool trust_choice_on(const fs::path& state_dir) {
  std::error_code ec;
  return fs::exists(state_dir / mesh::https::https_folder / mesh::https::trust_choice_file, ec);
}

HttpsNames current_names(mesh::rules::Keeper& keeper, const std::optional<Watch<bool>>& trust) {
  if (trust && !trust->get()) return {};
  // The shared rules are taken under the keeper's lock; the list is made
  // outside it.
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) return {};
  return https_names(*rules);
}

Task<void> keep_trust(Watch<bool> trust, fs::path state_dir, Clock& clock) {
  for (;;) {
    co_await clock.sleep(trust_choice_look_every);
    const bool on = co_await run_blocking([&] { return trust_choice_on(state_dir); });
    trust.set_if_changed(on);
  }
}

// One wait for a change of `reader`; `open` turns false when its watch closed.
template <class T>
Task<void> changed_into(typename Watch<T>::Reader& reader, bool& open) {
  open = co_await reader.changed();
}

Task<void> keep_names(Watch<HttpsNames> names, std::shared_ptr<mesh::rules::Keeper> keeper,
                      std::optional<Watch<bool>> trust, Watch<std::uint64_t>::Reader rules_changes,
                      std::optional<Watch<bool>::Reader> choices) {
  for (;;) {
    bool rules_open = true, choice_open = true;
    if (choices) {
      bool rules_first = false;
      auto on_rules = changed_into<std::uint64_t>(rules_changes, rules_open);
      auto on_choice = changed_into<bool>(*choices, choice_open);
      rules_first = co_await detail::race_first(std::move(on_rules), std::move(on_choice));
      if (rules_first ? !rules_open : !choice_open) co_return;
    } else {
      rules_open = co_await rules_changes.changed();
      if (!rules_open) co_return;
    }
    // Both count as seen: the list below is made from their newest values.
    (void)rules_changes.get();
    if (choices) (void)choices->get();
    names.set_if_changed(current_names(*keeper, trust));
  }
}

}  // namespace

HttpsNames https_names(const mesh::rules::CheckedRules& rules) {
  HttpsNames out;
  for (auto& authority : mesh::https::valid_authorities(rules.document)) out.push_back(std::move(authority.cert));
  return out;
}

Watch<bool> watch_https_trust(TaskGroup& tasks, fs::path state_dir, Clock& clock) {
  Watch<bool> trust{trust_choice_on(state_dir)};
  tasks.spawn(keep_trust(trust, std::move(state_dir), clock), "HTTPS trust choice");
  return trust;
}

Watch<HttpsNames>::Reader watch_https_names(TaskGroup& tasks, std::shared_ptr<mesh::rules::Keeper> keeper,
                                            std::optional<Watch<bool>> trust) {
  // The sources are followed from before the first list, so that a change
  // in between is not missed.
  auto rules_changes = keeper->changes.reader();
  std::optional<Watch<bool>::Reader> choices;
  if (trust) choices = trust->reader();
  Watch<HttpsNames> names{current_names(*keeper, trust)};
  auto reader = names.reader();
  tasks.spawn(keep_names(names, std::move(keeper), std::move(trust), std::move(rules_changes), std::move(choices)),
              "HTTPS names");
  return reader;
}

}  // namespace quorvel::daemon::https
