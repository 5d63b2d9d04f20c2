#pragma once
// The Terminals page's state: its tabs, each with its panes, and the panes'
// shells. Nothing of it is saved but the text size (terminals.toml); after a
// restart the page starts empty.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/terminal/shell_session.hpp"
#include "desktop/terminal/split_tree.hpp"
#include "desktop/terminal/terminal_find.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

inline constexpr float terminal_font_default = 13.5f;
inline constexpr float terminal_font_min = 8;
inline constexpr float terminal_font_max = 28;

class TerminalRaster;

// The find box of a pane: the query, its matches, and which is current.
struct FindState {
  std::string query;
  std::vector<TerminalMatch> matches;
  std::optional<std::string> searched_query;
  std::uint64_t searched_generation = 0;
  std::chrono::steady_clock::time_point searched_at{};
  std::size_t current = 0;
  bool focus_and_select = false;
  bool keep_focus = false;
};

struct TerminalPane {
  std::uint64_t id = 0;
  std::string name;
  proto::EndpointId machine{};
  ShellHandle session;
  // The selection as the person made it, and its text as it was then.
  std::optional<TerminalSelection> selection;
  std::string selected_text;
  bool selecting = false;
  std::uint32_t seen_scrollback = 0;
  std::uint64_t seen_generation = 0;
  // The output generation the last time the view was at the end.
  std::uint64_t bottom_generation = 0;
  float wheel_remainder = 0;
  // The mouse report state of a program that asked for the mouse.
  bool button_held = false;
  std::uint8_t held_button = 0;
  std::pair<std::uint16_t, std::uint16_t> last_cell{0, 0};
  std::optional<FindState> find;
  // The grid's picture, and how the last frame drew its cursor (as
  // cursor_box takes it).
  std::shared_ptr<TerminalRaster> raster;
  int cursor_mode = 0;
};

// Opens the pane's find box; a one-line selection becomes the query.
void open_find_box(TerminalPane& pane);

// What a pane asks of its page in a frame.
enum class PaneAction : std::uint8_t { split_right, split_down, focus, close, new_shell, toggle_zoom };

struct TerminalTab {
  std::uint64_t id = 0;
  // Panes of one machine are numbered: "nas", "nas 2", ...
  std::uint32_t number = 1;
  std::optional<std::string> title;
  std::vector<std::unique_ptr<TerminalPane>> panes;
  std::unique_ptr<SplitNode> tree;
  std::uint64_t focused = 0;
  // Only the focused pane shows, over the whole tab.
  bool zoomed = false;
  // What is typed goes to every running pane of the tab.
  bool broadcast = false;
};

struct TerminalsPage {
  std::filesystem::path state_dir;
  std::vector<TerminalTab> tabs;
  std::size_t active = 0;
  std::uint64_t next_id = 0;
  float font_size = terminal_font_default;
  std::optional<std::uint64_t> pending_close;
  std::optional<std::uint64_t> last_frame;
  // The machine picker's filter and highlighted row.
  std::string filter;
  std::size_t selected = 0;
  bool filter_focus = false;
  bool open_picker = false;
  // The open button's picker was shown in the last frame.
  bool picker_shown = false;
  // The tab name being edited in the strip, and whose.
  std::optional<std::string> rename;
  std::uint64_t rename_tab = 0;
  bool rename_focus = false;
  // The strip scrolls the active tab into view in the next frame; it does
  // when the tabs' count or the room for them changed.
  bool reveal_active = false;
  float strip_width = 0;
  std::size_t strip_count = 0;
  // For this many frames the focused pane takes the keyboard back even from
  // another widget; afterwards only when no widget holds it.
  std::uint8_t focus_frames = 0;
  // The window has the keyboard focus (keys reach it).
  bool window_focused = true;
  // The active tab's panes as the last frame laid them out.
  std::vector<SplitLayout::Leaf> layout;
  // The last frame left the keyboard with this pane's shell, and nothing
  // (a dialog, a menu, a field) stood to take it: what is typed next may go
  // out before the next frame is drawn.
  struct TypeAhead {
    std::uint64_t frame = 0;
    std::uint64_t pane = 0;
    std::uint32_t grid = 0;
  };
  std::optional<TypeAhead> type_ahead;
  // The frame whose keys went out before it was drawn.
  std::optional<std::uint64_t> typed_ahead;
};

}  // namespace quorvel::desktop
