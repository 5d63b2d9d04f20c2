/*
 * Undoes the helper's changes in independent groups of steps. Within a group a failure skips what
 * follows, so a record is dropped only after its change is undone; between groups the work goes
 * on.
 */
#include "net/restore.hpp"

#include "net/system/firewall.hpp"
#include "net/system/ip_settings.hpp"
#include "net/system/resolver.hpp"

namespace quorvel::net {

namespace {

// Keeps the first failure of the steps.
struct FirstFailure {
  std::optional<Error> error;
  void note(Result<void> step) {
    // A later failure is discarded once one is held.
    if (!step && !error) error = std::move(step).error();
  }
  Result<void> result() {
    if (error) return fail(std::move(*error));
    return {};
  }
};

}  // namespace

Result<void> restore_system(Journal& journal, bool remove_kill_switch) {
  FirstFailure first;
  auto files = restore_recorded_files(journal);
  if (files) files = restore_file(std::string(resolv_conf_path));
  first.note(std::move(files));

  auto guard = delete_table(guard_table);
  if (guard) guard = drop_records<change::Firewall>(journal);
  first.note(std::move(guard));

  auto exit = remove_exit_rules();
  if (exit) exit = flush_exit_table();
  if (exit) exit = replace_exit_routes_record(journal, std::nullopt);
  first.note(std::move(exit));

  const auto* kept = journal.find<change::KillSwitch>();
  // Without a KillSwitch record there is nothing to apply again, so the table is deleted even when
  // the caller wants the kill switch kept.
  if (!remove_kill_switch && kept) {
    first.note(apply_table(kill_switch_table, kill_switch_ruleset(*kept)));
  } else {
    auto removed = delete_table(kill_switch_table);
    if (removed) removed = replace_kill_switch_record(journal, std::nullopt);
    first.note(std::move(removed));
  }

  first.note(delete_table(subnets_table));
  return first.result();
}

bool run_by_the_unit(const std::optional<std::string>& service_result) {
  // A variable that is set but empty counts as a run by hand.
  return service_result && !service_result->empty();
}

}  // namespace quorvel::net
