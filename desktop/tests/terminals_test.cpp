// The Terminals page against the test world: the app, joined as a person's
// device, opens a shell on the machine "nas" served by `quorveld run` (real
// bash), types into it, reads the output from the pane's screen model, and
// follows a new size with a re-wrap that reaches the machine's side.

#include <csignal>
#include <random>
#include <sstream>
#include <thread>

#include <SDL_keycode.h>
#include <imgui.h>
#include <gtest/gtest.h>

#include "base/private_file.hpp"
#include "base/tests/temp_dir.hpp"
#include "control/world/next_rules.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/tests/drawn_fill.hpp"
#include "desktop/tests/served_app.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "mesh/control/network_relays.hpp"
#include "mesh/halves.hpp"
#include "p2p/tests/netns.hpp"

namespace quorvel::desktop {
namespace {

std::string screen_of(TerminalPane& pane) {
  ShellSession& s = pane.session.session();
  std::lock_guard lock(s.terminal_mutex);
  std::string out;
  const auto& t = s.terminal;
  for (int r = -static_cast<int>(t.scrollback_rows()); r < t.rows(); ++r) out += t.row_text(r) + "\n";
  return out;
}

void press(HeadlessUi& ui, int key, bool ctrl = false, bool shift = false) {
  ui.input({.kind = InputEvent::Kind::key, .key = key, .pressed = true, .shift = shift, .ctrl = ctrl});
}

// Whether the screen shows a prompt after `marker`: the shell is reading
// its next line again, with the terminal as its line editor sets it.
bool prompted_after(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  return at != std::string::npos && text.find_first_of("#$", at + marker.size()) != std::string::npos;
}

void type_line(testing::TestApp& t, const std::string& line) {
  t.ui.type_text(line);
  press(t.ui, SDLK_RETURN);
  t.frame();
}

// A terminal on nas opened in the app, once its shell runs and has printed;
// none (a failure of the test) when it does not.
TerminalPane* shell_on_nas(testing::ServedApp& s) {
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
  t.frame();
  if (t.app->terminals.tabs.size() != 1) {
    ADD_FAILURE() << t.app->terminals.tabs.size() << " tabs open";
    return nullptr;
  }
  TerminalPane& pane = *t.app->terminals.tabs[0].panes[0];
  if (!t.frames_until([&] {
        return pane.session.status().state == ShellState::running && pane.session.session().output_generation > 0;
      })) {
    ADD_FAILURE() << pane.session.status().text;
    return nullptr;
  }
  return &pane;
}

// A shell on nas that writes what it is sent, raw and unechoed, into
// `file`; none (a failure of the test) when it does not start.
TerminalPane* raw_cat_on_nas(testing::ServedApp& s, const std::filesystem::path& file) {
  TerminalPane* const pane = shell_on_nas(s);
  if (!pane) return nullptr;
  type_line(*s.app, "stty raw -echo; cat > " + file.string());
  if (s.app->frames_until([&] { return std::filesystem::exists(file); })) return pane;
  ADD_FAILURE() << screen_of(*pane);
  return nullptr;
}

// `piece` made `bytes` long with letters that packing shrinks by a quarter
// at most.
void fill_with_letters(std::string& piece, std::size_t bytes, std::mt19937& random) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  while (piece.size() < bytes) piece += letters[random() % 64];
}

// Every packet that leaves the test's namespace dropped by nftables from
// cut() to mend(), and mended at the latest when this goes.
class NetworkCut {
 public:
  explicit NetworkCut(const p2p::testing::Netns& ns) : ns_(ns) {}
  NetworkCut(const NetworkCut&) = delete;
  NetworkCut& operator=(const NetworkCut&) = delete;
  ~NetworkCut() { std::system(("ip netns exec " + ns_.name() + " nft delete table inet cut >/dev/null 2>&1").c_str()); }
  void cut() const {
    ns_.sh(
        "nft add table inet cut && nft add chain inet cut out { type filter hook output priority 0 \\; policy drop \\; "
        "}");
  }
  void mend() const { ns_.sh("nft delete table inet cut"); }

 private:
  const p2p::testing::Netns& ns_;
};

TEST(Terminals, APersonOpensAShellOnAMachineTypesIntoItAndItFollowsTheNewSize) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;

