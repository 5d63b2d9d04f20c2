#pragma once
// Undoing what the journal records (and what the helper's marks show where
// the journal is lost): the files it replaced, its guard table, the exit's
// routes and rules, the kill switch and the table of strict subnets, in this
// order. Every step runs even after a failure; the first failure is the
// result, and a step keeps its records until it succeeded.
//
// The kill switch is kept while the helper starts again (`remove_kill_switch`
// false: it is applied again from its record, so that nothing leaks between
// a stop and the next start), also by the unit's `restore` after any stop,
// and removed by a `restore` run by hand and by uninstall.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/journal.hpp"

namespace quorvel::net {

Result<void> restore_system(Journal& journal, bool remove_kill_switch);

// Whether `restore` runs as the unit's ExecStopPost (systemd gives it the
// stop's outcome in SERVICE_RESULT): the kill switch stays then, whatever the
// outcome. A restart (`systemctl restart`, the install and update steps, a
// start after a crash) passes through the same stop as a stop for good, and
// between the two halves of a restart the way out must stay shut while an
// exit is chosen. A person who wants the internet back while the service is
// stopped runs `restore` by hand, without SERVICE_RESULT.
bool run_by_the_unit(const std::optional<std::string>& service_result);

}  // namespace quorvel::net
