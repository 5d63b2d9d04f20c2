// The Files page: the machines whose files the person may browse, or the
// chosen machine's folder with its toolbar, list, transfers and dialogs.
// Nothing here waits: listings, changes, choosers and transfers run as jobs
// and the page takes their outcomes as it draws.

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "crypto/bytes.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/files/file_names.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/files/remote_path.hpp"
#include "desktop/pages/files_page.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/pick_row.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/window/file_drag.hpp"

namespace quorvel::desktop {

namespace files {

namespace {

namespace pa = page_action;

// Draws the Files page once per frame and carries out what the person does on it. files_page first
// lists the machines and takes the outcomes of finished jobs, then draws one of three screens: the
// open editor, the machine list, or the chosen machine's folder. On the folder screen the widgets
// only append PageAction values to a vector; machine_screen hands them to run_page_action after
// the list is drawn, so the rows do not change while they are being drawn. The state shared
// between frames is the FilesPage: one pane per machine id, the chosen id, the sort and
// hidden-file settings, the transfers and the dialogs. A job started in one frame leaves its
// result there for a later frame to take.
const Logger& log() {
  static const Logger logger = log_for("quorvel::files");
  return logger;
}

// An os other than the three known is shown as the machine reports it. Tags follow in their own
// order: "linux" with tags "db" and "eu" gives "Linux · db · eu". The machine filter searches this
// text too, so a change of wording here changes what the filter finds.
std::string system_label(const proto::Device& m) {
  std::string out = m.info.os == "linux"     ? "Linux"
                    : m.info.os == "macos"   ? "macOS"
                    : m.info.os == "windows" ? "Windows"
                                             : m.info.os;
  for (const auto& tag : m.tags) out += " \u00b7 " + tag;
  return out;
}

// Turns a machine of the network into a row that can be picked. No administrator password is
// filled in here; machine_choices fills one only for machines known by their pane alone.
MachineChoice make_files_target(const proto::Device& m) {
  MachineChoice c;
  c.name = m.name;
  c.id = m.id;
  c.system_label = system_label(m);
  c.online = m.online;
  c.can_read = m.access.has(proto::Permissions::read);
  c.can_write = m.access.has(proto::Permissions::write);
  // Administrator mode needs the shell permission, and is not offered on Windows whatever the
  // permissions.
  c.can_admin = m.access.has(proto::Permissions::shell) && m.info.os != "windows";
  c.is_macos = m.info.os == "macos";
  return c;
}

std::string read_only_text(std::string_view name) {
  return fmt::format("The access rules let you read files on {}, not write them. Ask an admin of your network.", name);
}

// An opening folder goes before everything else, since the view still held is that of the folder
// being left. Then a selection goes before the plain count: two files and one folder selected give
// "3 selected" and the size. With folders alone the size is left out.
std::string subtitle(const FolderPane& pane) {
  if (!pane.view) return pane.new_folder ? "Opening\u2026" : "Not opened";
  if (pane.new_folder) return "Opening\u2026";
  const auto& v = *pane.view;
  const std::size_t n = v.selected_files + v.selected_folders;
  if (n > 0) {
    std::string out = fmt::format("{} selected", n);
    if (v.selected_files > 0) out += " \u00b7 " + byte_size_text(v.selected_bytes);
    return out;
  }
  // Counts the visible rows, so entries hidden by the filter or the hidden-file setting are not in
  // the number.
  return v.visible.size() == 1 ? "1 item" : fmt::format("{} items", v.visible.size());
}

// The selected rows in display order.
std::vector<std::size_t> selected_rows(const ListingView& view) {
  // The values are indexes into `entries`, not positions in `visible`. Walking `visible` gives the
  // display order and leaves out a row that is selected but not shown.
  std::vector<std::size_t> out;
  for (auto i : view.visible)
    if (view.selected[i]) out.push_back(i);
  return out;
}

// Expects at least one folder; the Download action calls it only with a list that is not empty.
// One folder is named, more are only counted.
std::string folders_left_out_text(const std::vector<std::string>& folders) {
  if (folders.size() == 1)
    return fmt::format("\u201c{}\u201d is a folder. Only files can be transferred.", folders.front());
  return fmt::format("{} folders were left out. Only files can be transferred.", folders.size());
}

// Fills a fresh dialog from the pane as it is now and puts it in place of any dialog the page
// holds. run_page_action makes sure beforehand that the dialog replaced has no job under way.
void open_change_dialog(FilesPage& page, const FolderPane& pane, DialogKind kind, std::vector<std::string> names,
                        std::vector<std::string> folder_names, bool folder_item) {
  FileDialogState d;
  d.kind = kind;
  d.target = pane.target;
  d.folder = pane.path;
  d.folder_names = std::move(folder_names);
  d.folder_item = folder_item;
  if (kind == DialogKind::rename && !names.empty()) d.draft = names.front();
  if (kind == DialogKind::new_folder) d.draft = "New folder";
  if (kind == DialogKind::new_file) d.draft = "New file.txt";
  // Moved last: the rename draft above is taken from the first of these names.
  d.names = std::move(names);
  page.change_dialog = std::move(d);
}

// A move needs a folder to move to, so the dialog gets a pane of its own on the same machine. It
// starts in the folder the rows are in, and browsing it leaves the page's pane where it is.
void open_move_dialog(FilesPage& page, const JobContext& ctx, const FolderPane& pane, std::vector<std::string> names) {
  open_change_dialog(page, pane, DialogKind::move, std::move(names), {}, false);
  // change_dialog is sure to hold a value here, as the call above has just assigned it.
  auto& d = *page.change_dialog;
  d.destination = std::make_unique<FolderPane>(new_folder_pane(pane.target));
  open_path(*d.destination, ctx, pane.path);
}

// Carries out one action on the chosen machine's pane. The pane is looked up anew on each call,
// because an earlier action of the same frame may have chosen another machine; without a chosen
// pane the action is dropped. Open calls this function again for Download and Edit, so their own
// checks apply there as well.
void run_page_action(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineChoice& e, PageAction action) {
  if (!page.chosen) return;
  auto found = page.panes.find(*page.chosen);
  if (found == page.panes.end()) return;
  FolderPane& p = found->second;
  const JobContext ctx = job_context(app, ui);
  // Rows can be acted on only when a listing is there and no other folder is being opened.
  // Otherwise the rows would be those of the old folder.
  const bool idle = p.view && !p.new_folder;
  // Sorting and hidden files are settings of the whole page, so every pane with a listing is
  // arranged again, each with its own filter.
  auto reapply = [&] {
    for (auto& [id, pane] : page.panes)
      if (pane.view) apply_view(*pane.view, page.view, pane.filter);
  };
  // Where the folder's path or a row's name, as listed, may name something
  // else on the machine, the action changes nothing and says why.
  auto uncertain = [&](std::optional<std::string_view> name) {
    // The folder's path is tested before the row's name, so at most one of them is reported.
    // Returning true means the toast has been shown and the caller must stop.
    std::optional<std::string_view> which;
    if (listed_path_uncertain(p.path))
      which = p.path;
    else if (name && listed_path_uncertain(*name))
      which = *name;
    if (which) error_toast(app.state, uncertain_name_text(*which, e.name));
    return which.has_value();
  };
  // Without rows only the folder's path is tested, which is what New needs. With rows the search
  // stops at the first uncertain one, so a selection of many gives one toast, not one for each
  // row.
  auto any_uncertain = [&](const std::vector<std::size_t>& rows) {
    if (rows.empty()) return uncertain(std::nullopt);
    return std::any_of(rows.begin(), rows.end(), [&](std::size_t i) { return uncertain(p.view->entries[i].name); });
  };
  // A handler that names its type is preferred over the generic one at the end, which takes all
  // the other actions. The handlers take references that are not const, so `action` must stay a
  // plain value.
  std::visit(
      Overload{
          [&](pa::OpenMachine& a) { open_files_pane(page, ctx, a.target.name, a.target.id); },
          [&](pa::GoTo& a) { open_path(p, ctx, a.path); },
          [&](pa::GoToTyped& a) { open_path(p, ctx, resolve_typed_path(p.path, a.text)); },
          [&](pa::Back&) { go_back(p, ctx); },
          [&](pa::Forward&) { go_forward(p, ctx); },
          [&](pa::Up&) { go_up(p, ctx); },
          [&](pa::Refresh&) { refresh_listing(p, ctx); },
          [&](pa::Open&) {
            if (!idle) return;
            auto& v = *p.view;
            // With more than one row selected, Open means Download: files and links are offered
            // for saving, and folders are left out with a toast.
            if (v.selected_files + v.selected_folders > 1) {
              run_page_action(page, app, ui, e, pa::Download{});
              return;
            }
            // The cursor, not the selection, says which row opens, so Open works on the cursor row
            // even when nothing is selected.
            if (!v.cursor || uncertain(v.entries[*v.cursor].name)) return;
            const auto& row = v.entries[*v.cursor];
            const std::string path = join_remote_path(p.path, row.name);
            switch (row.kind) {
              case proto::FileKind::Dir:
                open_path(p, ctx, path);
                return;
              case proto::FileKind::Symlink:
                // Where it leads is the machine's to say; the answer comes
                // back as the open-path check.
                page.open_path_check =
                    spawn_ui_job<LinkOutcome>(ctx.executor, ctx.repaint, resolve_link(ctx.endpoint, p.target, path));
                return;
              case proto::FileKind::Other:
                error_toast(app.state, fmt::format("{} is a device or socket, not a file", row.name));
                return;
              case proto::FileKind::File:
                // A text file too large for the editor opens there too, to
                // say why before it is offered for download.
                if (is_text_name(row.name)) {
                  run_page_action(page, app, ui, e, pa::Edit{});
                  return;
                }
                choose_download_target(page, app, ui, p.target, {{path, row.size}});
                return;
              default:
                // A kind not named above is offered for download like a file, instead of being
                // ignored.
                choose_download_target(page, app, ui, p.target, {{path, row.size}});
                return;
            }
          },
          [&](pa::Edit&) {
            // Edit goes by the cursor row. Whether the machine may be written is passed on to the
            // editor, so a file there can still be opened for reading.
            if (!idle || !p.view->cursor || uncertain(p.view->entries[*p.view->cursor].name)) return;
            const auto& row = p.view->entries[*p.view->cursor];
            page.editor = open_editor(ctx, p.target, join_remote_path(p.path, row.name), e.can_write, false);
          },
          [&](pa::Download&) {
            if (!idle) return;
            const auto rows = selected_rows(*p.view);
            // With nothing selected the test is skipped, both lists stay empty and the action ends
            // without a word.
            if (!rows.empty() && any_uncertain(rows)) return;
            std::vector<DownloadItem> items;
            std::vector<std::string> folders;
            // Sorts the selection into what can be fetched and what cannot. Only a plain file
            // passes on its listed size; for a link the size is left open. Devices and sockets are
            // skipped without a toast. A folder "docs", a file of 10 bytes and a link give a toast
            // about "docs" and two items, the first with size 10, the second with none.
            for (auto i : rows) {
              const auto& row = p.view->entries[i];
              if (row.is_folder())
                folders.push_back(row.name);
              else if (row.kind != proto::FileKind::Other)
                items.push_back({join_remote_path(p.path, row.name),
                                 row.kind == proto::FileKind::File ? std::optional(row.size) : std::nullopt});
            }
            if (!folders.empty()) error_toast(app.state, folders_left_out_text(folders));
            if (!items.empty()) choose_download_target(page, app, ui, p.target, std::move(items));
          },
          [&](pa::Upload&) {
            if (!e.can_write || uncertain(std::nullopt)) return;
            // The target and folder are noted as the chooser opens. The chooser ends in a later
            // frame, when the pane may already show another folder.
            UploadChoice choice{p.target, p.path, {}};
            choice.job = spawn_ui_job<std::vector<std::filesystem::path>>(app.state.executor, ui.repainter(),
                                                                          choose_upload_files());
            page.upload_chooser = std::move(choice);
          },
          [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            // These four change files on the machine and share the checks below, in this order: a
            // listing to act on, a selection, the right to write, no change under way, and names
            // that are certain. The first that fails ends the action.
            if constexpr (std::is_same_v<A, pa::New> || std::is_same_v<A, pa::Rename> || std::is_same_v<A, pa::Move> ||
                          std::is_same_v<A, pa::Delete>) {
              if (!idle) return;
              std::vector<std::string> names;
              std::vector<std::string> folders;
              for (auto i : selected_rows(*p.view)) {
                names.push_back(p.view->entries[i].name);
                if (p.view->entries[i].is_folder()) folders.push_back(p.view->entries[i].name);
              }
              // New acts on the folder itself and needs no selection; the other three do nothing
              // without one.
              if (names.empty() && !std::is_same_v<A, pa::New>) return;
              if (!e.can_write) {
                error_toast(app.state, read_only_text(e.name));
                return;
              }
              // A dialog with a job is a change still running. Opening another would overwrite it
              // and lose track of that job, so the person is told to wait. A dialog without a job
              // may be replaced.
              if (page.change_dialog && page.change_dialog->job) {
                error_toast(app.state, "The last change is still under way");
                return;
              }
              // New passes no rows, so only the folder's path is tested. A strange name among the
              // selected rows does not stop a new file.
              if (any_uncertain(std::is_same_v<A, pa::New> ? std::vector<std::size_t>{} : selected_rows(*p.view)))
                return;
              if constexpr (std::is_same_v<A, pa::New>) {
                open_change_dialog(page, p, a.folder ? DialogKind::new_folder : DialogKind::new_file, {}, {}, a.folder);
              } else if constexpr (std::is_same_v<A, pa::Rename>) {
                // One name can be edited at a time; with several rows selected Rename does
                // nothing.
                if (names.size() != 1) return;
                const bool folder = !folders.empty();
                open_change_dialog(page, p, DialogKind::rename, std::move(names), {}, folder);
              } else if constexpr (std::is_same_v<A, pa::Move>) {
                open_move_dialog(page, ctx, p, std::move(names));
              } else {
                open_change_dialog(page, p, DialogKind::remove, std::move(names), std::move(folders), false);
              }
            } else if constexpr (std::is_same_v<A, pa::SortBy>) {
              // The current column turns its order round. Another column starts descending, except
              // the name, which starts ascending: from names ascending, a click on another column
              // sorts by it descending, and a second click there sorts ascending.
              if (a.column == page.view.column) {
                page.view.descending = !page.view.descending;
              } else {
                page.view.column = a.column;
                page.view.descending = a.column != SortColumn::name;
              }
              reapply();
            } else if constexpr (std::is_same_v<A, pa::ToggleHidden>) {
              page.view.show_hidden = !page.view.show_hidden;
              reapply();
            } else if constexpr (std::is_same_v<A, pa::FilterChanged>) {
              filter_changed(p, page.view);
            } else if constexpr (std::is_same_v<A, pa::Administrator>) {
              // An empty password and no password differ: the empty string turns administrator
              // mode on without a password typed, nullopt turns it off. Code that tests the mode
              // must ask whether the optional is set, not whether the text is empty.
              reload_machine_pane(page, ctx, p.target.id, a.on ? std::optional<std::string>("") : std::nullopt);
            }
          },
      },
      action);
}

// A machine's refusal of administrator mode takes the pane out of it: a
// password refused opens the prompt again, any other refusal is said once.
void admin_refusals(FilesPage& page, DesktopApp& app, UiContext& ui) {
  struct Note {
    std::optional<std::string> taken;
    proto::EndpointId id;
    AgentErrorText error;
  };
  // The refusals are gathered first and handled after the loop, because handling one restarts the
  // listing of a pane, which should not happen while the panes are being walked.
  std::vector<Note> notes;
  for (auto& [id, pane] : page.panes) {
    if (!pane.error || !pane.target.admin_password) continue;
    if (pane.error->remedy != Remedy::admin_password && pane.error->remedy != Remedy::no_administrator) continue;
    // Taking the password out of the pane also marks the refusal as handled: in the next frame the
    // test above finds no password and passes the pane over, even if its error is still there. The
    // error is copied, since the pane is reloaded below.
    notes.push_back({std::exchange(pane.target.admin_password, std::nullopt), id, *pane.error});
  }
  const JobContext ctx = job_context(app, ui);
  // The prompt's flag tells whether a typed password was refused. Switching the mode on sends an
  // empty one first, so a refusal of that gives false; a refusal of "abc" gives true. If several
  // machines refuse in one frame, the prompt is for the last of them.
  for (auto& note : notes) {
    if (note.error.remedy == Remedy::no_administrator)
      error_toast(app.state, fmt::format("{}. {}", note.error.title, note.error.hint));
    else
      page.admin_prompt = AdminPrompt{"", note.id, !note.taken->empty(), false};
    // Lists the folder again without administrator mode, and takes the password from the machine's
    // transfers as well.
    reload_machine_pane(page, ctx, note.id, std::nullopt);
  }
}

// Where a link row led: its folder opened, its file in the editor when it
// is text, else downloaded.
void take_open_path_check(FilesPage& page, DesktopApp& app, UiContext& ui, const std::vector<MachineChoice>& choices) {
  auto outcome = take_job_result(page.open_path_check);
  if (!outcome) return;
  // Cleared before the outcome is looked at, so that each way out below leaves nothing to be
  // handled a second time.
  page.open_path_check.reset();
  // There are two ways to fail: the job itself may fail, or it may finish with an error text as
  // its answer. Both must be ruled out before the link's target can be read.
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(app.state, failed->text);
    return;
  }
  auto& result = std::get<Done<LinkOutcome>>(*outcome).value;
  if (auto* error = std::get_if<AgentErrorText>(&result)) {
    error_toast(app.state, fmt::format("{}. {}", error->title, error->hint));
    return;
  }
  const auto& link = std::get<LinkTarget>(result);
  // The person may have gone to another machine while the link was being resolved. The answer is
  // then dropped, so that it does not open something on a screen it has nothing to do with.
  if (!page.chosen || *page.chosen != link.id) return;
  auto it = page.panes.find(link.id);
  if (it == page.panes.end()) return;
  auto& p = it->second;
  // The machine gives where the link leads as text, as it lists names.
  if (listed_path_uncertain(link.path)) {
    error_toast(app.state, uncertain_name_text(link.path, p.target.name));
    return;
  }
  if (link.folder) {
    open_path(p, job_context(app, ui), link.path);
  } else if (is_text_name(last_path_part(link.path).value_or(""))) {
    // Stays false when the machine is no longer among the choices, so the editor is then not
    // opened for writing.
    bool writable = false;
    for (const auto& c : choices)
      if (c.id == link.id) writable = c.can_write;
    page.editor = open_editor(job_context(app, ui), p.target, link.path, writable, false);
  } else {
    choose_download_target(page, app, ui, p.target, {{link.path, link.size}});
  }
}

// Uploads that finished into a folder on screen show in it at once.
void reload_upload_folders(FilesPage& page, const JobContext& ctx) {
  // The progress is shared with the running transfer, hence the lock. It is released when the
  // predicate returns, before the transfer itself is moved or destroyed.
  std::erase_if(page.transfers.transfers, [](Transfer& t) {
    std::lock_guard lock(t.progress->mutex);
    return std::holds_alternative<transfer_state::Skipped>(t.progress->state);
  });
  for (auto& t : page.transfers.transfers) {
    if (t.noted) continue;
    {
      // Held only while the state is read, so the lock is free again before a listing is started.
      std::lock_guard lock(t.progress->mutex);
      if (!std::holds_alternative<transfer_state::Done>(t.progress->state)) continue;
    }
    // Each finished transfer is handled once. Without this mark the folder would be listed again
    // in every frame for as long as the transfer stays in the panel. It is set for downloads too,
    // and for uploads into a folder not on screen.
    t.noted = true;
    if (!t.upload()) continue;
    auto pane = page.panes.find(t.target.id);
    if (pane == page.panes.end() || pane->second.new_folder ||
        pane->second.path != std::get<UploadDirection>(t.direction).remote_folder)
      continue;
    // Without a listing to keep showing, the pane counts as opening, and the subtitle says so.
    if (!pane->second.view) pane->second.new_folder = true;
    start_listing(pane->second, ctx, std::nullopt);
  }
}

// From this many machines on, a list of them has a filter field.
constexpr std::size_t filter_from_machines = 9;
constexpr std::string_view machine_filter_hint = "Search name, system or tag";

// Blanks around the filter do not count, nor does case; an empty filter
// matches every machine.
bool machine_matches(const MachineChoice& c, std::string_view filter) {
  // The name and the system label are searched apart, so a filter must lie wholly within one of
  // them. For a machine "web-1" labelled "Linux · db", both " WEB " and "db" match, but "web-1
  // linux" does not.
  const std::string key = fold_case(trim(filter));
  return key.empty() || fold_case(c.name).find(key) != std::string::npos ||
         fold_case(c.system_label).find(key) != std::string::npos;
}

// Why a machine's files cannot be opened from a list: it is offline, or the
// rules do not let this device read there. Such a row cannot be clicked.
std::optional<std::string_view> pick_reason(const MachineChoice& c) {
  // Being offline is named first: a machine that is offline and also may not be read says
  // "Offline".
  if (!c.online) return "Offline";
  if (!c.can_read) return "You may not read files here";
  return std::nullopt;
}

// One row per machine that matches the filter, `height` points high and
// `spacing` apart; the current machine marked. The clicked machine.
std::optional<MachineChoice> machine_pick_rows(const std::vector<MachineChoice>& machines,
                                               const std::optional<proto::EndpointId>& current, std::string_view filter,
                                               float height, float spacing) {
  std::optional<MachineChoice> picked;
  // Only the vertical spacing is changed; the horizontal one is kept from the style. The change is
  // undone after the loop, so the loop must not be left early.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, spacing});
  for (const auto& c : machines) {
    if (!machine_matches(c, filter)) continue;
    // The bytes of the machine's id make the widget id. Two machines of the same name stay apart,
    // and a row keeps its state when the list is sorted anew.
    ImGui::PushID(reinterpret_cast<const char*>(c.id.data()), reinterpret_cast<const char*>(c.id.data() + c.id.size()));
    const bool selected = current && crypto::equal_constant_time(c.id, *current);
    const auto reason = pick_reason(c);
    // The row is drawn in any case; a click counts only when there is no reason against opening
    // the machine.
    if (machine_pick_row({reason, c.name, c.system_label, c.online, selected}, height) && !reason) picked = c;
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  return picked;
}

}  // namespace

// Draws the switcher's list, with a filter field when there are many machines, and returns the
// machine clicked in this frame, if any. The caller owns the filter text and closes the popup.
std::optional<MachineChoice> machine_filter_box(const std::vector<MachineChoice>& machines,
                                                const proto::EndpointId& current, std::string& filter) {
  if (machines.size() < filter_from_machines) {
    // Without the field a text left over could not be seen or deleted, yet would still hide
    // machines. This matters when the list shrinks from nine to eight.
    filter.clear();
  } else {
    ImGui::SetNextItemWidth(-1);
    // Asked for every frame: typing filters at once.
    const bool focus = ImGui::GetActiveID() != ImGui::GetID("##switch-filter");
    text_field("##switch-filter", filter, machine_filter_hint, focus);
  }
  // 35 is a row of 34 and the spacing of 1. Five machines give 175; ten would give 350, are held
  // to 340 and scroll. The height goes by all machines, not by those that match, so the popup does
  // not jump while the person types.
  ImGui::BeginChild("##switch-machines", {0, std::min(340.f, 35.f * static_cast<float>(machines.size()))}, false);
  auto picked = machine_pick_rows(machines, current, filter, 34, 1);
  ImGui::EndChild();
  return picked;
}

namespace {

// Shown while no machine is chosen. Transfers go on without one, so both ways through draw the
// transfer panel and the conflict dialog.
void machine_list_screen(FilesPage& page, DesktopApp& app, UiContext& ui, const std::vector<MachineChoice>& choices) {
  page_header("Files", "Choose a machine to browse");
  if (choices.size() < filter_from_machines) {
    // As in the switcher, a filter must not outlive its field. Both use the same text of the page.
    page.machine_filter.clear();
  } else {
    ImGui::PushItemWidth(280);
    text_field("##machine-filter", page.machine_filter, machine_filter_hint);
    ImGui::PopItemWidth();
  }
  if (choices.empty()) {
    empty_state(Icon::file_folder, "No machines yet",
                app.state.is_admin() ? "Add one on the Machines page, then browse its files here."
                                     : "Machines an admin gives you access to appear here.");
    // Moves the cursor down so that the panel ends up at the bottom of the page, 6 left for the
    // gap. In a window too low for that the move is 0, and the panel follows the text directly.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                         std::max(0.f, ImGui::GetContentRegionAvail().y - (transfer_panel_height(page) + 6)));
    draw_transfer_panel(page, app, ui);
    show_conflict_dialog(page, app, ui);
    return;
  }
  const float panel = transfer_panel_height(page);
  // A negative height leaves that much free at the bottom: a panel of 100 gives -106. With no
  // panel, 0 takes all the height there is.
  ImGui::BeginChild("##files-machines", {0, panel > 0 ? -(panel + 6) : 0}, false);
  std::optional<MachineChoice> picked;
  framed_card(6, 6, [&] { picked = machine_pick_rows(choices, std::nullopt, page.machine_filter, 44, 2); });
  ImGui::EndChild();
  draw_transfer_panel(page, app, ui);
  // Opening sets the chosen machine, so the next frame draws its folder instead of this list.
  if (picked) open_files_pane(page, job_context(app, ui), picked->name, picked->id);
  show_conflict_dialog(page, app, ui);
}

// The overlay over the page while files are dragged over it: what a drop
// would do, or why it cannot be done.
void drop_overlay(ImVec2 min, ImVec2 max, std::size_t count, const std::optional<std::string>& reason,
                  const MachineChoice& e, const FolderPane& p) {
  const float s = points(1);
  // The rectangle grows by 10 points on each side, to cover the margin around the page's content
  // too.
  min = {min.x - 10 * s, min.y - 10 * s};
  max = {max.x + 10 * s, max.y + 10 * s};
  const Rgba border = reason ? colour::warning : colour::accent;
  const std::string title =
      reason ? std::string("Files cannot be uploaded here")
             : fmt::format("Drop to upload {} to {}",
                           count == 1 ? std::string("1 file") : fmt::format("{} files", count), e.name);
  const std::string line = reason ? *reason : p.path;
  ImGui::SetNextWindowPos(min);
  ImGui::SetNextWindowSize({max.x - min.x, max.y - min.y});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // This window shows nothing itself. It holds the invisible items that the texts below are
  // recorded with, while the painting goes to the foreground list. It takes no input, so what lies
  // under it still gets the mouse.
  ImGui::Begin("##files-page-drop", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  // The two style values are read by Begin, so they can be undone at once and do not reach
  // anything drawn later.
  ImGui::PopStyleVar(2);
  // Above the page and its dialogs, as the drag is above everything.
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  draw->AddRectFilled(min, max, IM_COL32(12, 14, 19, 237), 10 * s);
  // The line is 2 points thick and is drawn around its path, so the path lies 1 point inside the
  // edge to keep the border within the filled ground.
  draw->AddRect({min.x + s, min.y + s}, {max.x - s, max.y - s}, u32(border), 10 * s, 0, 2 * s);
  const ImVec2 centre{(min.x + max.x) / 2, (min.y + max.y) / 2};
  const ImVec2 disc{centre.x, centre.y - 46 * s};
  draw->AddCircleFilled(disc, 34 * s, IM_COL32(border.r, border.g, border.b, 36), 48);
  paint_icon(draw, {disc.x - 15 * s, disc.y - 15 * s}, {disc.x + 15 * s, disc.y + 15 * s},
             reason ? Icon::close : Icon::upload, u32(border));
  // Leaves 20 points free on the left and on the right of the texts.
  const float wrap = max.x - min.x - 40 * s;
  // A text centred under the disc, its top `top` below the centre, recorded
  // like the widgets' texts.
  auto centred = [&](ImFont* font, float size, Rgba colour, const std::string& text, float top) {
    // Measured with the same wrap width as the text is drawn with; otherwise a wrapped text would
    // be off centre, and its recorded rectangle would not fit it.
    const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str());
    const ImVec2 at{centre.x - ts.x / 2, centre.y + top * s};
    draw->AddText(font, size, at, u32(colour), text.c_str(), nullptr, wrap);
    // Text put straight into a draw list makes no widget. The Dummy of the same size at the same
    // place is the item that record_item then refers to.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ts);
    record_item(text, false);
  };
  const FontSet& fonts = ui_fonts();
  if (fonts.title) centred(fonts.title, 19 * s, colour::text, title, 4);
  if (fonts.body) centred(fonts.body, 14 * s, colour::muted, line, 36);
  ImGui::End();
}

// Files dragged over the page or dropped on it: the overlay while they
// hover, an upload into the folder shown once they are dropped.
void drop_zone(FilesPage& page, DesktopApp& app, UiContext& ui, FolderPane& p, const MachineChoice& e, ImVec2 min,
               ImVec2 max) {
  std::vector<std::filesystem::path> dropped;
  // A drop arrives as one event per path, all within one frame; they are gathered here to start as
  // a single upload.
  for (const auto& ev : ui.frame_events())
    if (ev.kind == InputEvent::Kind::drop) dropped.emplace_back(ev.text);
  const std::size_t hovered = files_dragged_over();
  if (dropped.empty() && hovered == 0) return;
  std::optional<std::string> reason;
  if (!e.can_write)
    reason = read_only_text(e.name);
  else if (!e.online)
    reason = fmt::format("{} is offline", e.name);
  else if (!p.view || p.new_folder)
    reason = "Open a folder to upload to first";
  else if (listed_path_uncertain(p.path))
    reason = uncertain_name_text(p.path, e.name);
  // With nothing dropped yet, the files are still hovering. In the frame of the drop the overlay
  // is left out, and the drop is either refused with the reason or started.
  if (dropped.empty()) {
    drop_overlay(min, max, hovered, reason, e, p);
    return;
  }
  if (reason) {
    error_toast(app.state, *reason);
    return;
  }
  start_upload(page, app, ui, p.target, p.path, dropped);
}

// The hover text of the item just drawn, enabled or not; recorded while
// shown, as the tooltip's text.
void hover_text(std::string_view text) {
  if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  solid_tooltip(text);
  record_item(text, false);
}

// The header's actions on the machine screen: Download and Upload with why
// they are off, New, the machine switcher, and the mode badges.
void download_selected_files(FilesPage& page, const FolderPane& p, const MachineChoice& e,
                             const std::vector<MachineChoice>& choices, float available,
                             std::vector<PageAction>& actions) {
  const std::string offline = fmt::format("{} is offline", e.name);
  // Without a listing both counts are 0, which turns Download off.
  const std::size_t files = p.view ? p.view->selected_files : 0, folders = p.view ? p.view->selected_folders : 0;

  // Folders selected beside files do not turn the button off. Two files and a folder give
  // "Download 2", and the action leaves the folder out with a toast; the hint about folders
  // appears when no file is selected.
  const bool download_on = e.online && files > 0 && !p.new_folder;
  const std::string download_label = files < 2 ? std::string("Download") : fmt::format("Download {}", files);
  ImGui::BeginDisabled(!download_on);
  if (icon_button(Icon::download, download_label, download_on ? accent_colours : plain_colours))
    actions.push_back(pa::Download{});
  ImGui::EndDisabled();
  hover_text(download_on   ? "You choose where to save"
             : !e.online   ? offline
             : folders > 0 ? "Folders cannot be downloaded. Open the folder and select the files in it."
                           : "Select the files to download first");
  ImGui::SameLine();

  // The reasons stand in the same order as for a drop, so the button and a refused drop give the
  // same answer. An empty value means that uploading is possible.
  std::optional<std::string> upload_off;
  if (!e.can_write)
    upload_off = read_only_text(e.name);
  else if (!e.online)
    upload_off = offline;
  else if (!p.view || p.new_folder)
    upload_off = "Open a folder to upload to first";
  else if (listed_path_uncertain(p.path))
    upload_off = uncertain_name_text(p.path, e.name);
  // Covers Upload and the New button together, since both need a folder that can be written.
  ImGui::BeginDisabled(upload_off.has_value());
  if (plain_button(Icon::upload, "Upload")) actions.push_back(pa::Upload{});
  hover_text(upload_off ? *upload_off : "Choose files, or drag them onto the window");
  ImGui::SameLine();
  const ImVec2 new_at = ImGui::GetCursorScreenPos();
  // The smaller button is set 2 lower. The top of the row is kept in new_at and restored further
  // down, or the machine switcher would stand lower as well.
  ImGui::SetCursorScreenPos({new_at.x, new_at.y + 2});
  if (icon_only_button(Icon::add, "New folder or text file")) ImGui::OpenPopup("##files-new");
  const float new_bottom = ImGui::GetItemRectMax().y;
  ImGui::EndDisabled();
  ImGui::SetNextWindowPos({new_at.x, new_bottom + 4});
  ImGui::SetNextWindowSize({200, 0});
  if (ImGui::BeginPopup("##files-new")) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
    // The popup can stay open while the machine goes offline, so the menu is told anew in each
    // frame whether its entries may be used.
    new_item_menu(!upload_off, actions);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
  }
  ImGui::SameLine();
  ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, new_at.y});