  // The page without tabs offers the online machines; a click opens one.
  t.app->state.events.push_back(app_event::OpenPage{Page::terminals});
  record_drawn_items(true);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Pick a machine to open a shell on it."); }));
  const DrawnItem* row = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "nas") row = &item;
  ASSERT_NE(row, nullptr) << "the picker does not offer nas";
  const DrawnItem target = *row;
  t.ui.click(*t.app, (target.min.x + target.max.x) / 2, (target.min.y + target.max.y) / 2);
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  TerminalPane& pane = *t.app->terminals.tabs[0].panes[0];
  EXPECT_EQ(pane.name, "nas");

  // A prompt: the shell runs and has printed.
  ASSERT_TRUE(t.frames_until([&] {
    return pane.session.status().state == ShellState::running && pane.session.session().output_generation > 0;
  })) << pane.session.status().text;
  const auto [cols, rows] = pane.session.session().wanted_size();
  EXPECT_GT(cols, 80) << "the pane's size reached the session";

  type_line(t, "echo sum-$((40+2)); stty size");
  const std::string size_line = std::to_string(rows) + " " + std::to_string(cols);
  ASSERT_TRUE(t.frames_until([&] {
    const auto text = screen_of(pane);
    return text.find("sum-42") != std::string::npos && text.find(size_line) != std::string::npos;
  })) << screen_of(pane);

  // Chinese and Korean text: its glyphs come from the fallback face, added
  // to the fonts once the pane has drawn it.
  ASSERT_TRUE(ui_fonts().mono);
  type_line(t, "printf '\\344\\270\\255\\346\\226\\207 \\355\\225\\234\\n'");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\u4e2d\u6587 \ud55c") != std::string::npos; }))
      << screen_of(pane);
  ASSERT_TRUE(t.frames_until([&] {
    return ui_fonts().mono->FindGlyphNoFallback(0x4E2D) && ui_fonts().mono->FindGlyphNoFallback(0x6587) &&
           ui_fonts().mono->FindGlyphNoFallback(0xD55C);
  }));
  EXPECT_FALSE(wide_glyphs_pending());

  // Find: what is typed into the box searches the output and reaches no shell.
  press(t.ui, 'f', true, true);
  t.frame();
  ASSERT_TRUE(pane.find.has_value());
  t.frame();
  t.frame();
  t.ui.type_text("sum-");
  t.frame();
  ASSERT_TRUE(t.frames_until([&] { return pane.find && pane.find->matches.size() == 2; }))
      << (pane.find ? pane.find->query : "closed");
  record_drawn_items(true);
  t.frame();
  EXPECT_TRUE(t.ui.shows("2 of 2"));
  EXPECT_EQ(screen_of(pane).find("sum-\n"), std::string::npos) << "the query went to the shell";
  t.ui.key(ImGuiKey_Escape, true);
  t.frame();
  t.ui.key(ImGuiKey_Escape, false);
  t.frame();
  EXPECT_FALSE(pane.find.has_value());

  // A line longer than the narrower width re-wraps when the text grows
  // (Ctrl+=), and the shell learns the new size.
  const std::string long_word(cols - 10, 'x');
  type_line(t, "echo " + long_word);
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\n" + long_word + "\n") != std::string::npos; }));
  for (int i = 0; i < 4; ++i) {
    press(t.ui, '=', true);
    t.frame();
  }
  EXPECT_GT(t.app->terminals.font_size, 13.5f);
  ASSERT_TRUE(t.frames_until([&] { return pane.session.session().wanted_size().first < cols; }));
  const auto [narrow_cols, narrow_rows] = pane.session.session().wanted_size();
  ASSERT_LT(narrow_cols, long_word.size());
  {
    const auto text = screen_of(pane);
    EXPECT_NE(text.find("\n" + long_word.substr(0, narrow_cols) + "\n" + long_word.substr(narrow_cols) + "\n"),
              std::string::npos)
        << text;
  }
  type_line(t, "stty size");
  const std::string narrow_line = std::to_string(narrow_rows) + " " + std::to_string(narrow_cols);
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\n" + narrow_line + "\n") != std::string::npos; }))
      << screen_of(pane);
  // The size is kept for the next start.
  auto saved = read_text_file(t.state_dir / "terminals.toml");
  ASSERT_TRUE(t.frames_until([&] {
    saved = read_text_file(t.state_dir / "terminals.toml");
    return saved.has_value();
  }));

  // The shell's own end shows; Enter then starts a new one in the pane.
  type_line(t, "exit 3");
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::exited; }));
  EXPECT_EQ(pane.session.status().exit_code, 3u);
  t.frame();
  EXPECT_TRUE(t.ui.shows("The shell ended with code 3"));
  press(t.ui, SDLK_RETURN);
  t.frame();
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; }));
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("--- new shell ---") != std::string::npos; }));
  EXPECT_NE(screen_of(pane).find("sum-42"), std::string::npos) << "the old shell's output stays above";
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// The text size of terminals.toml: kept when it reads and lies in 8..28,
// else the default (a size out of range is replaced, not clamped).
TEST(Terminals, TheTextSizeFileIsTakenOnlyWhenItMakesSense) {
  quorvel::testing::TempDir dir;
  struct Case {
    std::optional<std::string> file;
    float want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 13.5f},         {"font_size = 14.0\n", 14},   {"font_size = 8.0\n", 8}, {"font_size = 28.0\n", 28},
      {"font_size = 40.0\n", 13.5f}, {"font_size = 7.5\n", 13.5f}, {"not toml [", 13.5f},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "terminals.toml");
    if (c.file) ASSERT_TRUE(write_private_file(dir.path() / "terminals.toml", *c.file));
    TerminalsPage page;
    page.font_size = 20;
    load_terminals_page(page, dir.path());
    EXPECT_EQ(page.font_size, c.want) << c.file.value_or("(no file)");
  }
}

