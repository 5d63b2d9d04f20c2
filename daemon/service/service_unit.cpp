#include "daemon/service/service_unit.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel::daemon {
namespace fs = std::filesystem;

namespace {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F, written C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

Result<fs::path> unit_file_path(bool system) {
  const std::string file = std::string(unit_name) + ".service";
  if (system) return fs::path("/etc/systemd/system") / file;
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (auto home = home_folder()) {
    config = fs::path(*home) / ".config";
  } else {
    return fail("no config directory");
  }
  return config / "systemd" / "user" / file;
}

std::vector<std::string> exec_start_words(const UnitOptions& options) {
  std::vector<std::string> words{options.program.string()};
  if (options.system) words.push_back("--system");
  words.insert(words.end(), {"--state-dir", options.state_dir.string(), "run", "--detach-grace",
                             std::to_string(options.detach_grace)});
  return words;
}

std::string quote_exec_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

Result<std::string> unit_file_text(const UnitOptions& options) {
  std::string exec;
  for (const auto& word : exec_start_words(options)) {
    if (has_control_character(word))
      return fail("\"" + word + "\" cannot stand in a unit file: it holds a control character");
    if (!exec.empty()) exec += ' ';
    exec += quote_exec_word(word);
  }
  return "[Unit]\n"
         "Description=Quorvel agent\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "Restart=always\n"
         "RestartSec=3\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + (options.system ? "multi-user.target" : "default.target") + "\n";
}

}  // namespace quorvel::daemon