  const ImVec2 switch_at = ImGui::GetCursorScreenPos();
  // The width follows the header's but stays between 80 and 150: a header of 400 gives 64, raised
  // to 80, one of 720 gives 115.2, and one of 1000 gives 160, cut to 150.
  if (primary_button(Icon::servers, e.name, std::clamp(0.16f * available, 80.f, 150.f)))
    ImGui::OpenPopup("##files-switch");
  ImGui::SetNextWindowPos({switch_at.x, switch_at.y + 36});
  ImGui::SetNextWindowSize({270, 0});
  if (ImGui::BeginPopup("##files-switch")) {
    if (auto picked = machine_filter_box(choices, e.id, page.machine_filter)) {
      // The machine shown now too: opening it again lists its folder anew.
      actions.push_back(pa::OpenMachine{MachineTarget{picked->name, picked->admin_password, picked->id}});
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }

  // In a header of 720 or less the badges are left out, so that the buttons keep their room.
  if (available > 720) {
    // Tests that a password is set, not what it says: an empty one also means administrator mode.
    if (p.target.admin_password) {
      ImGui::SameLine();
      ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, switch_at.y + 6});
      badge("Administrator", colour::warning);
      hover_text(fmt::format("You can read and change everything on {}. The shield stops it.", e.name));
    }
    if (!e.can_write) {
      ImGui::SameLine();
      ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, switch_at.y + 6});
      badge("Read only", colour::warning);
      hover_text(read_only_text(e.name));
    }
  }
}