// "Terminal" on a machine, the tray and a later start all queue the same
// event: it opens a tab, a second one on the same machine is numbered.
TEST(Terminals, TheOpenTerminalEventOpensNumberedTabs) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  // Every agent connection is tracked for the connection-halves reports.
  auto halves = mesh::halves_registry(*t.app->state.endpoint, t.app->state.executor);
  const std::size_t tracked_before = halves->tracked();
  for (int i = 0; i < 2; ++i) t.app->state.events.push_back(app_event::OpenTerminal{"nas", id, std::nullopt});
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->page, Page::terminals);
  ASSERT_EQ(t.app->terminals.tabs.size(), 2u);
  EXPECT_EQ(t.app->terminals.tabs[0].number, 1u);
  EXPECT_EQ(t.app->terminals.tabs[1].number, 2u);
  EXPECT_EQ(t.app->terminals.active, 1u);
  record_drawn_items(true);
  ASSERT_TRUE(t.frames_until([&] {
    for (auto& tab : t.app->terminals.tabs)
      if (tab.panes[0]->session.status().state != ShellState::running) return false;
    return true;
  }));
  t.frame();
  EXPECT_TRUE(t.ui.shows("nas (2)"));
  EXPECT_EQ(halves->tracked(), tracked_before + 2);
  // A double click on a tab renames it: its name comes selected, what is
  // typed replaces it, with the spaces around it taken off.
  const DrawnItem* second = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "nas (2)") second = &item;
  ASSERT_NE(second, nullptr);
  const ImVec2 at{(second->min.x + second->max.x) / 2, (second->min.y + second->max.y) / 2};
  t.ui.click(*t.app, at.x, at.y);
  t.ui.click(*t.app, at.x, at.y);
  ASSERT_TRUE(t.app->terminals.rename.has_value());
  t.frame();
  t.ui.type_text(" box");
  t.frame();
  t.ui.click(*t.app, 700, 500);
  t.frame();
  EXPECT_FALSE(t.app->terminals.rename.has_value());
  EXPECT_EQ(t.app->terminals.tabs[1].title, "box");
  // Dragging the first tab past the end of the strip makes it the last.
  const std::uint64_t first_id = t.app->terminals.tabs[0].id;
  record_drawn_items(true);
  t.frame();
  const DrawnItem* first = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "nas") first = &item;
  ASSERT_NE(first, nullptr);
  const float fy = (first->min.y + first->max.y) / 2;
  t.ui.move_mouse(first->min.x + 5, fy);
  t.frame();
  t.ui.mouse_button(true);
  t.frame();
  for (float x = first->min.x + 20; x < first->min.x + 600; x += 40) {
    t.ui.move_mouse(x, fy);
    t.frame();
  }
  t.ui.mouse_button(false);
  t.frame();
  EXPECT_EQ(t.app->terminals.tabs[1].id, first_id);
  EXPECT_EQ(t.app->terminals.active, 1u);
  // Quitting now says what it ends.
  EXPECT_EQ(t.app->what_quitting_ends(), "2 shells are open on nas. They and everything running in them will stop.");
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// A terminal opened as an account asks the machine for that account, and
// the machine decides: nas has no use that gives it "deploy", so it refuses
// the shell rather than start one as its own account. Tabs as an account are
// numbered apart from the plain ones on the same machine.
TEST(Terminals, AShellAsAnAccountIsTheMachinesToRefuse) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  const auto id = s.machine->id();
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", id, std::nullopt});
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", id, std::string("deploy")});
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", id, std::nullopt});
  t.frame();
  ASSERT_EQ(t.app->terminals.tabs.size(), 3u);
  EXPECT_EQ(t.app->terminals.tabs[0].number, 1u);
  EXPECT_EQ(t.app->terminals.tabs[1].number, 1u);
  EXPECT_EQ(t.app->terminals.tabs[2].number, 2u);
  TerminalPane& as_deploy = *t.app->terminals.tabs[1].panes[0];
  EXPECT_EQ(as_deploy.session.run_as(), "deploy");
  ASSERT_TRUE(t.frames_until([&] { return as_deploy.session.status().state == ShellState::failed; }))
      << static_cast<int>(as_deploy.session.status().state);
  EXPECT_NE(as_deploy.session.status().text.find("no use gives this machine the account deploy"), std::string::npos)
      << as_deploy.session.status().text;
  TerminalPane& plain = *t.app->terminals.tabs[0].panes[0];
  ASSERT_TRUE(t.frames_until([&] { return plain.session.status().state == ShellState::running; }))
      << plain.session.status().text;
  t.app->terminals.active = 1;
  record_drawn_items(true);
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("nas as deploy"));
  EXPECT_TRUE(t.ui.shows("nas (2)"));
  EXPECT_TRUE(t.ui.shows("Could not open a shell on nas"));
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// A command typed at once, while the shell is still starting, runs once it
// has started. A rename ends when the window loses the keyboard, keeping
// what was typed, and the keys then go back to the shell without a click.
TEST(Terminals, WhatIsTypedWhileTheShellStartsRunsAndTheKeyboardComesBackAfterARename) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  // The machine is held still until the command is typed, so that the
  // shell cannot have started before.
  s.machine->program->signal(SIGSTOP);
  struct Resume {
    const quorvel::testing::Program& program;
    ~Resume() { program.signal(SIGCONT); }
  } resume{*s.machine->program};
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
  t.frame();
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  TerminalPane& pane = *t.app->terminals.tabs[0].panes[0];
  type_line(t, "echo first-$((1+1))");
  EXPECT_EQ(pane.session.status().state, ShellState::connecting) << "the shell was up before the typing";
  s.machine->program->signal(SIGCONT);
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nfirst-2\n") != std::string::npos; }))
      << screen_of(pane);

  record_drawn_items(true);
  t.frame();
  const DrawnItem* title = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "nas") title = &item;
  ASSERT_NE(title, nullptr);
  const ImVec2 at{(title->min.x + title->max.x) / 2, (title->min.y + title->max.y) / 2};
  t.ui.click(*t.app, at.x, at.y);
  t.ui.click(*t.app, at.x, at.y);
  ASSERT_TRUE(t.app->terminals.rename.has_value());
  t.frame();
  t.ui.type_text("box");
  t.frame();
  t.ui.input({.kind = InputEvent::Kind::focus_lost});
  t.frame();
  EXPECT_FALSE(t.app->terminals.rename.has_value()) << "the rename outlived the window's keyboard";
  EXPECT_EQ(t.app->terminals.tabs[0].title, "box");
  t.frame();
  type_line(t, "echo after-$((2+2))");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nafter-4\n") != std::string::npos; }))
      << screen_of(pane);
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// A double click selects a word, Ctrl+C copies it and sends nothing; with
// nothing selected Ctrl+C interrupts the program; a paste reaches the shell.
TEST(Terminals, SelectionCopiesAndCtrlCInterrupts) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
  t.frame();
  TerminalPane& pane = *t.app->terminals.tabs.at(0).panes[0];
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; }));
  type_line(t, "echo word-$((6*7))");
  int row = -1;
  ASSERT_TRUE(t.frames_until([&] {
    ShellSession& sh = pane.session.session();
    std::lock_guard lock(sh.terminal_mutex);
    for (int r = 0; r < sh.terminal.rows(); ++r)
      if (sh.terminal.row_text(r) == "word-42") row = r;
    return row >= 0;
  }));
  // Where the page puts the grid: right of the side panel, under the tab bar.
  const CellSize cell = terminal_cell_size(t.app->terminals.font_size, 1);
  const float x = side_width + 10 + 2.5f * cell.w, y = 42 + 6 + (row + 0.5f) * cell.h;
  t.ui.click(*t.app, x, y);
  t.ui.click(*t.app, x, y);
  EXPECT_EQ(pane.selected_text, "word-42");
  const auto sent_before = pane.session.session().output_generation.load();
  press(t.ui, 'c', true);
  t.frame();
  EXPECT_EQ(t.ui.clipboard, "word-42");
  EXPECT_FALSE(pane.selection.has_value());

  type_line(t, "echo started-$((0+1)); sleep 100");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nstarted-1\n") != std::string::npos; }));
  press(t.ui, 'c', true);
  t.frame();
  // The interrupted shell prompts again.
  ASSERT_TRUE(t.frames_until([&] { return prompted_after(screen_of(pane), "^C\n"); })) << screen_of(pane);
  type_line(t, "echo after-$((1+1))");
  // Keys that come before the prompt meet the terminal as the shell leaves
  // it while a command runs, not as its line editor sets it: there Ctrl+V
  // quotes for the terminal itself, and no bracketed paste is asked for.
  ASSERT_TRUE(t.frames_until([&] { return prompted_after(screen_of(pane), "\nafter-2\n"); }))
      << screen_of(pane);
  EXPECT_GT(pane.session.session().output_generation.load(), sent_before);

  // Ctrl+Shift+V pastes this computer's clipboard; bash asked for
  // bracketed paste, so the pasted line waits for Enter.
  t.ui.clipboard = "echo pasted-$((2+3))";
  press(t.ui, 'v', true, true);
  t.frame();
  press(t.ui, SDLK_RETURN);
  t.frame();
  ASSERT_TRUE(t.frames_until([&] { return prompted_after(screen_of(pane), "\npasted-5\n"); }))
      << screen_of(pane);
  // Ctrl+V alone is bash's quoted insert: the Tab after it goes into the line.
  t.ui.type_text("echo 'a");
  press(t.ui, 'v', true);
  press(t.ui, SDLK_TAB);
  t.ui.type_text("b' | od -c");
  press(t.ui, SDLK_RETURN);
  t.frame();
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("a  \\t   b  \\n") != std::string::npos; }))
      << screen_of(pane);
  EXPECT_EQ(s.stop(), 0);
}

