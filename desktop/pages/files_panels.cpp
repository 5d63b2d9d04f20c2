// What the Files page shows over the folder: the question when a transfer's
// target exists, the choosers' answers, the new / rename / delete dialog
// and the administrator password prompt.

#include <algorithm>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/overload.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/files/file_names.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/files/remote_path.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/field_text.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "mesh/file_client.hpp"

namespace quorvel::desktop::files {

namespace {

namespace ts = transfer_state;
namespace fs = std::filesystem;

fs::path start_folder(const FilesPage& page) {
  return page.last_download_folder ? *page.last_download_folder : init_downloads_folder();
}

void download_into(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineTarget& target,
                   const std::vector<DownloadItem>& items, const fs::path& folder, ConflictChoice choice) {
  page.last_download_folder = folder;
  std::vector<Direction> dirs;
  for (const auto& item : items) dirs.push_back(DownloadDirection{item.path, folder, item.size});
  enqueue_transfers(page.transfers, job_context(app, ui), target, std::move(dirs), choice);
}

}  // namespace

void show_conflict_dialog(FilesPage& page, DesktopApp& app, UiContext& ui) {
  Transfer* first = nullptr;
  std::size_t exists = 0;
  for (auto& t : page.transfers.transfers) {
    std::lock_guard lock(t.progress->mutex);
    if (!std::holds_alternative<ts::Exists>(t.progress->state)) continue;
    ++exists;
    if (!first && !t.conflict_dismissed) first = &t;
  }
  bool& same_for_others = page.conflict_same_for_others;
  if (!first) {
    same_for_others = false;
    page.conflict_focused.reset();
    return;
  }
  std::string name, place;
  std::pair<std::uint64_t, std::uint64_t> conflict{first->id, 0};
  {
    std::lock_guard lock(first->progress->mutex);
    name = transfer_target_name(*first, *first->progress);
    conflict.second = first->progress->generation;
  }
  place = first->upload()
              ? fmt::format("{} on {}", std::get<UploadDirection>(first->direction).remote_folder, first->target.name)
              : tilde_path(std::get<DownloadDirection>(first->direction).local_folder);
  const std::size_t others = exists - 1;
  ConflictChoice answer = ConflictChoice::none;
  const bool open = modal_dialog("file-exists", "This file already exists", 480, [&](bool&) {
    want_glyphs_of(name);
    ImGui::PushFont(ui_fonts().semibold14);
    plain_label(name);
    ImGui::PopFont();
    muted_label(fmt::format("is already in {}.", place));
    if (others > 0) {
      vspace(4);
      checkbox(others == 1 ? std::string("Do the same for the other file")
                           : fmt::format("Do the same for the other {} files", others),
               same_for_others);
    }
    vspace(8);
    // Keeping both loses nothing, so the keyboard starts there with each new
    // question (once the dialog is up: a window that appears gives it to its
    // first item), and Enter or Space keeps both.
    if (accent_button(std::nullopt, "Keep both")) answer = ConflictChoice::keep_both;
    const ImGuiID keep = ImGui::GetItemID();
    if (page.conflict_focused != conflict && !ImGui::IsWindowAppearing()) {
      ImGui::SetFocusID(keep, ImGui::GetCurrentWindow());
      GImGui->NavDisableHighlight = false;
      page.conflict_focused = conflict;
    }
    if (GImGui->NavId == keep && GImGui->ActiveId == 0 && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_Space)))
      answer = ConflictChoice::keep_both;
    ImGui::SameLine();
    // A file is replaced only by a click, never by a key.
    if (plain_button(std::nullopt, "Replace") && GImGui->NavActivateId != ImGui::GetItemID() &&
        GImGui->NavActivateDownId != ImGui::GetItemID())
      answer = ConflictChoice::replace;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Skip")) answer = ConflictChoice::skip;
  });
  if (answer != ConflictChoice::none) {
    apply_conflict_choice(page.transfers, job_context(app, ui), first->id, answer, others > 0 && same_for_others);
    same_for_others = false;
  } else if (!open) {
    for (auto& t : page.transfers.transfers) {
      std::lock_guard lock(t.progress->mutex);
      if (std::holds_alternative<ts::Exists>(t.progress->state)) t.conflict_dismissed = true;
    }
  }
}

