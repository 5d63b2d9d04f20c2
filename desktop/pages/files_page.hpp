#pragma once
// The pieces of the Files page that its files share: the machine list, the
// folder's toolbar, list and keys, the transfer panel and the dialogs. The
// pieces append what the person asked for to the frame's actions; the page
// runs them after the list is drawn.

#include <imgui.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/files/files_state.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

namespace files {

// The machines the person may choose from, readable ones online first.
std::vector<MachineChoice> machine_choices(const FilesPage& page, const std::vector<proto::Device>& machines);
void open_files_pane(FilesPage& page, const JobContext& ctx, const std::string& name, const proto::EndpointId& id);
// Starts the page afresh; the download folder and the view options stay.
void retarget_files_pane(FilesPage& page);
void reload_machine_pane(FilesPage& page, const JobContext& ctx, const proto::EndpointId& id,
                         std::optional<std::string> password);
JobContext job_context(DesktopApp& app, UiContext& ui);

// The machine switcher's list: a filter field from 9 machines on (fewer
// clear the filter), then a row per machine that matches, the current one
// marked, offline and unreadable machines not clickable. The picked one.
std::optional<MachineChoice> machine_filter_box(const std::vector<MachineChoice>& machines,
                                                const proto::EndpointId& current, std::string& filter);
// The two entries "New folder…" and "New text file…" of the menu they are
// drawn in; greyed and inert when not enabled.
void new_item_menu(bool enabled, std::vector<PageAction>& actions);
// Over a folder being opened on a macOS machine, from 3 seconds on: the
// machine may be asking on its own screen.
void macos_permission_hint(ImVec2 min, ImVec2 max, const MachineChoice& machine, float seconds);

void files_toolbar(FilesPage& page, FolderPane& pane, const MachineChoice& machine, std::vector<PageAction>& actions);
// The list card with its header and rows; the keyboard's list keys.
void file_list_area(FilesPage& page, FolderPane& pane, const MachineChoice& machine, std::vector<PageAction>& actions);
// `list_focused`: the list has the keyboard, as files_list_focused says.
void file_list_keys(FilesPage& page, FolderPane& pane, UiContext& ui, bool list_focused,
                    std::vector<PageAction>& actions);

// The keyboard focus of the files list, a widget of its own that covers the
// list card. A button that a click left the toolkit's focus on holds no
// keyboard; a text field being edited and a widget reached with the
// keyboard do.
ImGuiID files_list_id();
// Whether the list, or `other` when given, holds the keyboard; with nothing
// holding it, whether no other widget was given.
bool files_list_focused(std::optional<ImGuiID> other);
// While the list holds the keyboard since the frame before, the arrow keys
// stay with it instead of moving the focus to a neighbour; Tab and Escape
// keep theirs. Right after the list's widget each frame.
void keep_arrows_in_files_list();
// Gives the list the keyboard (and starts its hold on the arrows anew).
void focus_files_list();

// The rows of the transfer panel, as indices into the list: those that ask
// the person, then those that move, then those that wait, newest first in
// each; then those that ended, oldest first.
std::vector<std::size_t> transfer_row_order(TransferList& list);
// At the bottom of the page while there are transfers; the height it takes
// (with the space above it), 0 without any.
void draw_transfer_panel(FilesPage& page, DesktopApp& app, UiContext& ui);
float transfer_panel_height(const FilesPage& page);
void show_conflict_dialog(FilesPage& page, DesktopApp& app, UiContext& ui);
void choose_download_target(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineTarget& target,
                            std::vector<DownloadItem> items);
void start_upload(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineTarget& target,
                  const std::string& folder, const std::vector<std::filesystem::path>& paths);
void take_chooser_results(FilesPage& page, DesktopApp& app, UiContext& ui);
void show_file_dialog(FilesPage& page, DesktopApp& app, UiContext& ui);
// The preview of a Markdown file: its blocks, or "This file is empty".
void show_markdown_blocks(const std::vector<MarkdownBlock>& blocks);
// One line of a list item or a quote: the quote's room and bar, the list's
// indent and its marker in a cell of its own, then the content.
void markdown_item_row(bool quoted, std::uint64_t depth, float size, std::string_view marker,
                       const std::function<void()>& content);
enum class EditorResult : std::uint8_t { stay, close, download };
EditorResult show_editor(EditorPane& editor, DesktopApp& app, UiContext& ui);
void show_admin_prompt(FilesPage& page, DesktopApp& app, UiContext& ui, const MachineChoice& machine);

}  // namespace files
}  // namespace quorvel::desktop