// The times of the prompts a shell stamped into a file, in ns since the epoch.
std::vector<long long> prompt_stamps(const std::filesystem::path& file) {
  std::vector<long long> out;
  std::istringstream in(read_text_file(file).value_or(""));
  for (long long v = 0; in >> v;) out.push_back(v);
  return out;
}

// A program floods a screen whose model takes the output slower than the
// machine sends it (a thousand rows a thousand wide, into which every line
// inserts eight blank rows at the top):
// what is typed goes out ahead of the output already received, so Ctrl+C
// stops the program at once rather than once that output is all drawn.
TEST(Terminals, CtrlCReachesAProgramAheadOfTheOutputItFlooded) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  quorvel::testing::TempDir dir;
  const auto stamps = dir.path() / "prompts";
  ShellHandle shell = new_shell_session(
      t.app->state.executor, [&] { return t.app->state.endpoint; }, s.machine->id(), std::nullopt, t.ui.repainter());
  (void)shell.request_size(1000, 1000);
  ASSERT_TRUE(t.frames_until([&] { return shell.status().state == ShellState::running; })) << shell.status().text;
  shell.send("PROMPT_COMMAND='date +%s%N >> " + stamps.string() + "'\r");
  ASSERT_TRUE(t.frames_until([&] { return prompt_stamps(stamps).size() == 1; }));
  shell.send("yes $'\\e[H\\e[8L'\r");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto sent = std::chrono::system_clock::now();
  shell.send("\x03");
  ASSERT_TRUE(t.frames_until([&] { return prompt_stamps(stamps).size() == 2; }, std::chrono::seconds(60)));
  const auto reached = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(prompt_stamps(stamps)[1])));
  EXPECT_LT(reached - sent, std::chrono::milliseconds(1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(reached - sent).count() << " ms";
  shell.close();
  EXPECT_EQ(s.stop(), 0);
}

// Splitting gives a second shell beside the first; typing goes to the
// focused one; closing a tab with two running shells asks first.
TEST(Terminals, SplitPanesEachHaveTheirShellAndClosingSeveralAsks) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
  t.frame();
  auto& tab = t.app->terminals.tabs.at(0);
  TerminalPane& left = *tab.panes[0];
  ASSERT_TRUE(t.frames_until([&] { return left.session.status().state == ShellState::running; }));
  const auto whole = left.session.session().wanted_size();
  press(t.ui, 'd', true, true);
  t.frame();
  ASSERT_EQ(tab.panes.size(), 2u);
  TerminalPane& right = *tab.panes[1];
  EXPECT_EQ(tab.focused, right.id);
  ASSERT_TRUE(t.frames_until([&] {
    return right.session.status().state == ShellState::running && right.session.session().output_generation > 0 &&
           left.session.session().wanted_size().first < whole.first;
  }));
  EXPECT_LT(left.session.session().wanted_size().first, whole.first / 2 + 1) << "the left pane has half the width";
  // Each pane has a header with its buttons; none is zoomed.
  record_drawn_items(true);
  t.frame();
  std::size_t close_buttons = 0;
  for (const auto& item : drawn_items()) close_buttons += item.label == "Close and stop the shell";
  EXPECT_GE(close_buttons, 1u);
  EXPECT_FALSE(t.ui.shows("(other panes hidden)"));
  record_drawn_items(false);
  type_line(t, "echo right-$((1+1))");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(right).find("right-2") != std::string::npos; }));
  EXPECT_EQ(screen_of(left).find("right-2"), std::string::npos);
  // Alt+Left moves the typing to the left pane.
  t.ui.input({.kind = InputEvent::Kind::key, .key = SDLK_LEFT, .pressed = true, .alt = true});
  t.frame();
  EXPECT_EQ(tab.focused, left.id);
  type_line(t, "echo left-$((2+1))");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(left).find("left-3") != std::string::npos; }));

  // Broadcast: what is typed reaches both shells.
  record_drawn_items(true);
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Broadcast: type into all panes of this tab"));
  ASSERT_TRUE(tab.broadcast);
  type_line(t, "echo both-$((3+3))");
  ASSERT_TRUE(t.frames_until([&] {
    return screen_of(left).find("\nboth-6\n") != std::string::npos &&
           screen_of(right).find("\nboth-6\n") != std::string::npos;
  })) << screen_of(left)
      << screen_of(right);
  EXPECT_TRUE(t.ui.shows("Everything you type goes to 2 shells: nas"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Stop broadcasting"));
  EXPECT_FALSE(tab.broadcast);

  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Close this tab"));
  EXPECT_TRUE(t.app->terminals.pending_close.has_value());
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Close 2 terminals?"); }, std::chrono::seconds(2)));
  EXPECT_TRUE(t.ui.shows("Their shells on nas and everything running in them will stop."));
  for (const auto& [label, fill] : {std::pair<std::string, Rgba>{"Close them", danger_colours.fill},
                                    {"Keep them", colour::hover}}) {
    const auto item = testing::clickable_item(label);
    ASSERT_TRUE(item) << label;
    EXPECT_TRUE(testing::painted_within(*item, fill)) << label;
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep them"));
  t.frame();
  EXPECT_EQ(t.app->terminals.tabs.size(), 1u);
  // Ctrl+Shift+W closes the focused pane alone, the last one its tab.
  press(t.ui, 'w', true, true);
  t.frame();
  ASSERT_EQ(t.app->terminals.tabs.size(), 1u);
  EXPECT_EQ(t.app->terminals.tabs[0].panes.size(), 1u);
  press(t.ui, 'w', true, true);
  t.frame();
  EXPECT_TRUE(t.app->terminals.tabs.empty());
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

// The machine goes silent for 10 seconds (its agent stopped, as a cut
// network leaves it): the pane says the connection is lost while it lasts,
// and afterwards the same shell goes on, with what it printed meanwhile.
TEST(Terminals, ATenSecondCutShowsReconnectingAndTheSameShellGoesOn) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  TerminalPane* const opened = shell_on_nas(s);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;
  type_line(t, "kept=41; (sleep 2; echo during-$((kept+1))) & echo ready-$kept");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nready-41") != std::string::npos; }))
      << screen_of(pane);

  const auto cut = std::chrono::steady_clock::now();
  s.machine->program->signal(SIGSTOP);
  struct Resume {
    const quorvel::testing::Program& program;
    ~Resume() { program.signal(SIGCONT); }
  } resume{*s.machine->program};
  ASSERT_TRUE(
      t.frames_until([&] { return pane.session.status().state == ShellState::reconnecting; }, std::chrono::seconds(9)))
      << "the pane did not notice the cut";
  record_drawn_items(true);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Connection to nas lost"));
  record_drawn_items(false);
  ASSERT_TRUE(t.frames_until([&] { return std::chrono::steady_clock::now() - cut >= std::chrono::seconds(10); }));
  EXPECT_NE(pane.session.status().state, ShellState::lost);
  s.machine->program->signal(SIGCONT);

  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; }))
      << static_cast<int>(pane.session.status().state) << " " << pane.session.status().text;
  // Printed after the prompt, while the machine was silent.
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("during-42") != std::string::npos; }))
      << screen_of(pane);
  type_line(t, "echo after-$kept");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nafter-41") != std::string::npos; }))
      << screen_of(pane);
  const std::string text = screen_of(pane);
  EXPECT_EQ(text.find("during-42"), text.rfind("during-42")) << "output came twice:\n" << text;
  EXPECT_EQ(text.find("bytes of output lost"), std::string::npos) << text;
  EXPECT_EQ(s.stop(), 0);
}

