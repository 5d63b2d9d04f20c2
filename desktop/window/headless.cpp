/*
 * Drives an app frame by frame without a window, for tests that make up the input and look at what
 * was drawn. The input methods set the toolkit's state and mostly also queue an event; the next
 * full frame shows both to the app, then empties the queue. The list that shows and click_on
 * search is recorded while drawing, so a frame must have run before them. Toolkit time moves by a
 * fixed step, whatever the frames really took.
 */
#include "desktop/window/headless.hpp"

#include <imgui.h>

#include "desktop/ui/draw.hpp"
#include "desktop/ui/wide_glyphs.hpp"

#include <cstring>

namespace quorvel::desktop {

namespace {

// The key numbers the window layer uses (SDL's scancodes), so that the
// toolkit's named keys mean the same here.
void set_key_map(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = 43;
  io.KeyMap[ImGuiKey_LeftArrow] = 80;
  io.KeyMap[ImGuiKey_RightArrow] = 79;
  io.KeyMap[ImGuiKey_UpArrow] = 82;
  io.KeyMap[ImGuiKey_DownArrow] = 81;
  io.KeyMap[ImGuiKey_Backspace] = 42;
  io.KeyMap[ImGuiKey_Delete] = 76;
  io.KeyMap[ImGuiKey_Enter] = 40;
  io.KeyMap[ImGuiKey_Escape] = 41;
  io.KeyMap[ImGuiKey_Space] = 44;
  io.KeyMap[ImGuiKey_Home] = 74;
  io.KeyMap[ImGuiKey_End] = 77;
  io.KeyMap[ImGuiKey_A] = 4;
  io.KeyMap[ImGuiKey_C] = 6;
  io.KeyMap[ImGuiKey_V] = 25;
  io.KeyMap[ImGuiKey_X] = 27;
  io.KeyMap[ImGuiKey_Y] = 28;
  io.KeyMap[ImGuiKey_Z] = 29;
}

}  // namespace

HeadlessUi::HeadlessUi(float width, float height) : width_(width), height_(height) {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = {width, height};
  io.DeltaTime = 1.0f / 60;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  set_key_map(io);
  record_drawn_items(true);
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(context_); }

double HeadlessUi::input_time() const { return ImGui::GetTime(); }

bool HeadlessUi::frame(WindowApp& app) {
  ImGui::SetCurrentContext(context_);
  // The window's clock: a 60th of a second a frame.
  const double now = ImGui::GetTime();
  // Faces are read on their own thread: the frame waits for them here, so
  // that what a test's frames show does not hang on the reader's pace.
  wait_for_faces_read();
  const bool glyphs = glyph_pace_.step(now).build;
  if (zoom_ != built_zoom_ || glyphs) {
    built_zoom_ = zoom_;
    app.rebuild_fonts(zoom_);
    glyph_pace_.built(now);
  }
  ImGuiIO& io = ImGui::GetIO();
  if (!io.Fonts->IsBuilt()) io.Fonts->Build();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  changed.clear();
  app.logic_frame(*this);
  // Leaving before NewFrame opens no toolkit frame that Render would have to end, and the events
  // stay queued. The commands are not emptied here: a close sent while drawing ends the next call,
  // and later ones until the list is cleared.
  if (close_request) return false;
  for (auto c : commands)
    if (c == WindowCommand::close) return false;
  ImGui::NewFrame();
  app.ui_frame(*this);
  ImGui::Render();
  events.clear();
  ++frames;
  return true;
}

std::unique_ptr<Texture> HeadlessUi::make_texture(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > max_side || height > max_side) return nullptr;
  return std::make_unique<MemoryTexture>(width, height);
}

MemoryTexture::MemoryTexture(std::uint32_t w, std::uint32_t h) : pixels(std::size_t{w} * h * 4, 0) {
  width = w;
  height = h;
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
}

void MemoryTexture::write(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                          std::size_t stride) {
  // Stride counts pixels of four bytes. In a texture 100 wide, row 1 of a write at (10, 2) starts
  // at byte ((2 + 1) * 100 + 10) * 4 = 1240. The rectangle must lie inside the texture.
  for (std::uint32_t row = 0; row < h; ++row)
    std::memcpy(&pixels[((std::size_t{y} + row) * width + x) * 4], rgba + std::size_t{row} * stride * 4,
                std::size_t{w} * 4);
}

void HeadlessUi::move_mouse(float x, float y) {
  ImGui::GetIO().MousePos = {x, y};
  events.push_back({.kind = InputEvent::Kind::pointer, .x = x, .y = y});
}
void HeadlessUi::mouse_button(bool down) {
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDown[0] = down;
  events.push_back({.kind = InputEvent::Kind::button, .pressed = down, .x = io.MousePos.x, .y = io.MousePos.y});
}
void HeadlessUi::type_text(const std::string& text) {
  ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
  events.push_back({.kind = InputEvent::Kind::text, .text = text});
}
void HeadlessUi::key(int imgui_key, bool down) {
  ImGuiIO& io = ImGui::GetIO();
  // For Enter this sets KeysDown[40]; the key must be one that set_key_map fills in. No event is
  // queued, so a page reading events needs input() as well.
  io.KeysDown[io.KeyMap[imgui_key]] = down;
}

// Each state gets a frame of its own, since the toolkit finds a press or release by comparing with
// the frame before.
void HeadlessUi::click(WindowApp& app, float x, float y) {
  move_mouse(x, y);
  frame(app);
  mouse_button(true);
  frame(app);
  mouse_button(false);
  frame(app);
}

void HeadlessUi::wheel(WindowApp& app, float x, float y, float lines) {
  move_mouse(x, y);
  frame(app);
  // The toolkit zeroes this at the end of a frame, so the turn counts once.
  ImGui::GetIO().MouseWheel = lines;
  events.push_back({.kind = InputEvent::Kind::wheel, .y = lines});
  frame(app);
}

bool HeadlessUi::shows(const std::string& text) const {
  for (const auto& item : drawn_items())
    if (item.label.find(text) != std::string::npos) return true;
  return false;
}

bool HeadlessUi::click_on(WindowApp& app, const std::string& text) {
  // A label that is the text exactly wins over one that holds it; among
  // equals the one drawn last (a dialog over the page) wins.
  const DrawnItem* found = nullptr;
  for (const auto& item : drawn_items()) {
    if (!item.clickable || item.label.find(text) == std::string::npos) continue;
    // Looking for Save among Save as, Save and Save all: the first is taken, the exact one
    // replaces it, and the last is passed over.
    if (!found || item.label == text || found->label != text) found = &item;
  }
  if (!found) return false;
  // A copy, as the frames run by click may replace the recorded items.
  const DrawnItem target = *found;
  click(app, (target.min.x + target.max.x) / 2, (target.min.y + target.max.y) / 2);
  return true;
}

}  // namespace quorvel::desktop
