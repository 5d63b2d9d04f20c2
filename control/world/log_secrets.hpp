#pragma once
// No secret on any output: the access keys, tickets, join keys and key
// material that the test world handed out or that a program beside it keeps
// in its state folder are looked for in what the programs wrote, when the
// world stops. Looked at are every line of the log files in a program's
// state folder (`--state-dir`, or a QUORVEL_*_DIR of its environment) and
// every line of its standard output and error: under a service manager both
// are its journal, whether a line is a log record or a start-up text.
//
// Besides the known secrets, any text shaped like a join key ("qvk-" and
// base32) or a join ticket ("qvj" and base32) is one, unless it is the
// answer of the command that made it: alone on a line of that command's
// standard output (`key create`), and repeated in its lines that tell where
// to use it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/tests/program.hpp"

namespace quorvel::testing {

struct Secret {
  std::string what;  // for the finding: "the relay's access key"
  std::string text;
};

// The written forms of 32 bytes of key material: hexadecimal in both cases
// and base32.
std::vector<Secret> key_forms(const std::string& what, std::span<const std::uint8_t, 32> key);

// What each program's state folder holds that is secret (its device key,
// a relay's access keys), and the findings: "{file}: {what}: {line}".
std::vector<std::string> secrets_in_logs(const std::vector<StartedProgram>& programs, std::vector<Secret> secrets);

}  // namespace quorvel::testing
