#pragma once
// Start at sign-in: a desktop entry in the person's autostart folder
// (XDG_CONFIG_HOME, else ~/.config, then autostart/quorvel.desktop) that
// the desktop session runs at sign-in. It counts as on only while its whole
// text is what this program would write now; an entry of another program
// path or state folder is off until it is turned on again.

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "desktop/app/app_state.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view no_program_file_text = "Quorvel could not find its own program file";
inline constexpr std::string_view autostart_failed_text = "Could not change what starts when you sign in";

// None without a home folder.
std::optional<std::filesystem::path> autostart_file();
// The entry's text, ending with a line feed.
std::string autostart_entry_text(const LaunchInfo& launch);
bool autostart_is_on(const std::optional<LaunchInfo>& launch);
Result<void> add_autostart_entry(const LaunchInfo& launch);
Result<void> remove_autostart_entry();
// Turns it on or off and sets the record's flag from the file, whatever
// happened.
Result<void> set_autostart(SettingsRecord& settings, bool on);
// Every preference back to its default, but the private-network choice and
// the website console stay; saved at once, and start at sign-in goes off.
Result<void> reset_settings(SettingsRecord& settings);

}  // namespace quorvel::desktop
