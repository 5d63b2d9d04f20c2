#pragma once
// This computer's side of transfers: the download folder, local paths as a
// person reads them, and the file choosers: the desktop portal's where it
// answers on the session bus, else zenity; a system without either says so.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/files/local_files.hpp"
#include "desktop/state/page_jobs.hpp"

namespace quorvel::desktop::files {

// The person's home folder ($HOME), none without one.
std::optional<std::filesystem::path> home_folder();
// The folder that XDG_DOWNLOAD_DIR of the user's folder settings names
// (user-dirs.dirs in $XDG_CONFIG_HOME, else ~/.config): "$HOME/..." or an
// absolute path; none without the entry or with a value of another form.
// Read anew on each call and not tested.
std::optional<std::filesystem::path> xdg_download_dir();
// The download folder of the user's folder settings (XDG_DOWNLOAD_DIR of
// user-dirs.dirs), else ~/Downloads, else "."; neither made nor tested.
// Worked out on the first use and kept for the life of the process.
const std::filesystem::path& init_downloads_folder();

inline constexpr std::string_view no_chooser_text =
    "This system has no file chooser. Install zenity or a desktop portal.";

// None when the person cancelled.
Task<Result<std::optional<std::filesystem::path>>> choose_save_path(std::filesystem::path folder, std::string name);
Task<Result<std::optional<std::filesystem::path>>> choose_download_folder(std::filesystem::path folder);
Task<Result<std::vector<std::filesystem::path>>> choose_upload_files();

// Opens the folder that holds `path` in the desktop's file manager, on the
// pool for blocking work: the failure is the text the page shows ("{path}
// is no longer there", "Could not open the folder...").
UiJob<NoValue> open_folder_job(boost::asio::any_io_executor executor, std::shared_ptr<Repainter> repaint,
                               std::filesystem::path path);

}  // namespace quorvel::desktop::files