// The network is cut under a running shell (the world, the app and the
// machine in a namespace of the test's, where nftables drops every packet):
// a line typed at once, while the pane still shows the shell running, goes
// out on the connection that is being lost. Once the network is back it has
// reached the shell at most once (a relay that held it may deliver it), and
// where the machine never acknowledged it the pane says that it may not
// have arrived, both after a short cut and after one longer than the
// connection's idle time, which ends it at both ends; a line typed while
// the pane says that it is reconnecting and that what is typed now is not
// sent, does not arrive.
TEST(Terminals, ALineTypedAsTheNetworkIsCutRunsAtMostOnceAndIsToldWhereItMayBeLost) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  p2p::testing::Netns ns("cut");
  p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  TerminalPane* const opened = shell_on_nas(s);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;
  type_line(t, "kept=41; echo ready-$kept");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nready-41") != std::string::npos; }))
      << screen_of(pane);

  const NetworkCut network(ns);
  for (const int seconds : {12, 40}) {
    SCOPED_TRACE(fmt::format("a cut of {} s", seconds));
    network.cut();
    const auto cut = std::chrono::steady_clock::now();
    ASSERT_EQ(pane.session.status().state, ShellState::running);
    type_line(t, fmt::format("echo typed-$((kept+{}))", seconds));
    ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::reconnecting; },
                               std::chrono::seconds(9)))
        << "the pane did not notice the cut";
    record_drawn_items(true);
    t.frame();
    EXPECT_TRUE(t.ui.shows("Reconnecting. What you type now is not sent."));
    record_drawn_items(false);
    type_line(t, fmt::format("echo away-$((kept+{}))", seconds));
    ASSERT_TRUE(t.frames_until([&] { return std::chrono::steady_clock::now() - cut >= std::chrono::seconds(seconds); },
                               std::chrono::seconds(seconds + 5)));
    network.mend();

    ASSERT_TRUE(
        t.frames_until([&] { return pane.session.status().state == ShellState::running; }, std::chrono::seconds(60)))
        << static_cast<int>(pane.session.status().state) << " " << pane.session.status().text;
    const std::string typed = fmt::format("\ntyped-{}", 41 + seconds);
    const std::string told = "bytes typed as the connection was lost";
    ASSERT_TRUE(t.frames_until(
        [&] {
          const std::string now = screen_of(pane);
          return now.find(typed) != std::string::npos || now.find(told) != std::string::npos;
        },
        std::chrono::seconds(20)))
        << screen_of(pane);
    const std::string after = fmt::format("\nafter-{}", seconds);
    type_line(t, fmt::format("echo after-{}", seconds));
    ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find(after) != std::string::npos; })) << screen_of(pane);
    const std::string text = screen_of(pane);
    EXPECT_EQ(text.find(typed), text.rfind(typed)) << "the line ran twice:\n" << text;
    EXPECT_EQ(text.find(fmt::format("away-{}", 41 + seconds)), std::string::npos) << text;
  }
  EXPECT_EQ(s.stop(), 0);
}