void machine_screen(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineChoice& e, FolderPane& p,
                    const std::vector<MachineChoice>& choices) {
  // The page's rectangle is taken before anything is drawn, while the cursor is still at the top
  // left and all the room is free. The drop overlay needs it at the end.
  const ImVec2 page_min = ImGui::GetCursorScreenPos();
  const ImVec2 page_max{page_min.x + ImGui::GetContentRegionAvail().x, page_min.y + ImGui::GetContentRegionAvail().y};
  // Filled by the keys, the header, the toolbar and the list, and carried out further down in the
  // order they were added.
  std::vector<PageAction> actions;
  // Keys go to the list only while nothing else could want them. With a popup, a dialog, the
  // password prompt or the typed path open, a key such as Delete or Enter would otherwise act on
  // the files behind it.
  if (!page.typed_path && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel) &&
      !page.change_dialog && !page.admin_prompt) {
    // With the keyboard nowhere, it goes to the list; the filter field
    // shares it with the list.
    const ImGuiID filter = ImGui::GetID("##pane-filter");
    if (files_list_focused(std::nullopt) && !files_list_focused(filter)) focus_files_list();
    file_list_keys(page, p, ui, files_list_focused(filter), actions);
  }
  // Measured here, because inside the header's callback part of the width is already taken up.
  const float header_width = ImGui::GetContentRegionAvail().x;
  page_header("Files", subtitle(p), [&] { download_selected_files(page, p, e, choices, header_width, actions); });
  files_toolbar(page, p, e, actions);
  vspace(2);
  if (!e.online && p.view) {
    notice_box(colour::warning, fmt::format("{} is offline. This is what the folder held before.", e.name));
    vspace(2);
  }
  if (p.view && p.view->truncated) {
    notice_box(colour::warning, "This folder is too large to show completely: these are 20000 of its entries.");
    vspace(2);
  }
  file_list_area(page, p, e, actions);
  draw_transfer_panel(page, app, ui);
  drop_zone(page, app, ui, p, e, page_min, page_max);
  // Carried out after all that reads the listing has been drawn, since an action may replace the
  // view. The dialogs come after it, so one opened by an action appears in the same frame.
  for (auto& action : actions) run_page_action(page, app, ui, e, std::move(action));
  show_admin_prompt(page, app, ui, e);
  show_file_dialog(page, app, ui);
  show_conflict_dialog(page, app, ui);
}

}  // namespace