void choose_download_target(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineTarget& target,
                            std::vector<DownloadItem> items) {
  DownloadChoice choice{target, std::move(items), start_folder(page), {}};
  if (choice.items.size() == 1)
    choice.job = spawn_ui_job<std::optional<fs::path>>(
        app.state.executor, ui.repainter(),
        choose_save_path(choice.start_folder,
                         local_file_name(last_path_part(choice.items[0].path).value_or(""), false)));
  else
    choice.job = spawn_ui_job<std::optional<fs::path>>(app.state.executor, ui.repainter(),
                                                       choose_download_folder(choice.start_folder));
  page.download_chooser = std::move(choice);
}

void start_upload(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineTarget& target,
                  const std::string& folder, const std::vector<fs::path>& paths) {
  std::vector<Direction> files;
  std::vector<std::string> folders;
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec))
      folders.push_back(p.filename().string());
    else
      files.push_back(UploadDirection{p, folder});
  }
  if (folders.size() == 1)
    error_toast(app.state, fmt::format("\u201c{}\u201d is a folder. Only files can be transferred.", folders[0]));
  else if (folders.size() > 1)
    error_toast(app.state, fmt::format("{} folders were left out. Only files can be transferred.", folders.size()));
  if (!files.empty()) enqueue_transfers(page.transfers, job_context(app, ui), target, std::move(files));
}

void take_chooser_results(FilesPage& page, DesktopApp& app, UiContext& ui) {
  if (page.upload_chooser)
    if (auto outcome = take_job_result(page.upload_chooser->job)) {
      auto choice = std::move(*page.upload_chooser);
      page.upload_chooser.reset();
      if (auto* failed = std::get_if<Failed>(&*outcome))
        error_toast(app.state, failed->text);
      else
        start_upload(page, app, ui, choice.target, choice.folder,
                     std::get<Done<std::vector<fs::path>>>(*outcome).value);
    }
  if (page.download_chooser)
    if (auto outcome = take_job_result(page.download_chooser->job)) {
      auto choice = std::move(*page.download_chooser);
      page.download_chooser.reset();
      if (auto* failed = std::get_if<Failed>(&*outcome)) {
        // The download goes on, into the folder it would have started in.
        error_toast(app.state, fmt::format("{} The download goes to {}.", as_sentence(failed->text),
                                           tilde_path(choice.start_folder)));
        download_into(page, app, ui, choice.target, choice.items, choice.start_folder, ConflictChoice::none);
        return;
      }
      const auto& chosen = std::get<Done<std::optional<fs::path>>>(*outcome).value;
      if (!chosen) return;
      if (choice.items.size() == 1) {
        // A name chosen in the save dialog is the download's name, and the
        // dialog asked about replacing already.
        if (!chosen->has_parent_path() || !chosen->has_filename()) return;
        auto items = choice.items;
        const auto parent = chosen->parent_path();
        MachineTarget target = choice.target;
        page.last_download_folder = parent;
        std::vector<Direction> dirs{
            DownloadDirection{items[0].path, parent, items[0].size, utf8_lossy(chosen->filename().native())}};
        enqueue_transfers(page.transfers, job_context(app, ui), target, std::move(dirs), ConflictChoice::replace);
      } else {
        download_into(page, app, ui, choice.target, choice.items, *chosen, ConflictChoice::none);
      }
    }
}

std::optional<std::string> move_destination_list(const FolderPane& pane, bool source_shown,
                                                 const std::vector<std::string>& names) {
  if (pane.error) {
    vspace(8);
    coloured_label(agent_error_line(*pane.error), colour::warning);
    return std::nullopt;
  }
  if (!pane.view || pane.new_folder) {
    vspace(110);
    ImGui::SetCursorPosX((ImGui::GetContentRegionAvail().x - 16) / 2);
    spinner(16);
    return std::nullopt;
  }
  const auto& view = *pane.view;
  bool any = false;
  std::optional<std::string> chosen;
  for (auto i : view.visible) {
    const auto& e = view.entries[i];
    if (e.kind != proto::FileKind::Dir) continue;
    any = true;
    // A folder whose listed name may be another's is no place to move to.
    const bool closed = (source_shown && std::find(names.begin(), names.end(), e.name) != names.end()) ||
                        listed_path_uncertain(pane.path) || listed_path_uncertain(e.name);
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::BeginDisabled(closed);
    if (ImGui::Selectable("##folder", false, 0, {0, 30}) && !closed) chosen = e.name;
    record_item(e.name, !closed);
    ImGui::EndDisabled();
    auto* draw = ImGui::GetWindowDrawList();
    paint_icon(draw, {at.x + 4, at.y + 6}, {at.x + 22, at.y + 24}, Icon::folder,
               u32(closed ? colour::muted : colour::accent));
    draw->AddText({at.x + 30, at.y + 15 - ImGui::GetTextLineHeight() / 2}, u32(closed ? colour::muted : colour::text),
                  e.name.c_str());
    ImGui::PopID();
  }
  if (!any) {
    vspace(110);
    const char* none = "No folders in here";
    ImGui::SetCursorPosX((ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(none).x) / 2);
    coloured_label(none, colour::muted);
  }
  return chosen;
}

