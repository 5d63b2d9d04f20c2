#pragma once
// Undoing what the journal records (and what the helper's marks show where
// the journal is lost): the files it replaced, its guard table, the exit's
// routes and rules, the kill switch and the table of strict subnets, in this
// order. Every step runs even after a failure; the first failure is the
// result, and a step keeps its records until it succeeded.
//
// The kill switch is kept while the helper starts again (`remove_kill_switch`
// false: it is applied again from its record, so that nothing leaks between
// a crash and the next start) and removed by `restore` and uninstall.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/journal.hpp"

namespace quorvel::net {

Result<void> restore_system(Journal& journal, bool remove_kill_switch);

// Whether `restore` runs right after the server failed (systemd's
// ExecStopPost tells the outcome in SERVICE_RESULT): the service then starts
// again at once, and the kill switch has to stay in between.
bool restarting_after_failure(const std::optional<std::string>& service_result);

}  // namespace quorvel::net