JobContext job_context(DesktopApp& app, UiContext& ui) {
  return {app.state.executor, app.state.endpoint, ui.repainter()};
}

// Joins the machines of the network with those that only a pane knows. An entry without an id is
// left out, as panes are found by id.
std::vector<MachineChoice> machine_choices(const FilesPage& page, const std::vector<proto::Device>& machines) {
  std::vector<MachineChoice> out;
  for (const auto& m : machines)
    if (m.id != proto::EndpointId{}) out.push_back(make_files_target(m));
  for (const auto& [id, pane] : page.panes) {
    // A machine of the network is already in the list with its real state and rights; a second row
    // for its pane would be a duplicate.
    if (std::any_of(out.begin(), out.end(), [&](const MachineChoice& c) { return c.id == id; })) continue;
    MachineChoice c;
    c.name = pane.target.name;
    c.admin_password = pane.target.admin_password;
    c.id = id;
    c.system_label = "Outside your network";
    // No device record tells the state or the rights of such a machine, so it is shown as open to
    // everything, and nothing is held back on this side.
    c.online = c.can_read = c.can_write = c.can_admin = true;
    out.push_back(std::move(c));
  }
  // Machines that can be opened come first, then the names in order: an online "zeta" stands
  // before an offline "alpha". Names are compared byte by byte, so "Zeta" comes before "alpha".
  // Equal names keep the order they had.
  std::stable_sort(out.begin(), out.end(), [](const MachineChoice& a, const MachineChoice& b) {
    const bool ga = a.online && a.can_read, gb = b.online && b.can_read;
    if (ga != gb) return ga;
    return a.name < b.name;
  });
  return out;
}

