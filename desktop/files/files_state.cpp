#include "desktop/files/files_state.hpp"

#include <fmt/format.h>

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

std::optional<std::string> copies_stopped_by_removal(const FilesPage& page, const proto::EndpointId& machine) {
  std::size_t n = 0;
  for (const auto& t : page.transfers.transfers) {
    if (t.target.id != machine) continue;
    std::lock_guard lock(t.progress->mutex);
    if (!transfer_ended(t.progress->state)) ++n;
  }
  if (n == 0) return std::nullopt;
  if (n == 1) return "1 file is still being copied to or from it. The copy stops.";
  return fmt::format("{} files are still being copied to or from it. The copies stop.", n);
}

void forget_removed_machines(FilesPage& page, const std::vector<proto::Device>& machines) {
  std::set<proto::EndpointId> now;
  for (const auto& m : machines) now.insert(m.id);
  for (const auto& id : page.in_network) {
    if (now.contains(id)) continue;
    stop_machine_transfers(page.transfers, id);
    if (page.chosen == id) {
      page.chosen.reset();
      page.typed_path.reset();
    }
    if (page.change_dialog && page.change_dialog->target.id == id) page.change_dialog.reset();
    if (page.admin_prompt && page.admin_prompt->id == id) page.admin_prompt.reset();
    if (page.download_chooser && page.download_chooser->target.id == id) page.download_chooser.reset();
    if (page.upload_chooser && page.upload_chooser->target.id == id) page.upload_chooser.reset();
    page.panes.erase(id);
  }
  page.in_network = std::move(now);
}

}  // namespace quorvel::desktop::files
