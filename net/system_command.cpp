/*
 * Runs system programs to their end and turns the outcome into either their standard output or an
 * error that quotes the command and its complaint. Both runners share one helper, which reports a
 * program that could not be run and cleans the text of both outputs; the runners then judge the
 * exit status and the signal. The installer's command is only put together here, with an
 * environment of its own.
 */
#include "net/system_command.hpp"

#include "base/text.hpp"

namespace quorvel::net {

namespace {

constexpr std::string_view fixed_path = "/usr/sbin:/usr/bin:/sbin:/bin";

// For messages only: arguments are joined by single spaces without quoting, so "a b" reads like
// two arguments.
std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& arg : args) line += " " + arg;
  return line;
}

// A program that ran and failed still comes back as a value here, so callers must look at status
// and signal themselves.
Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args) {
  Command command{program, args};
  auto output = run_command_unchecked(command);
  if (!output) return fail(std::move(output).error().context("running " + program));
  output->out = utf8_lossy(output->out);
  output->err = utf8_lossy(output->err);
  return output;
}

}  // namespace

Result<std::string> run_system_command(const std::string& program, const std::vector<std::string>& args) {
  auto output = QV_TRY(run(program, args));
  if (output.status == 0 && output.signal == 0) return std::move(output.out);
  const std::string_view why = output.err.empty() ? trim(output.out) : trim(output.err);
  return fail(command_line(program, args) + ": " + std::string(why));
}

Result<std::string> run_setup_command(const std::string& program, const std::vector<std::string>& args) {
  auto output = QV_TRY(run(program, args));
  if (output.status == 0 && output.signal == 0) return std::string(trim(output.out));
  return fail(command_line(program, args) + ": " + std::string(trim(output.err)));
}

Command apt_install(const std::filesystem::path& package) {
  Command command{"/usr/bin/apt-get", {"install", "-y", package.string()}};
  // No LC_ALL here: the installer's messages in its log keep the system's
  // language. An empty LC_ALL counts as unset.
  command.env = {{"DEBIAN_FRONTEND", "noninteractive"},
                 {"NEEDRESTART_SUSPEND", "1"},
                 {"PATH", std::string(fixed_path)},
                 {"LC_ALL", ""}};
  return command;
}

}  // namespace quorvel::net