// Chooses a machine and lists its folder. A pane opened before is kept with its folder and
// administrator mode, and only its name is brought up to date; a new one starts without
// administrator mode.
void open_files_pane(FilesPage& page, const JobContext& ctx, const std::string& name, const proto::EndpointId& id) {
  auto it = page.panes.find(id);
  if (it != page.panes.end())
    it->second.target.name = name;
  else
    it = page.panes.emplace(id, new_folder_pane(MachineTarget{name, std::nullopt, id})).first;
  auto& pane = it->second;
  if (!pane.view) pane.new_folder = true;
  start_listing(pane, ctx, std::nullopt);
  page.chosen = id;
  page.typed_path.reset();
  // Changes not saved yet keep their editor open.
  if (page.editor && !(page.editor->changed() && !page.editor->name.empty())) page.editor.reset();
}

// Starts the page afresh, keeping only the last download folder and the view settings. Both are
// copied out first, since the assignment below overwrites the whole page, panes and editor
// included.
void retarget_files_pane(FilesPage& page) {
  auto folder = page.last_download_folder;
  auto view = page.view;
  // Told to stop before their records go: after the assignment nothing here could reach these
  // tasks any more.
  for (auto& t : page.transfers.transfers) t.task.cancel();
  page = FilesPage{};
  page.last_download_folder = std::move(folder);
  page.view = view;
}