// The machine goes silent (its agent stopped) and the pane says that what
// is typed now is not sent while it reconnects: input that reaches the
// session then (the pane's menu pastes whatever the state) goes nowhere
// while the attempt to take the shell up again waits for the machine, as
// during the waits between attempts.
TEST(Terminals, WhatIsSentWhileTheShellIsTakenUpAgainGoesNowhere) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  TerminalPane* const opened = shell_on_nas(s);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;
  type_line(t, "kept=41; echo ready-$kept");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nready-41") != std::string::npos; }))
      << screen_of(pane);

  s.machine->program->signal(SIGSTOP);
  struct Resume {
    const quorvel::testing::Program& program;
    ~Resume() { program.signal(SIGCONT); }
  } resume{*s.machine->program};
  ASSERT_TRUE(
      t.frames_until([&] { return pane.session.status().state == ShellState::reconnecting; }, std::chrono::seconds(9)))
      << "the pane did not notice the silence";
  // The first attempt comes half a second after the loss and then waits
  // for the stopped machine (10 s at most): lines typed from 1.5 s to 3 s
  // after the loss are typed during it.
  const auto lost = std::chrono::steady_clock::now();
  for (const int at_ms : {1500, 2000, 2500, 3000}) {
    ASSERT_TRUE(t.frames_until(
        [&] { return std::chrono::steady_clock::now() - lost >= std::chrono::milliseconds(at_ms); }));
    ASSERT_EQ(pane.session.status().state, ShellState::reconnecting);
    pane.session.send(fmt::format("echo away-$((kept+{}))\r", at_ms));
  }
  s.machine->program->signal(SIGCONT);
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; },
                             std::chrono::seconds(60)))
      << static_cast<int>(pane.session.status().state) << " " << pane.session.status().text;
  type_line(t, "echo after-$kept");
  ASSERT_TRUE(t.frames_until([&] { return screen_of(pane).find("\nafter-41") != std::string::npos; }))
      << screen_of(pane);
  EXPECT_EQ(screen_of(pane).find("away-"), std::string::npos) << screen_of(pane);
  EXPECT_EQ(s.stop(), 0);
}

