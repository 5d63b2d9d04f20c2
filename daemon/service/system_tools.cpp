#include "daemon/service/system_tools.hpp"

#include <cstdlib>

#include "base/command.hpp"
#include "base/text.hpp"

namespace quorvel::daemon {

namespace {

// The caller's variables that a systemd tool needs, when they are set.
constexpr const char* passed_variables[] = {"PATH", "HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

Result<std::string> run_tool(const std::string& program, const std::vector<std::string>& args) {
  Command command{program, args};
  for (const char* name : passed_variables)
    if (const char* value = std::getenv(name); value && *value) command.env.emplace_back(name, value);
  auto ran = run_command_unchecked(command);
  if (!ran) return fail(std::move(ran).error().context("running " + program));
  if (ran->status != 0)
    return fail(program + " " + joined(args) + ": " + std::string(trim(utf8_lossy(ran->err))));
  return utf8_lossy(ran->out);
}

Result<std::string> run_systemctl(bool system, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  if (!system) words.push_back("--user");
  words.insert(words.end(), args.begin(), args.end());
  return run_tool("systemctl", words);
}

}  // namespace quorvel::daemon
