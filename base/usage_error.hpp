#pragma once
// A command line that a program cannot use is answered the same way by every
// program of the system, in the form of the system's own tools:
//
//   quorvel-control: unknown option '--bogus'
//   Try 'quorvel-control --help' for more information.
//
// on standard error, and the program ends with status 2. The first line names
// the program and what was wrong, the second the help to read: that of the
// command the mistake was made in ("quorvel-control key create --help").

#include <ostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace quorvel::cli {

inline constexpr int exit_usage = 2;

// Writes the two lines; `command` is the words of the command line that
// name the command (the program first). Returns exit_usage.
int report_usage_error(std::ostream& err, std::string_view command, std::string_view what);

// What the parser refused, as the first line says it after the program's
// name: in plain words, without the parser's names for its errors. An
// unknown option or word is named before anything the parser found missing
// after it (`--bogus` alone is not "a subcommand is required"). `app` is the
// command the parser was given.
std::string parse_error_text(const CLI::ParseError& error, const CLI::App& app);

// The words that name the command the parser stopped in: the program, then
// each subcommand it entered.
std::string chosen_command(const CLI::App& app);

}  // namespace quorvel::cli