// The machine goes silent (its agent stopped) while a paste of more than the
// connection and the session's queue hold is being sent, so that some of it
// waits in the pane: while the pane reconnects it draws no faster than its
// card's spinner moves, as it does without such input.
TEST(Terminals, APaneThatReconnectsWithInputWaitingDrawsNoFasterThanItsSpinner) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  quorvel::testing::TempDir dir;
  const auto file = dir.path() / "pasted";
  TerminalPane* const opened = raw_cat_on_nas(s, file);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;

  s.machine->program->signal(SIGSTOP);
  struct Resume {
    const quorvel::testing::Program& program;
    ~Resume() { program.signal(SIGCONT); }
  } resume{*s.machine->program};
  // 9 MB in pieces, where a stream holds 4 MiB unacknowledged and the
  // queue 1024 pieces.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::string piece;
    fill_with_letters(piece, 3000, random);
    pane.session.send(piece);
  }
  ASSERT_TRUE(
      t.frames_until([&] { return pane.session.status().state == ShellState::reconnecting; }, std::chrono::seconds(9)))
      << "the pane did not notice the silence";
  const auto reconnecting = std::chrono::steady_clock::now();
  int frames = 0;
  std::int64_t soonest = INT64_MAX;
  while (std::chrono::steady_clock::now() - reconnecting < std::chrono::seconds(2)) {
    ASSERT_EQ(pane.session.status().state, ShellState::reconnecting);
    t.ui.repaint->soonest_ms = INT64_MAX;
    t.frame();
    soonest = std::min<std::int64_t>(soonest, t.ui.repaint->soonest_ms);
    ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(soonest, 33) << "over " << frames << " frames";
  s.machine->program->signal(SIGCONT);
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; },
                             std::chrono::seconds(60)))
      << static_cast<int>(pane.session.status().state) << " " << pane.session.status().text;
  EXPECT_EQ(s.stop(), 0);
}

// Input of many pieces, more than a connection holds unacknowledged and
// more than the session's queue holds beyond that, is being written when
// the network is cut (the world, the app and the machine in a namespace of
// the test's, where nftables drops every packet) for longer than the
// connection's idle time, so that nothing that went out on it arrives.
// Every piece then either reaches the shell once the shell is back, once and
// in order, or is counted in the pane as possibly lost: the piece whose
// writing the cut broke off is counted, and those that waited in the pane
// for room in the queue are sent.
TEST(Terminals, InputBrokenOffByACutEitherArrivesOrIsCounted) {
  if (!p2p::testing::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  p2p::testing::Netns ns("paste");
  p2p::testing::InNamespace inside(ns);
  ASSERT_TRUE(inside.entered());
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  quorvel::testing::TempDir dir;
  const auto file = dir.path() / "pasted";
  TerminalPane* const opened = raw_cat_on_nas(s, file);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;

  const NetworkCut network(ns);
  network.cut();
  const auto cut = std::chrono::steady_clock::now();
  // Pieces of letters that packing shrinks by a quarter at most, 9 MB in
  // all, where a stream holds 4 MiB unacknowledged and the queue 1024 pieces.
  constexpr int pieces = 3000;
  constexpr std::size_t piece_bytes = 3000;
  std::mt19937 random(7);
  for (int i = 0; i < pieces; ++i) {
    std::string piece = fmt::format("<{:04}>", i);
    fill_with_letters(piece, piece_bytes, random);
    pane.session.send(piece);
  }
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::reconnecting; },
                             std::chrono::seconds(9)))
      << "the pane did not notice the cut";
  ASSERT_TRUE(t.frames_until([&] { return std::chrono::steady_clock::now() - cut >= std::chrono::seconds(40); },
                             std::chrono::seconds(45)));
  network.mend();
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; },
                             std::chrono::seconds(60)))
      << static_cast<int>(pane.session.status().state) << " " << pane.session.status().text;

  // What the pane counts, and what reached the shell once it stops coming.
  std::uint64_t counted = 0;
  ASSERT_TRUE(t.frames_until(
      [&] {
        const std::string text = screen_of(pane);
        const auto at = text.find("[quorvel] ");
        if (at == std::string::npos || text.find("bytes typed as the connection was lost", at) == std::string::npos)
          return false;
        counted = std::stoull(text.substr(at + 10));
        return true;
      },
      std::chrono::seconds(20)))
      << screen_of(pane);
  const auto arrived = [&] {
    std::error_code ignored;
    return static_cast<std::uint64_t>(std::filesystem::file_size(file, ignored));
  };
  (void)t.frames_until([&] { return arrived() + counted >= pieces * piece_bytes; }, std::chrono::seconds(30));
  // A piece that came twice would come within this.
  (void)t.frames_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(arrived() + counted, pieces * piece_bytes) << arrived() << " arrived, " << counted << " counted";
  // What arrived is the paste's last pieces, each whole and once.
  const std::string got = read_text_file(file).value_or("");
  ASSERT_EQ(got.size() % piece_bytes, 0u);
  const int first = pieces - static_cast<int>(got.size() / piece_bytes);
  int misplaced = 0;
  std::string first_misplaced;
  for (std::size_t at = 0; at < got.size(); at += piece_bytes)
    if (got.substr(at, 6) != fmt::format("<{:04}>", first + static_cast<int>(at / piece_bytes)) && !misplaced++)
      first_misplaced = got.substr(at, 6) + " at " + std::to_string(at);
  EXPECT_EQ(misplaced, 0) << "the first: " << first_misplaced;
  EXPECT_EQ(s.stop(), 0);
}

