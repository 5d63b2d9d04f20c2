#include "desktop/state/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "base/private_file.hpp"
#include "base/text.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

// One Exec argument: quoted with its specials escaped, "%" doubled, and
// then every backslash doubled, since the Exec value is an escaped string
// itself.
std::string exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<fs::path> autostart_file() {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    config = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = fs::path(home) / ".config";
  else
    return std::nullopt;
  return config / "autostart" / "quorvel.desktop";
}

std::string autostart_entry_text(const LaunchInfo& launch) {
  std::string exec = exec_argument(utf8_lossy(launch.program.native()));
  if (launch.state_dir)
    exec += " " + exec_argument("--state-dir") + " " + exec_argument(utf8_lossy(launch.state_dir->native()));
  exec += " " + exec_argument("--hidden");
  return "[Desktop Entry]\nType=Application\nName=Quorvel\nComment=Reach your machines\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool autostart_is_on(const std::optional<LaunchInfo>& launch) {
  const auto file = autostart_file();
  if (!launch || !file) return false;
  auto text = read_state_text(*file);
  return text && *text == autostart_entry_text(*launch);
}

Result<void> add_autostart_entry(const LaunchInfo& launch) {
  const auto file = autostart_file();
  if (!file) return fail("no home directory");
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return fail(Error("creating " + file->parent_path().string() + ": " + ec.message()));
  return with_context(write_private_file(*file, autostart_entry_text(launch)), "writing " + file->string());
}

Result<void> remove_autostart_entry() {
  const auto file = autostart_file();
  if (!file) return fail("no home directory");
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(Error("removing " + file->string() + ": " + ec.message()));
  return {};
}

Result<void> set_autostart(SettingsRecord& settings, bool on) {
  if (!settings.launch) {
    settings.autostart = false;
    return fail(std::string(no_program_file_text));
  }
  auto changed = on ? add_autostart_entry(*settings.launch) : remove_autostart_entry();
  settings.autostart = autostart_is_on(settings.launch);
  if (!changed) return fail(std::move(changed).error().context(std::string(autostart_failed_text)));
  return {};
}

Result<void> reset_settings(SettingsRecord& settings) {
  Prefs defaults;
  defaults.private_network = std::move(settings.prefs.private_network);
  defaults.website = std::move(settings.prefs.website);
  settings.prefs = std::move(defaults);
  if (auto saved = save_prefs(settings.prefs, settings.state_dir); !saved)
    return fail(std::move(saved).error().context(std::string(could_not_save_settings)));
  if (!settings.autostart) return {};
  return set_autostart(settings, false);
}

}  // namespace quorvel::desktop
