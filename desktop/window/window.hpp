#pragma once
// The window: SDL2 with an OpenGL context, Dear ImGui drawing into it.
//
// The loop sleeps in the system's event wait until something happens: input
// (then it draws for about 300 ms, so that the toolkit's small animations
// finish), a repaint request from any thread (an SDL user event, safe to
// post from anywhere), or the time of the earliest timed repaint. An idle
// window costs no processor time.
//
// Renderers, tried in this order: OpenGL 3.3 core ("opengl3"), then
// OpenGL 2.1 ("opengl2"), which draws the same.

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/ui/ui_context.hpp"
#include "desktop/window/window_app.hpp"

namespace quorvel::desktop {

enum class Renderer { opengl3, opengl2 };
std::string renderer_name(Renderer renderer);

struct WindowIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowOptions {
  std::string title = "Quorvel";
  std::string app_id = "quorvel";
  int width = 1280, height = 800;
  int min_width = 900, min_height = 560;
  // Made without being shown: the app shows it when asked.
  bool hidden = false;
  Renderer renderer = Renderer::opengl3;
  WindowIcon icon;
  // When the process started: the first frame's time after it is logged.
  std::optional<std::chrono::steady_clock::time_point> started;
};

struct CreationContext {
  UiContext& ui;
  Renderer renderer;
  // "Mesa (llvmpipe (LLVM 15.0.6, 256 bits), OpenGL 4.5 (Core Profile) Mesa 22.3.6)"
  std::string drawing;
};

using AppCreator = std::function<Result<std::unique_ptr<WindowApp>>(CreationContext&)>;

// Runs until the window closes. Errors: the window or its renderer could
// not be made, or the creator failed.
Result<void> run_window(const WindowOptions& options, const AppCreator& creator);

// Ends the window's loop at its next turn, from any thread: the app is not
// asked (no question, no hiding to the tray) and its exit runs as after any
// close. Asked before the window is made, the window closes once it is.
// For stop signals, which the window never sees itself.
void end_window_now();

}  // namespace quorvel::desktop