// Sets or removes a machine's administrator password and lists its folder again. Both the
// transfers and the pane hold the password, so it must be changed through here for the two to
// agree.
void reload_machine_pane(FilesPage& page, const JobContext& ctx, const proto::EndpointId& id,
                         std::optional<std::string> password) {
  // Comes first, because the password is moved into the pane below. It is done even when the
  // machine has no pane.
  set_transfer_admin_password(page.transfers, id, password);
  auto it = page.panes.find(id);
  if (it == page.panes.end()) return;
  it->second.target.admin_password = std::move(password);
  if (!it->second.view) it->second.new_folder = true;
  start_listing(it->second, ctx, std::nullopt);
}

}  // namespace files

// The order matters: outcomes of jobs are taken before anything is drawn, so a frame shows the
// newest state, and refusals are looked for after the listings that bring them.
void files_page(DesktopApp& app, UiContext& ui) {
  auto& page = app.files;
  // Must live until the end of the function, as `chosen` below points into it.
  const auto choices = files::machine_choices(page, app.state.machines);
  // A single machine that can be opened needs no choosing. Opening it sets the chosen id, so this
  // does not start again in the next frame.
  if (!page.chosen && choices.size() == 1 && choices[0].online && choices[0].can_read)
    files::open_files_pane(page, files::job_context(app, ui), choices[0].name, choices[0].id);
  // Every pane is asked, not only the one shown, so a listing started before a switch of machines
  // still arrives. The result is taken before the view is tested; turning the two round would
  // leave the first listing of a pane without a view untaken.
  for (auto& [id, pane] : page.panes)
    if (files::take_listing_result(pane, page.view) && pane.view)
      files::log().info("listed {} of {}: {} entries", pane.path, pane.target.name, pane.view->entries.size());
  files::admin_refusals(page, app, ui);
  files::reload_upload_folders(page, files::job_context(app, ui));
  files::take_open_path_check(page, app, ui, choices);
  files::take_chooser_results(page, app, ui);
  if (page.editor) {
    const auto result = files::show_editor(*page.editor, app, ui);
    if (result != files::EditorResult::stay) {
      // Moved out before the page lets go of the editor, because its target and path are still
      // needed below.
      auto editor = std::move(*page.editor);
      page.editor.reset();
      if (result == files::EditorResult::download) {
        files::choose_download_target(page, app, ui, editor.target, {{editor.path, std::nullopt}});
      } else if (auto it = page.panes.find(editor.target.id); it != page.panes.end()) {
        // A closed editor may have saved its file, so the folder is listed again to show the new
        // size or name.
        if (!it->second.view) it->second.new_folder = true;
        files::start_listing(it->second, files::job_context(app, ui), std::nullopt);
      }
      // This frame has drawn the editor; another is asked for so that the folder appears without
      // waiting for input.
      ui.request_repaint();
    }
    // A download started from the editor can meet a conflict too, so its dialog must also be drawn
    // on this way out.
    files::show_conflict_dialog(page, app, ui);
    return;
  }
  const files::MachineChoice* chosen = nullptr;
  if (page.chosen)
    for (const auto& c : choices)
      if (c.id == *page.chosen) chosen = &c;
  if (!chosen) {
    files::machine_list_screen(page, app, ui, choices);
    return;
  }
  // at() throws for an id without a pane. open_files_pane keeps this from happening by adding the
  // pane before it sets the chosen id; code that removes a pane must clear the chosen id as well.
  files::machine_screen(page, app, ui, *chosen, page.panes.at(*page.chosen), choices);
}

}  // namespace quorvel::desktop
