// One terminal pane of 240 x 70 cells full of coloured text, drawn by the
// window on a virtual display with Mesa's software OpenGL (llvmpipe),
// continuously for 300 frames, the screen changing every frame:
//
//   frame_mean_ms, frame_p95_ms   ms from one frame to the next (goal < 8)
//   pane_ms                       the pane's own share: reading the model
//                                 and building the drawing commands
//
//   bench_terminal_pane_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bench/smoke.hpp"
#include "desktop/terminal/terminal_pane.hpp"
#include "desktop/tests/display.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/style.hpp"
#include "desktop/window/window.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;
using Clock = std::chrono::steady_clock;

constexpr int cols = 240, rows = 70;
// Counts gaps between frames, so 300 of them take 301 calls of logic_frame.
const int timed_frames = quorvel::bench::smoke_or(300, 20);

// A screen of coloured words in 256 colours, bold and plain, changing with `n`.
std::string coloured_screen(int n) {
  // Starts from the cursor's home position, so each screen overwrites the one before it in place.
  std::string out = "\x1b[H";
  for (int r = 0; r < rows; ++r) {
    // Each word is padded to 8 columns, so 240 / 8 = 30 words fill a row exactly. For r = 2, c =
    // 16, n = 1 the sum 19 leaves 1 when divided by 3, which gives a plain word, w33, in colour 14
    // + 16 + 1 = 31.
    for (int c = 0; c < cols; c += 8)
      out += fmt::format("\x1b[{};38;5;{}m{:<8}", (r + c + n) % 3 == 0 ? 1 : 0, (r * 7 + c + n) % 256,
                         fmt::format("w{}", (r * c + n) % 100000));
    // A line break after the last row would scroll the screen up by a line.
    if (r + 1 < rows) out += "\r\n";
  }
  return out + "\x1b[0m";
}

// Holds a pane whose session is filled in by hand: logic_frame feeds it the next screen and notes
// the time, ui_frame draws it and adds up the drawing time. Both results go through references
// into full_pane's variables, which are read after run_window has returned.
class PaneApp final : public WindowApp {
 public:
  PaneApp(std::vector<double>& frames, double& pane_ms) : frames_(frames), pane_ms_(pane_ms) {
    pane_.id = 1;
    pane_.name = "bench";
    auto session = std::make_shared<ShellSession>();
    session->set_status({ShellState::running});
    session->set_wanted_size(cols, rows);
    session->terminal = TerminalScreen(cols, rows, shell_scrollback_lines);
    pane_.session = ShellHandle(std::move(session), Channel<proto::ShellInput>(16), std::nullopt);
    // The app's own fonts, as the app builds them before its first frame.
    rebuild_fonts(1.0f);
  }
  void logic_frame(UiContext& ui) override {
    const auto now = Clock::now();
    // A gap runs from one call to the next, so the first call has none to record.
    if (last_) frames_.push_back(std::chrono::duration<double, std::milli>(now - *last_).count());
    last_ = now;
    // Frames that still run after this request add their gaps too, which is why full_pane divides
    // by frames.size() and not by timed_frames.
    if (frames_.size() >= static_cast<std::size_t>(timed_frames)) ui.send(WindowCommand::close);
    ShellSession& s = pane_.session.session();
    {
      std::lock_guard lock(s.terminal_mutex);
      s.terminal.feed(coloured_screen(++n_));
    }
    // Raised after the feed, so that whoever sees the new count finds the new screen behind the
    // mutex.
    s.output_generation.fetch_add(1);
    ui.request_repaint();
  }
  void ui_frame(UiContext& ui) override {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("##pane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    const CellSize cell = terminal_cell_size(13.5f, ui.pixels_per_point());
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 max{min.x + 22 + cols * cell.w, min.y + 10 + rows * cell.h};
    std::vector<PaneAction> actions;
    const auto start = Clock::now();
    terminal_pane(pane_, ui, {.min = min, .max = max, .cell = cell, .focused = true, .receiving = true}, actions);
    // Counted only once a gap has been recorded, so that the sum leaves out the first drawing, as
    // the list of gaps does.
    if (!frames_.empty()) pane_ms_ += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ImGui::End();
  }
  void on_exit() override {}
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void rebuild_fonts(float zoom) override {
    build_ui_fonts(fonts_, zoom);
    apply_app_style(ImGui::GetStyle(), zoom);
  }

 private:
  std::vector<double>& frames_;
  double& pane_ms_;
  FontFiles fonts_ = find_ui_fonts();
  TerminalPane pane_;
  int n_ = 0;
  std::optional<Clock::time_point> last_;
};

void full_pane(benchmark::State& state) {
  static desktop::testing::Display display(2100, 1200);
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  std::vector<double> frames;
  double pane_ms = 0;
  for (auto _ : state) {
    WindowOptions options;
    options.width = 2080;
    options.height = 1150;
    auto ran = run_window(options, [&](CreationContext&) -> Result<std::unique_ptr<WindowApp>> {
      return std::unique_ptr<WindowApp>(std::make_unique<PaneApp>(frames, pane_ms));
    });
    if (!ran) state.SkipWithError(ran.error().text().c_str());
  }
  // With no gap recorded, the divisions and the index below would have nothing to work on.
  if (frames.empty()) return;
  std::vector<double> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double f : frames) sum += f;
  state.counters["frame_mean_ms"] = sum / frames.size();
  // With 300 gaps this is sorted[285], which leaves 14 at or above it; with 20 it is sorted[19],
  // the longest.
  state.counters["frame_p95_ms"] = sorted[sorted.size() * 95 / 100];
  state.counters["pane_ms"] = pane_ms / frames.size();
}
// One iteration is enough, since a single run of the window already gathers all the frames.
BENCHMARK(full_pane)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
