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

namespace quorvel::desktop::files {

// The person's home folder ($HOME), none without one.
std::optional<std::filesystem::path> home_folder();
// The download folder of the user's folder settings (XDG_DOWNLOAD_DIR of
// user-dirs.dirs), else ~/Downloads, else "."; neither made nor tested.
std::filesystem::path default_download_folder();
// "~/docs/a.txt" for a path inside the home folder, else the path.
std::string tilde_path(const std::filesystem::path& path);

inline constexpr std::string_view no_chooser_text =
    "This system has no file chooser. Install zenity or a desktop portal.";

// None when the person cancelled.
Task<Result<std::optional<std::filesystem::path>>> choose_save_path(std::filesystem::path folder, std::string name);
Task<Result<std::optional<std::filesystem::path>>> choose_download_folder(std::filesystem::path folder);
Task<Result<std::vector<std::filesystem::path>>> choose_upload_files();

}  // namespace quorvel::desktop::files
