#pragma once
// The process entry of quorvel-control: the run time, logging, the command
// line, then the one command it names.
//
// Exit statuses: 0 success; 1 a command's error, reported on standard error
// as "Error: " and the error's report; 2 a usage error (and a group or the
// program given no arguments); 101 a fatal stop (the run time cannot be
// built, standard output or standard error cannot be written).

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "control/cli/command.hpp"

namespace quorvel::control {

// The async main of a parsed command line.
Task<Result<void>> run_control(Runtime& runtime, Cli cli);

int control_process_main(int argc, char** argv);

}  // namespace quorvel::control