// A lost connection is taken up again; a machine that started anew no
// longer has the shell, and the pane says so.
TEST(Terminals, APaneReconnectsAndTellsWhenTheMachineNoLongerHasItsShell) {
  testing::ServedApp s;
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  TerminalPane* const opened = shell_on_nas(s);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;

  ASSERT_EQ(s.runtime.block_on(s.machine->stop()), 0);
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::reconnecting; }));
  record_drawn_items(true);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Connection to nas lost"));
  EXPECT_TRUE(t.ui.shows("Reconnecting"));
  // Typing now goes nowhere, and nothing waits to be sent later.
  type_line(t, "echo typed-while-away");
  s.machine->start_again();
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::lost; }, std::chrono::seconds(60)))
      << static_cast<int>(pane.session.status().state);
  EXPECT_EQ(pane.session.status().text, "The machine no longer has this shell (unknown or expired session).");
  t.frame();
  EXPECT_TRUE(t.ui.shows("The shell on nas is gone"));
  EXPECT_TRUE(t.ui.shows("Start a new shell"));
  // A new shell in the pane, on the machine that runs again.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Start a new shell"));
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::running; }));
  EXPECT_EQ(screen_of(pane).find("typed-while-away"), std::string::npos) << screen_of(pane);
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop

namespace quorvel::desktop {
namespace {

// A member's open shell lives on while the network changes its relays (the
// app's endpoint is made anew) and turns on signed rules; once the admin's
// rules no longer let the member in, the pane says that access ended and
// stops trying.
TEST(Terminals, AnOpenShellOutlivesNetworkChangesAndSaysWhenAccessEnded) {
  testing::ServedApp s;
  s.world.add_person("alice@example.com", proto::Role::Admin);
  auto alice = s.runtime.block_on(s.world.join_app("alice@example.com", "laptop"));
  if (auto problem = s.start()) FAIL() << *problem;
  auto& t = *s.app;
  TerminalPane* const opened = shell_on_nas(s);
  ASSERT_NE(opened, nullptr);
  TerminalPane& pane = *opened;
  auto shown = [&] {
    const auto& st = pane.session.status();
    return fmt::format("{}\nstate {} attempt {} {}", screen_of(pane), static_cast<int>(st.state), st.attempt, st.text);
  };
  // The same shell answers: it still knows `kept`. What is typed while
  // the pane reconnects goes nowhere, so the line is typed again, as a
  // person would, each time the pane runs again after a cut.
  auto answers = [&](const std::string& word) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pane.session.status().state == ShellState::lost) return false;
      if (pane.session.status().state != ShellState::running) {
        t.frame();
        continue;
      }
      type_line(t, "echo " + word + "-$((kept+1))");
      if (t.frames_until([&] { return screen_of(pane).find("\n" + word + "-42") != std::string::npos; },
                         std::chrono::seconds(5)))
        return true;
    }
    return false;
  };
  type_line(t, "kept=41");
  ASSERT_TRUE(answers("first")) << shown();

  // Its address only: the endpoint's timers live on the app's run time.
  const p2p::Endpoint* const old_endpoint = t.app->state.endpoint.get();
  auto set = s.runtime.block_on(mesh::get_or_set_relays(
      alice.client, proto::control_request::SetRelays{{s.world.relay_url() + "/#" + s.world.relay_key()}, true, true}));
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.endpoint.get() != old_endpoint; }, std::chrono::seconds(30)))
      << "the app kept its endpoint";
  EXPECT_TRUE(answers("relays")) << shown();
  EXPECT_EQ(screen_of(pane).find("--- new shell ---"), std::string::npos) << shown();

  s.runtime.block_on(s.world.sign(alice));
  EXPECT_TRUE(answers("signed")) << shown();

  // Every access rule goes: the member's device keeps no right on the machine.
  auto removed = s.runtime.block_on(quorvel::testing::propose_next_rules(
      s.world, alice, [](mesh::rules::Document& d) { d.access.clear(); }));
  ASSERT_TRUE(removed) << removed.error().text();
  ASSERT_TRUE(t.frames_until([&] { return pane.session.status().state == ShellState::lost; },
                             std::chrono::seconds(60)))
      << static_cast<int>(pane.session.status().state) << " " << pane.session.status().text;
  EXPECT_TRUE(pane.session.status().access_ended) << pane.session.status().text;
  record_drawn_items(true);
  t.frame();
  EXPECT_TRUE(t.ui.shows("Your access to nas ended"));
  EXPECT_TRUE(t.ui.shows(std::string(shell_access_ended_text)));
  EXPECT_FALSE(t.ui.shows("The shell ended with code 1"));
  // What is left to do is closing the pane: a new shell would be refused,
  // neither the button nor Enter offers one.
  EXPECT_FALSE(t.ui.shows("Start a new shell"));
  EXPECT_TRUE(t.ui.shows("Close"));
  ShellSession* const ended = &pane.session.session();
  press(t.ui, SDLK_RETURN);
  t.frame();
  t.frame();
  EXPECT_EQ(&pane.session.session(), ended) << "Enter started a new shell";

  // A new terminal on the machine, which no rule lets this device into:
  // the pane names the missing right rather than the machine's refusal.
  t.app->state.events.push_back(app_event::OpenTerminal{"nas", s.machine->id(), std::nullopt});
  t.frame();
  ASSERT_EQ(t.app->terminals.tabs.size(), 2u);
  TerminalPane& refused = *t.app->terminals.tabs[1].panes[0];
  ASSERT_TRUE(t.frames_until([&] { return refused.session.status().state == ShellState::failed; },
                             std::chrono::seconds(60)));
  EXPECT_EQ(refused.session.status().text, shell_not_allowed_text);
  t.frame();
  EXPECT_TRUE(t.ui.shows("You may not open shells on nas"));
  EXPECT_TRUE(t.ui.shows(std::string(shell_not_allowed_text)));
  EXPECT_FALSE(t.ui.shows("Try again"));
  EXPECT_TRUE(t.ui.shows("Close"));
  record_drawn_items(false);
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
