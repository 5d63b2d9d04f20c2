#pragma once
// The desktop portal's file chooser on the session bus: one request (open
// files, open a folder, or save a file), answered by the portal's Response
// signal on the request's own object. It blocks until the person closes the
// dialog, so it runs on a blocking-pool thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {

enum class ChooserKind { open_files, open_folder, save_file };

struct ChooserRequest {
  ChooserKind kind = ChooserKind::open_files;
  std::string title;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> name;
};

// The chosen local paths (none when the person cancelled), or nullopt when
// no portal answered on the session bus (none there, or it failed).
std::optional<std::vector<std::filesystem::path>> ask_portal(const ChooserRequest& request);

// The local path of a file:// address (percent escapes decoded); nullopt for
// any other address.
std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri);

}  // namespace quorvel::desktop::files
