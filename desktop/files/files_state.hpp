#pragma once
// The Files page's state, kept for the window's whole life: one folder pane
// per machine visited (coming back to a machine shows it as it was left),
// the chosen machine, the view options all panes share, the transfers, the
// open dialog and the page's other jobs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "desktop/files/editor.hpp"
#include "desktop/files/file_changes.hpp"
#include "desktop/files/folder_pane.hpp"
#include "desktop/files/transfers.hpp"

namespace quorvel::desktop::files {

struct MachineChoice {
  std::string name;
  std::optional<std::string> admin_password;
  proto::EndpointId id{};
  std::string system_label;
  bool online = false, can_read = false, can_write = false, can_admin = false, is_macos = false;
};

namespace page_action {
struct OpenMachine {
  MachineTarget target;
};
struct GoTo {
  std::string path;
};
struct GoToTyped {
  std::string text;
};
struct Back {};
struct Forward {};
struct Up {};
struct Refresh {};
struct Open {};
struct Edit {};
struct Download {};
struct Upload {};
struct New {
  bool folder = true;
};
struct Rename {};
struct Move {};
struct Delete {};
struct SortBy {
  SortColumn column = SortColumn::name;
};
struct ToggleHidden {};
struct FilterChanged {};
struct Administrator {
  bool on = false;
};
}  // namespace page_action
using PageAction =
    std::variant<page_action::OpenMachine, page_action::GoTo, page_action::GoToTyped, page_action::Back,
                 page_action::Forward, page_action::Up, page_action::Refresh, page_action::Open, page_action::Edit, page_action::Download,
                 page_action::Upload, page_action::New, page_action::Rename, page_action::Move, page_action::Delete, page_action::SortBy,
                 page_action::ToggleHidden, page_action::FilterChanged, page_action::Administrator>;

enum class DialogKind : std::uint8_t { new_folder, new_file, rename, move, remove };

// The open new / rename / move / delete dialog and its change while it runs.
struct FileDialogState {
  DialogKind kind = DialogKind::new_folder;
  MachineTarget target;
  std::string folder;
  std::vector<std::string> names;  // rename: the one name; move, delete: all of them
  std::vector<std::string> folder_names;  // delete: those of the names that are folders
  // move: the folders to move into, browsed on a pane of the dialog's own.
  std::unique_ptr<FolderPane> destination;
  // move: the folder being typed, until Enter goes there.
  std::optional<std::string> typed_folder;
  bool folder_item = false;        // rename: the item is a folder
  std::string draft;
  bool focus_asked = false;
  // The name field selected the name without its extension; a refused
  // confirm clears it, so that it is selected again.
  bool stem_selected = false;
  std::optional<AgentErrorText> problem;
  std::optional<UiJob<ChangeOutcome>> job;
  // new, rename: the name the running job gives the item; the field may
  // hold another by the time the job ends.
  std::string sent_name;
  bool close_when_done = false;
};

struct AdminPrompt {
  std::string draft;
  proto::EndpointId id{};
  bool not_accepted = false;
  bool focus_asked = false;
};

struct DownloadItem {
  std::string path;
  std::optional<std::uint64_t> size;
};
// A chooser that is open: where the answer goes.
struct DownloadChoice {
  MachineTarget target;
  std::vector<DownloadItem> items;
  std::filesystem::path start_folder;
  std::optional<UiJob<std::optional<std::filesystem::path>>> job;
};
struct UploadChoice {
  MachineTarget target;
  std::string folder;
  std::optional<UiJob<std::vector<std::filesystem::path>>> job;
};

// What a row of the transfer panel asks for; the panel does it after all
// rows are drawn, one a frame (a newer request replaces the older).
namespace transfer_command {
struct Cancel {
  std::uint64_t id = 0;
};
struct Retry {
  std::uint64_t id = 0;
};
struct Remove {
  std::uint64_t id = 0;
};
struct Decide {
  std::uint64_t id = 0;
};
struct ShowInFolder {
  std::filesystem::path path;
};
}  // namespace transfer_command
using TransferCommand = std::variant<transfer_command::Cancel, transfer_command::Retry, transfer_command::Remove,
                                     transfer_command::Decide, transfer_command::ShowInFolder>;

// The panel of transfers at the bottom of the page: folded or not, and the
// last "Show in folder" (a newer one replaces it).
struct TransferPanel {
  bool collapsed = false;
  std::optional<UiJob<NoValue>> open_job;
};

struct FilesPage {
  TransferList transfers;
  TransferPanel transfer_panel;
  // The conflict question's "Do the same for the other file" box, and the
  // conflict (the transfer and its run) whose "Keep both" last took the
  // keyboard: each new one takes it again.
  bool conflict_same_for_others = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> conflict_focused;
  std::string machine_filter;
  std::optional<std::string> typed_path;
  bool typed_path_focused = false;
  std::optional<std::filesystem::path> last_download_folder;
  std::optional<AdminPrompt> admin_prompt;
  std::optional<FileDialogState> change_dialog;
  // While a file is open it fills the page.
  std::optional<EditorPane> editor;
  std::optional<DownloadChoice> download_chooser;
  std::optional<UploadChoice> upload_chooser;
  // Where the link row being opened leads; a newer one replaces it.
  std::optional<UiJob<LinkOutcome>> open_path_check;
  // Since when the folder on screen has been loading another one: the
  // spinner shows only for a load that takes a while.
  std::optional<std::chrono::steady_clock::time_point> slow_since;
  std::map<proto::EndpointId, FolderPane> panes;
  // The network's machines when they last changed: one that leaves the
  // list was removed, where a pane of a machine outside the network (saved
  // by its ID) was never in it.
  std::set<proto::EndpointId> in_network;
  std::optional<proto::EndpointId> chosen;
  ViewOptions view;
};

// What closing the window or leaving the network would lose here: the
// name of the file open in the editor with changes not saved yet, and the
// transfers that have not ended (waiting, running, trying again, asking).
std::optional<std::string> unsaved_editor_file(const FilesPage& page);
std::size_t unfinished_transfers(const FilesPage& page);

// What removing a machine stops here: its copies that have not ended, in
// words; none without any.
std::optional<std::string> copies_stopped_by_removal(const FilesPage& page, const proto::EndpointId& machine);
// Called with the network's machines whenever they change: a machine that
// left the network takes its folder, the dialogs and choosers over it and
// its copies with it, as this device can no longer reach it.
void forget_removed_machines(FilesPage& page, const std::vector<proto::Device>& machines);

}  // namespace quorvel::desktop::files