void show_file_dialog(FilesPage& page, DesktopApp& app, UiContext& ui) {
  if (!page.change_dialog) return;
  auto& d = *page.change_dialog;
  const JobContext ctx = job_context(app, ui);
  const proto::EndpointId machine_id = d.target.id;
  const std::string folder = d.folder;
  auto reload = [&page, &ctx, machine_id, folder](std::optional<std::string> select) {
    auto it = page.panes.find(machine_id);
    if (it == page.panes.end() || it->second.path != folder || it->second.new_folder) return;
    if (select) {
      it->second.filter.clear();
      start_listing(it->second, ctx, select);
    } else {
      refresh_listing(it->second, ctx);
    }
  };
  if (d.destination) take_listing_result(*d.destination, page.view);
  if (auto outcome = take_job_result(d.job)) {
    std::optional<AgentErrorText> problem;
    std::vector<std::string> failed;
    if (auto* f = std::get_if<Failed>(&*outcome))
      problem = AgentErrorText{f->text, "", Remedy::plain};
    else {
      problem = std::get<Done<ChangeOutcome>>(*outcome).value.problem;
      failed = std::get<Done<ChangeOutcome>>(*outcome).value.failed;
    }
    if (!problem) {
      const bool named = d.kind != DialogKind::remove && d.kind != DialogKind::move;
      std::optional<std::string> select = named ? std::optional(d.sent_name) : std::nullopt;
      // A new text file is there to be written; not when the person closed
      // the dialog while it was made.
      std::optional<EditorPane> editor;
      if (d.kind == DialogKind::new_file && !d.close_when_done)
        editor = open_editor(ctx, d.target, join_remote_path(d.folder, d.sent_name), true, true);
      page.change_dialog.reset();
      reload(select);
      if (editor) page.editor = std::move(*editor);
      return;
    }
    if (d.close_when_done) error_toast(app.state, agent_error_line(*problem));
    d.problem = problem;
    // The click on the button took the name field's focus: it gets it back,
    // so that the name the machine refused is mended at once.
    d.focus_asked = false;
    d.stem_selected = false;
    if ((d.kind == DialogKind::remove || d.kind == DialogKind::move) && !failed.empty()) d.names = failed;
    const bool close = d.close_when_done;
    reload(std::nullopt);
    if (close) page.change_dialog.reset();
    return;
  }
  if (d.close_when_done) return;
  const bool windows = d.folder.starts_with("\\\\") || (d.folder.size() >= 2 && d.folder[1] == ':' &&
                                                        std::isalpha(static_cast<unsigned char>(d.folder[0])));
  std::string title, confirm_text;
  switch (d.kind) {
    case DialogKind::new_folder:
      title = "New folder";
      confirm_text = "Create";
      break;
    case DialogKind::new_file:
      title = "New text file";
      confirm_text = "Create";
      break;
    case DialogKind::rename:
      title = fmt::format("Rename \u201c{}\u201d", d.names.front());
      confirm_text = "Rename";
      break;
    case DialogKind::move:
      title = d.names.size() == 1 ? fmt::format("Move \u201c{}\u201d to", d.names.front())
                                  : fmt::format("Move {} items to", d.names.size());
      confirm_text = "Move here";
      break;
    case DialogKind::remove:
      title = d.names.size() == 1 ? fmt::format("Delete \u201c{}\u201d?", d.names.front())
                                  : fmt::format("Delete {} items?", d.names.size());
      confirm_text = "Delete";
      break;
  }
  bool confirm = false, cancel = false;
  std::optional<std::string> name_problem;
  const bool moving = d.kind == DialogKind::move;
  const char* key = d.kind == DialogKind::remove ? "file-delete" : moving ? "file-move" : "file-name";
  std::optional<std::string> refused;
  const bool open = modal_dialog(key, title, moving ? 520 : 440, [&](bool&) {
    if (moving) {
      auto& dest = *d.destination;
      const bool loading = !dest.view || dest.new_folder;
      ImGui::BeginDisabled(loading || !parent_remote_path(dest.path));
      if (icon_only_button(Icon::up, "Up one folder")) {
        d.typed_folder.reset();
        if (auto up = parent_remote_path(dest.path)) open_path(dest, ctx, *up);
      }
      ImGui::EndDisabled();
      ImGui::SameLine();
      // The typed text stays until Enter, which goes there: a full path, or
      // one below the folder shown.
      std::string folder_text = d.typed_folder.value_or(dest.path);
      const FieldResult typed = text_field("##move-folder", folder_text, "Folder");
      if (typed.changed) d.typed_folder = folder_text;
      if (typed.submitted && d.typed_folder)
        open_path(dest, ctx, resolve_typed_path(dest.path, *std::exchange(d.typed_folder, std::nullopt)));
      ImGui::BeginChild("##move-folders", {0, 260}, true);
      if (auto chosen = move_destination_list(dest, dest.path == d.folder, d.names)) {
        d.typed_folder.reset();
        open_path(dest, ctx, join_remote_path(dest.path, *chosen));
      }
      ImGui::EndChild();
      if (loading)
        refused = "Wait until the folder is open";
      else if (dest.error)
        refused = "Choose a folder that opens";
      else if (dest.path == d.folder)
        refused = "The items are in this folder already";
    } else if (d.kind == DialogKind::remove) {
      // Counted over the names still to delete: after a partial failure
      // only those that failed are left.
      const auto folders = std::ranges::count_if(d.names, [&](const std::string& n) {
        return std::ranges::find(d.folder_names, n) != d.folder_names.end();
      });
      std::string note;
      if (folders == 1 && d.names.size() == 1)
        note = " Everything in this folder is deleted too.";
      else if (folders > 0)
        note = " Everything in the selected folders is deleted too.";
      ImGui::PushTextWrapPos(0);
      muted_label(fmt::format("It is deleted from {} for good. It does not go to the Trash or Recycle Bin.{}",
                              d.target.name, note));
      if (d.names.size() > 1) {
        vspace(4);
        plain_label(names_with_more(d.names, 5));
      }
      ImGui::PopTextWrapPos();
    } else {
      const bool first = !d.focus_asked;
      d.focus_asked = true;
      const FieldResult field = text_field("##file-name", d.draft, "Name", first);
      if (field.submitted) confirm = true;
      // The machine's refusal was about the name as it was.
      if (field.changed) d.problem.reset();
      // Once the field has the keyboard: the name without its extension.
      if (!d.stem_selected)
        if (auto* field = ImGui::GetInputTextState(ImGui::GetItemID())) {
          const bool folder = d.kind == DialogKind::new_folder || (d.kind == DialogKind::rename && d.folder_item);
          const int stem = static_cast<int>(name_stem_chars(d.draft, folder));
          field->Stb.select_start = 0;
          field->Stb.select_end = field->Stb.cursor = stem;
          d.stem_selected = true;
        }
      name_problem = check_file_name(d.draft, windows);
      const bool unchanged = d.kind == DialogKind::rename && d.draft == d.names.front();
      if (!name_problem && !unchanged && page.panes.contains(d.target.id)) {
        const auto& pane = page.panes.at(d.target.id);
        // The item renamed is no clash, so a rename into another letter
        // case goes ahead where the machine ignores case.
        const std::string_view own = d.kind == DialogKind::rename ? std::string_view(d.names.front()) : "";
        if (pane.view && pane.path == d.folder)
          for (const auto& e : pane.view->entries)
            if (e.name != own && same_file_name(e.name, d.draft, windows)) {
              name_problem = fmt::format("There is already \u201c{}\u201d here", e.name);
              break;
            }
      }
      if (name_problem) coloured_label(*name_problem, colour::warning);
    }
    if (d.problem) error_notice(agent_error_line(*d.problem));
    vspace(8);
    const bool removing = d.kind == DialogKind::remove;
    ImGui::BeginDisabled(d.job.has_value() || refused.has_value() || name_problem.has_value());
    if (removing ? icon_button(Icon::trash, d.job ? "Deleting\u2026" : confirm_text, danger_colours)
                 : accent_button(std::nullopt, confirm_text))
      confirm = true;
    ImGui::EndDisabled();
    refused_hover(refused);
    ImGui::SameLine();
    // The deletion goes on when the dialog is closed, which the button says.
    if (plain_button(std::nullopt, removing && d.job ? "Close" : "Cancel")) cancel = true;
    // The keyboard starts on the quiet button, so that Enter deletes nothing:
    // once the dialog is up, as the toolkit gives a window that appears the
    // keyboard on its first item.
    if (removing && !ImGui::IsWindowAppearing() && !std::exchange(d.focus_asked, true)) {
      ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
      GImGui->NavDisableHighlight = false;
    }
    if (d.job && !removing) {
      ImGui::SameLine();
      spinner(16);
    }
  });
  // A name that cannot be sent keeps the dialog; the field takes the
  // keyboard again with the name's stem selected.
  const bool named = d.kind == DialogKind::new_folder || d.kind == DialogKind::new_file || d.kind == DialogKind::rename;
  const bool unchanged = d.kind == DialogKind::rename && d.draft == d.names.front();
  if (confirm && named && !unchanged && (name_problem || d.job)) {
    d.focus_asked = false;
    d.stem_selected = false;
  }
  // The name typed back to the item's own changes nothing: the dialog goes
  // as if closed, also while the job of an earlier name runs.
  if (confirm && unchanged && d.job) cancel = true;
  if (confirm && !d.job) {
    std::vector<ChangeItem> items;
    namespace fc = proto::file_change;
    switch (d.kind) {
      case DialogKind::new_folder:
        if (!name_problem) items.push_back({fc::NewFolder{join_remote_path(d.folder, d.draft)}, d.draft});
        break;
      case DialogKind::new_file:
        if (!name_problem) items.push_back({fc::Save{join_remote_path(d.folder, d.draft), {}, std::nullopt}, d.draft});
        break;
      case DialogKind::rename:
        if (d.draft == d.names.front()) {
          cancel = true;
          break;
        }
        if (!name_problem)
          items.push_back({fc::Move{join_remote_path(d.folder, d.names.front()), join_remote_path(d.folder, d.draft)},
                           d.names.front()});
        break;
      case DialogKind::move:
        if (refused) break;
        for (const auto& n : d.names)
          items.push_back({fc::Move{join_remote_path(d.folder, n), join_remote_path(d.destination->path, n)}, n});
        break;
      case DialogKind::remove:
        for (const auto& n : d.names) items.push_back({fc::Delete{join_remote_path(d.folder, n)}, n});
        break;
    }
    if (!items.empty()) {
      d.sent_name = d.draft;
      d.job = spawn_ui_job<ChangeOutcome>(ctx.executor, ctx.repaint,
                                          change_files(ctx.endpoint, d.target, std::move(items)));
    }
  }
  if (!open || cancel) {
    if (d.job)
      d.close_when_done = true;
    else
      page.change_dialog.reset();
  }
}

