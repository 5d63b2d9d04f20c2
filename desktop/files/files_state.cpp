#include "desktop/files/files_state.hpp"

namespace quorvel::desktop::files {

std::optional<std::string> unsaved_editor_file(const FilesPage& page) {
  if (!page.editor || !page.editor->changed()) return std::nullopt;
  return page.editor->name;
}

std::size_t unfinished_transfers(const FilesPage& page) {
  std::size_t n = 0;
  for (const auto& t : page.transfers.transfers) {
    std::lock_guard lock(t.progress->mutex);
    if (!transfer_ended(t.progress->state)) ++n;
  }
  return n;
}

}  // namespace quorvel::desktop::files