void show_admin_prompt(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineChoice& machine) {
  if (!page.admin_prompt || page.admin_prompt->id != machine.id) return;
  auto& prompt = *page.admin_prompt;
  bool go = false, cancel = false;
  const std::string title = fmt::format("Administrator on {}", machine.name);
  const bool open = modal_dialog("admin-password", title, 440, [&](bool&) {
    ImGui::PushTextWrapPos(0);
    coloured_label(fmt::format("Type the password of the account Quorvel uses on {0}, as for sudo. It goes straight to "
                               "{0}, encrypted, and is kept only until you stop being administrator or close Quorvel.",
                               machine.name),
                   colour::muted);
    ImGui::PopTextWrapPos();
    vspace(4);
    if (prompt.not_accepted) {
      notice_box(colour::error, fmt::format("{} did not accept that password.", machine.name));
      vspace(4);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {10, 7});
    ImGui::SetNextItemWidth(-1);
    if (!prompt.focus_asked) {
      ImGui::SetKeyboardFocusHere();
      prompt.focus_asked = true;
    }
    if (input_text("##admin-password", prompt.draft,
                   {.hint = "Password", .flags = ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue})
            .returned)
      go = true;
    record_item("Password", true);
    ImGui::PopStyleVar();
    vspace(8);
    ImGui::BeginDisabled(prompt.draft.empty());
    if (accent_button(std::nullopt, "Continue")) go = true;
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) cancel = true;
  });
  if (go && !prompt.draft.empty()) {
    std::string password = std::move(prompt.draft);
    page.admin_prompt.reset();
    reload_machine_pane(page, job_context(app, ui), machine.id, std::move(password));
  } else if (!open || cancel) {
    page.admin_prompt.reset();
  }
}

}  // namespace quorvel::desktop::files
