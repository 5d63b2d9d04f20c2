#include "desktop/window/window.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "desktop/ui/wide_glyphs.hpp"
#include "desktop/window/placement.hpp"
#include "desktop/window/file_drag.hpp"
#include "desktop/window/frame_damage.hpp"
#include "desktop/window/gl_texture.hpp"

namespace quorvel::desktop {

namespace {

using Steady = std::chrono::steady_clock;
// After input the window draws this long, for the toolkit's animations,
// a frame at most this often: in between it waits for events, so that a
// key or a shell's output is taken at once instead of after a frame drawn
// for nothing, and the display's server is not kept busy with copies of an
// unchanged window.
constexpr auto active_after_input = std::chrono::milliseconds(300);
constexpr auto animation_frame = std::chrono::milliseconds(16);
// And at least this many frames, however long they take: what one frame
// asks for (a field taking the keyboard, a dialog finding its size) is
// done in the next ones, and a key pressed meanwhile would be lost. The
// first frames are drawn before any input is handed on, so that keys typed
// while the window opens reach the field that takes the keyboard.
constexpr int settle_frames = 3;
// The largest part of a frame put into the window straight from a picture,
// in pixels: a few rows of a terminal. With software OpenGL there is no
// limit: its frame reaches the window as pixels put from the back buffer
// anyway, after a texture upload and a raster of the same part, so a whole
// terminal of new text put from its picture costs a fraction of drawing it.
constexpr std::int64_t put_at_most = 1 << 17;
bool software_renderer(std::string_view renderer) {
  for (std::string_view word : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
    if (renderer.find(word) != std::string_view::npos) return true;
  return false;
}
// After typing to a remote shell the loop watches for its echo (about a
// millisecond away) this long without sleeping: a sleeping thread is woken
// some 50 us late on a virtual machine.
constexpr auto watch_for_answer = std::chrono::microseconds(2500);

// Set by end_window_now(); the running loop's repainter wakes it.
std::atomic<bool> end_asked{false};
std::mutex running_mutex;
std::shared_ptr<Repainter> running_repainter;

class SdlRepainter final : public Repainter {
 public:
  explicit SdlRepainter(Uint32 event) : event_(event) {}

  void request_repaint() override {
    if (!pending_.exchange(true)) push();
  }
  void request_repaint_after(std::chrono::milliseconds delay) override {
    const auto at = Steady::now() + delay;
    bool earlier = false;
    {
      std::lock_guard lock(mutex_);
      if (!alive_) return;
      if (!deadline_ || at < *deadline_) {
        deadline_ = at;
        earlier = true;
      }
    }
    if (earlier) push();
  }

  // The loop's view.
  void taken() { pending_ = false; }
  std::optional<Steady::time_point> deadline() {
    std::lock_guard lock(mutex_);
    return deadline_;
  }
  void deadline_reached(Steady::time_point now) {
    std::lock_guard lock(mutex_);
    if (deadline_ && *deadline_ <= now) deadline_.reset();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    alive_ = false;
  }

 private:
  void push() {
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    SDL_Event e{};
    e.type = event_;
    SDL_PushEvent(&e);
    if (waker_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(waker_, &one, sizeof one);
    }
  }

 public:
  // The loop waits on this too (see EventWait).
  void wake_through(int fd) {
    std::lock_guard lock(mutex_);
    waker_ = fd;
  }

 private:
  Uint32 event_;
  int waker_ = -1;
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  bool alive_ = true;
  std::optional<Steady::time_point> deadline_;
};

// Without NumLock a key of the number pad is the key printed under its
// number (Home on 7, an arrow on 8); SDL names it by the number all the same.
// Shift with NumLock gives the printed key too, as X has it. The 5, with
// nothing printed under it, is the X keyboard's Begin, for which SDL has no
// name: it goes as Clear, a key PC keyboards lack.
SDL_Keycode keypad_as_printed(SDL_Keycode key, Uint16 mod) {
  if ((mod & KMOD_NUM) && !(mod & KMOD_SHIFT)) return key;
  switch (key) {
    case SDLK_KP_7: return SDLK_HOME;
    case SDLK_KP_8: return SDLK_UP;
    case SDLK_KP_9: return SDLK_PAGEUP;
    case SDLK_KP_4: return SDLK_LEFT;
    case SDLK_KP_6: return SDLK_RIGHT;
    case SDLK_KP_1: return SDLK_END;
    case SDLK_KP_2: return SDLK_DOWN;
    case SDLK_KP_3: return SDLK_PAGEDOWN;
    case SDLK_KP_5: return SDLK_CLEAR;
    case SDLK_KP_0: return SDLK_INSERT;
    case SDLK_KP_PERIOD: return SDLK_DELETE;
    default: return key;
  }
}

class SdlUi final : public UiContext, public WindowPlacement {
 public:
  SdlUi(SDL_Window* window, std::shared_ptr<SdlRepainter> repaint) : window_(window), repaint_(std::move(repaint)) {}

  std::shared_ptr<Repainter> repainter() override { return repaint_; }
  std::uint64_t frame_number() const override { return frames; }
  double input_time() const override { return ImGui::GetTime(); }
  float zoom() const override { return zoom_; }
  void set_zoom(float zoom) override {
    if (zoom != zoom_) {
      zoom_ = zoom;
      repaint_->request_repaint();
    }
  }
  void copy_text(std::string text) override { SDL_SetClipboardText(text.c_str()); }
  void send(WindowCommand command) override {
    switch (command) {
      case WindowCommand::close:
        close_ordered = true;
        break;
      case WindowCommand::visible:
        SDL_ShowWindow(window_);
        SDL_RestoreWindow(window_);
        break;
      case WindowCommand::invisible:
        SDL_HideWindow(window_);
        break;
      case WindowCommand::focus:
        SDL_RaiseWindow(window_);
        break;
    }
  }
  bool close_requested() const override { return close_request; }
  void cancel_close() override { close_request = false; }
  ScreenSize screen_size() const override {
    const auto& io = ImGui::GetIO();
    return {io.DisplaySize.x, io.DisplaySize.y};
  }
  std::optional<ScreenSize> monitor_size() const override {
    SDL_Rect bounds{};
    if (!monitor_bounds(bounds)) return std::nullopt;
    return ScreenSize{static_cast<float>(bounds.w), static_cast<float>(bounds.h)};
  }
  std::optional<ScreenSize> outer_size() const override {
    int w = 0, h = 0, top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowSize(window_, &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    // The frame, where the window manager tells it.
    if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
    return ScreenSize{static_cast<float>(w + left + right), static_cast<float>(h + top + bottom)};
  }
  void move_window(float x, float y) override {
    SDL_Rect bounds{};
    if (!monitor_bounds(bounds)) bounds = {};
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0) top = left = 0;
    // SDL places the inside of the window; the frame goes around it.
    SDL_SetWindowPosition(window_, bounds.x + static_cast<int>(x) + left, bounds.y + static_cast<int>(y) + top);
  }
  std::unique_ptr<Texture> make_texture(std::uint32_t width, std::uint32_t height) override {
    return make_gl_texture(width, height);
  }
  std::uint32_t max_texture_side() const override { return gl_max_texture_side(); }
  std::unique_ptr<Texture> make_screen_texture(std::uint32_t width, std::uint32_t height) override {
    return make_gl_texture(width, height, true);
  }
  void expect_answer() override { answer_expected = true; }
  void changed_on_screen(float x0, float y0, float x1, float y1) override {
    const float ppp = pixels_per_point();
    const PixelRect r{static_cast<int>(std::floor(x0 * ppp)), static_cast<int>(std::floor(y0 * ppp)),
                      static_cast<int>(std::ceil(x1 * ppp)), static_cast<int>(std::ceil(y1 * ppp))};
    if (!r.empty()) changed = changed ? changed->with(r) : r;
  }
  const std::vector<InputEvent>& frame_events() const override { return events; }
  void set_keys_to_program(bool on) override { keys_to_program = on; }
  float pixels_per_point() const override {
    const auto& io = ImGui::GetIO();
    return io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f;
  }
  void set_full_screen(bool on) override { SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); }
  bool full_screen() const override { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; }
  std::string clipboard_text() override {
    char* text = SDL_GetClipboardText();
    std::string out = text ? text : "";
    SDL_free(text);
    return out;
  }

  // The monitor the window is on: the first one while the window is still
  // off every monitor (started hidden).
  bool monitor_bounds(SDL_Rect& bounds) const {
    int display = SDL_GetWindowDisplayIndex(window_);
    if (display < 0) display = 0;
    return SDL_GetDisplayBounds(display, &bounds) == 0 && bounds.w > 0 && bounds.h > 0;
  }

  // What an SDL event is to the pages, kept until the frame is drawn.
  void note(const SDL_Event& e) {
    InputEvent ev;
    auto mods = [&ev](Uint16 m) {
      ev.shift = (m & KMOD_SHIFT) != 0;
      ev.ctrl = (m & KMOD_CTRL) != 0;
      ev.alt = (m & KMOD_ALT) != 0;
      ev.command = (m & KMOD_GUI) != 0;
    };
    mods(static_cast<Uint16>(SDL_GetModState()));
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        ev.kind = InputEvent::Kind::key;
        ev.key = keypad_as_printed(e.key.keysym.sym, e.key.keysym.mod);
        ev.keypad = e.key.keysym.scancode >= SDL_SCANCODE_KP_DIVIDE && e.key.keysym.scancode <= SDL_SCANCODE_KP_PERIOD;
        ev.pressed = e.type == SDL_KEYDOWN;
        mods(e.key.keysym.mod);
        break;
      case SDL_TEXTINPUT:
        ev.kind = InputEvent::Kind::text;
        ev.text = e.text.text;
        break;
      case SDL_MOUSEMOTION:
        ev.kind = InputEvent::Kind::pointer;
        ev.x = static_cast<float>(e.motion.x);
        ev.y = static_cast<float>(e.motion.y);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        ev.kind = InputEvent::Kind::button;
        ev.pressed = e.type == SDL_MOUSEBUTTONDOWN;
        ev.x = static_cast<float>(e.button.x);
        ev.y = static_cast<float>(e.button.y);
        switch (e.button.button) {
          case SDL_BUTTON_LEFT:
            ev.button = 0;
            break;
          case SDL_BUTTON_RIGHT:
            ev.button = 1;
            break;
          case SDL_BUTTON_MIDDLE:
            ev.button = 2;
            break;
          case SDL_BUTTON_X1:
            ev.button = 3;
            break;
          case SDL_BUTTON_X2:
            ev.button = 4;
            break;
          default:
            return;
        }
        break;
      }
      case SDL_MOUSEWHEEL:
        ev.kind = InputEvent::Kind::wheel;
        ev.x = e.wheel.preciseX;
        ev.y = e.wheel.preciseY;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
          ev.x = -ev.x;
          ev.y = -ev.y;
        }
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event != SDL_WINDOWEVENT_FOCUS_LOST) return;
        ev.kind = InputEvent::Kind::focus_lost;
        break;
      case SDL_DROPFILE:
        // The path is ours to free.
        if (!e.drop.file) return;
        ev.kind = InputEvent::Kind::drop;
        ev.text = e.drop.file;
        SDL_free(e.drop.file);
        break;
      default:
        return;
    }
    events.push_back(std::move(ev));
  }

  std::uint64_t frames = 0;
  std::vector<InputEvent> events;
  // What screen textures changed of this frame, in framebuffer pixels.
  std::optional<PixelRect> changed;
  bool answer_expected = false;
  bool keys_to_program = false;
  bool close_request = false;
  bool close_ordered = false;

 private:
  SDL_Window* window_;
  std::shared_ptr<SdlRepainter> repaint_;
  float zoom_ = 1.0f;
};

bool is_input(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_WINDOWEVENT:
    case SDL_DROPFILE:
      return true;
    default:
      return false;
  }
}

// Ctrl with +, - and 0: the text zoom, in steps of a tenth; not while a
// terminal pane has the keys, where they are its own text size or keys for
// its program: one key does one thing.
void zoom_keys(const SDL_Event& e, SdlUi& ui) {
  if (e.type != SDL_KEYDOWN || !(e.key.keysym.mod & KMOD_CTRL) || ui.keys_to_program) return;
  const auto key = e.key.keysym.sym;
  const float z = ui.zoom();
  if (key == SDLK_EQUALS || key == SDLK_PLUS || key == SDLK_KP_PLUS) ui.set_zoom(std::round((z + 0.1f) * 10) / 10);
  if (key == SDLK_MINUS || key == SDLK_KP_MINUS) ui.set_zoom(std::max(0.1f, std::round((z - 0.1f) * 10) / 10));
  if (key == SDLK_0 || key == SDLK_KP_0) ui.set_zoom(1.0f);
}

// What a frame puts on the screen, as one number: its triangles, their
// clipping and textures, the window's size and the background. A frame
// whose number is the last drawn one's is not drawn again, so that a frame
// that changed nothing costs no rasterising and no copy to the display.
std::size_t drawn_hash(const ImDrawData& data, const std::array<float, 4>& clear, std::uint64_t texture_writes) {
  std::size_t h = 0;
  auto mix = [&h](std::string_view bytes) {
    h ^= std::hash<std::string_view>{}(bytes) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  auto mix_value = [&mix](const auto& value) { mix({reinterpret_cast<const char*>(&value), sizeof value}); };
  mix_value(data.DisplayPos);
  mix_value(data.DisplaySize);
  mix_value(data.FramebufferScale);
  mix_value(clear);
  mix_value(texture_writes);
  for (int i = 0; i < data.CmdListsCount; ++i) {
    const ImDrawList& list = *data.CmdLists[i];
    mix({reinterpret_cast<const char*>(list.VtxBuffer.Data), list.VtxBuffer.size_in_bytes()});
    mix({reinterpret_cast<const char*>(list.IdxBuffer.Data), list.IdxBuffer.size_in_bytes()});
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      mix_value(cmd.ClipRect);
      mix_value(cmd.TextureId);
      mix_value(cmd.VtxOffset);
      mix_value(cmd.IdxOffset);
      mix_value(cmd.ElemCount);
      mix_value(cmd.UserCallback);
    }
  }
  return h;
}

// Events after which the window's pixels must be drawn again even if the
// frame is the same: the server may have lost them.
bool needs_drawing(const SDL_Event& e) {
  if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET) return true;
  if (e.type != SDL_WINDOWEVENT) return false;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
      return true;
    default:
      return false;
  }
}

// The display's refusals of a request. Xlib's own handler ends the program
// at the first one, with a note on standard error only, losing the open
// shells and copies over what is mostly a picture that did not arrive: the
// refusal is logged and the window drawn whole again. A lost connection to
// the display is the end: it is recorded for the problem report.
std::atomic<std::uint64_t> display_refusals{0};
constexpr std::uint64_t refusals_logged = 20;

int on_display_refusal(Display* display, XErrorEvent* e) {
  const auto n = display_refusals.fetch_add(1) + 1;
  if (n > refusals_logged) return 0;
  char text[256] = {};
  XGetErrorText(display, e->error_code, text, sizeof text);
  char request[128] = {};
  if (e->request_code < 128)
    XGetErrorDatabaseText(display, "XRequest", std::to_string(e->request_code).c_str(), "", request, sizeof request);
  log_for("quorvel::window")
      .error("the display refused a request: {} (request {}{}{}.{}, serial {}){}", text, e->request_code,
             *request ? " " : "", request, e->minor_code, e->serial,
             n == refusals_logged ? "; later refusals are not logged" : "");
  return 0;
}

int on_display_lost(Display* display) {
  fatal(fmt::format("the connection to the display {} was lost", display ? DisplayString(display) : "(unknown)"));
}

void handle_display_errors() {
  XSetErrorHandler(&on_display_refusal);
  XSetIOErrorHandler(&on_display_lost);
}

std::string gl_text(GLenum name) {
  const auto* s = reinterpret_cast<const char*>(glGetString(name));
  return s ? s : "unknown";
}

}  // namespace

// Waits for the next event. On X11 the loop sleeps on the display's
// connection and on an event counter of its own: SDL wakes a waiting loop
// for an event pushed from another thread (a shell's output) with a message
// through the display's server, which is late by whatever the server is
// busy with.
class EventWait {
 public:
  explicit EventWait(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    display_ = info.info.x11.display;
    counter_ = fd;
  }
  ~EventWait() {
    if (counter_ >= 0) ::close(counter_);
  }
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  int counter() const { return counter_; }
  // Until then a wait looks without sleeping.
  void watch_until(Steady::time_point t) { watch_until_ = t; }
  // Like SDL_WaitEventTimeout, without a time limit when `limit_ms` is
  // negative.
  bool wait(SDL_Event& e, int limit_ms) {
    quiet_ = false;
    if (counter_ < 0) return limit_ms < 0 ? SDL_WaitEvent(&e) != 0 : SDL_WaitEventTimeout(&e, limit_ms) != 0;
    const auto until = Steady::now() + std::chrono::milliseconds(std::max(limit_ms, 0));
    for (;;) {
      // Reads what the connection holds, so that a sleep below is woken
      // only by what comes after.
      if (SDL_PollEvent(&e)) return true;
      int ms = -1;
      if (limit_ms >= 0) {
        ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count());
        if (ms <= 0) return false;
      }
      if (XEventsQueued(display_, QueuedAlready) > 0) continue;
      pollfd fds[2] = {{XConnectionNumber(display_), POLLIN, 0}, {counter_, POLLIN, 0}};
      int ready = 0;
      while (Steady::now() < watch_until_ && (ready = ::poll(fds, 2, 0)) == 0)
        if (limit_ms >= 0 && Steady::now() >= until) return false;
      if (ready == 0) {
        if (limit_ms >= 0)
          ms = std::max(0,
                        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count()));
        if (::poll(fds, 2, ms) < 0 && errno != EINTR) return SDL_WaitEventTimeout(&e, std::max(ms, 1)) != 0;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(counter_, &n, sizeof n);
        // Woken by another thread alone (a shell's output): its event is
        // in SDL's queue already, taken without reading the display's
        // connection, which costs a shell's echo some 20 us.
        if (!(fds[0].revents & POLLIN) && SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
          quiet_ = true;
          return true;
        }
      }
    }
  }
  // The next event of those that came with the last one: after a wake by
  // another thread alone, only what is queued (the display's connection is
  // read at the next wait).
  bool next(SDL_Event& e) {
    if (quiet_) return SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1;
    return SDL_PollEvent(&e) != 0;
  }
  bool poll(SDL_Event& e) {
    quiet_ = false;
    return SDL_PollEvent(&e) != 0;
  }

 private:
  Display* display_ = nullptr;
  int counter_ = -1;
  bool quiet_ = false;
  Steady::time_point watch_until_{};
};

// Copies a part of the drawn frame to the window where the display allows
// it (X11 with a GLX that copies a rectangle of the back buffer), else
// swaps the whole frame. A window presented by parts is swapped only when
// its size changed, so its back buffer keeps the last frame for the next
// one to draw over.
class Presenter {
 public:
  explicit Presenter(SDL_Window* window) : window_(window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    // Only for a context of GLX (SDL may have made one of EGL).
    using CurrentContext = void* (*)();
    auto current = reinterpret_cast<CurrentContext>(SDL_GL_GetProcAddress("glXGetCurrentContext"));
    if (!current || !current()) return;
    using QueryExtensions = const char* (*)(Display*, int);
    auto query = reinterpret_cast<QueryExtensions>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
    if (!query) return;
    const char* extensions = query(info.info.x11.display, XDefaultScreen(info.info.x11.display));
    if (!extensions || !has_word(extensions, "GLX_MESA_copy_sub_buffer")) return;
    copy_ = reinterpret_cast<CopySubBuffer>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
    display_ = info.info.x11.display;
    drawable_ = info.info.x11.window;
    // Pixels put straight into the window: 32 bits a pixel, red, green and
    // blue from the top byte down, in this computer's byte order.
    XWindowAttributes window_attributes;
    if (!XGetWindowAttributes(display_, drawable_, &window_attributes) || !window_attributes.visual) return;
    const Visual* v = window_attributes.visual;
    if ((window_attributes.depth != 24 && window_attributes.depth != 32) || v->red_mask != 0xff0000 ||
        v->green_mask != 0xff00 || v->blue_mask != 0xff || ImageByteOrder(display_) != LSBFirst)
      return;
    std::uint32_t probe = 0;
    XImage* image = XCreateImage(display_, window_attributes.visual, static_cast<unsigned>(window_attributes.depth),
                                 ZPixmap, 0, reinterpret_cast<char*>(&probe), 1, 1, 32, 4);
    if (!image) return;
    const bool fits = image->bits_per_pixel == 32;
    image->data = nullptr;
    XDestroyImage(image);
    if (!fits) return;
    visual_ = window_attributes.visual;
    depth_ = window_attributes.depth;
    gc_ = XCreateGC(display_, drawable_, 0, nullptr);
  }
  ~Presenter() {
    if (gc_) XFreeGC(display_, gc_);
  }
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;
  bool by_parts() const { return copy_ != nullptr; }
  bool puts() const { return gc_ != nullptr; }
  // Before a frame is drawn at a new size. A back buffer that is only ever
  // copied from, never swapped, is not told of the window's new size by
  // the driver: it keeps the size it was made with, so that a larger window
  // asks for a copy past its end (an X error) and a smaller one is copied
  // from the wrong rows. A swap has the driver take the window's size for
  // the frames after it; what it shows meanwhile is the last frame, which
  // the window then gets drawn whole at its new size.
  void follow_size(int width, int height) {
    if (width == width_ && height == height_) return;
    if (copy_ && width_ != 0) SDL_GL_SwapWindow(window_);
    width_ = width;
    height_ = height;
  }
  // Puts a part of the window straight from a picture, `rgba` at the
  // part's top left corner, its rows `stride` pixels apart, instead of
  // copying it from the back buffer; false when it could not.
  bool put(const PixelRect& part, const std::uint8_t* rgba, std::size_t stride) {
    const int w = part.x1 - part.x0, h = part.y1 - part.y0;
    put_buffer_.resize(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* from = rgba + std::size_t(y) * stride * 4;
      std::uint32_t* to = &put_buffer_[std::size_t(y) * w];
      for (int x = 0; x < w; ++x, from += 4)
        to[x] = 0xff000000u | std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
    }
    XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                 reinterpret_cast<char*>(put_buffer_.data()), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, w * 4);
    if (!image) return false;
    XPutImage(display_, drawable_, gc_, image, 0, 0, part.x0, part.y0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    image->data = nullptr;
    XDestroyImage(image);
    XFlush(display_);
    return true;
  }
  // `part` in framebuffer pixels, y downwards.
  void present(const PixelRect& part, int height) {
    if (!copy_) {
      SDL_GL_SwapWindow(window_);
      return;
    }
    copy_(display_, drawable_, part.x0, height - part.y1, part.x1 - part.x0, part.y1 - part.y0);
  }

 private:
  using CopySubBuffer = void (*)(Display*, unsigned long, int, int, int, int);
  static bool has_word(std::string_view list, std::string_view word) {
    for (std::size_t at = list.find(word); at != std::string_view::npos; at = list.find(word, at + 1)) {
      const std::size_t end = at + word.size();
      if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
    }
    return false;
  }
  SDL_Window* window_;
  int width_ = 0, height_ = 0;
  CopySubBuffer copy_ = nullptr;
  Display* display_ = nullptr;
  unsigned long drawable_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  GC gc_ = nullptr;
  std::vector<std::uint32_t> put_buffer_;
};

std::string renderer_name(Renderer renderer) { return renderer == Renderer::opengl3 ? "opengl3" : "opengl2"; }

Result<void> run_window(const WindowOptions& options, const AppCreator& creator) {
  ::setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 0);
  ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.app_id.c_str(), 0);
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // SIGTERM and SIGINT are the program's (end_window_now), not a close of
  // the window that the app may answer with a question or the tray.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail(std::string("starting SDL: ") + SDL_GetError());
  struct Quit {
    ~Quit() { SDL_Quit(); }
  } quit;

  const bool gl3 = options.renderer == Renderer::opengl3;
  SDL_GL_ResetAttributes();
  if (gl3) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  } else {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
  }
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  // A hidden start is never mapped: the app shows the window when asked.
  if (options.hidden) flags |= SDL_WINDOW_HIDDEN;
  SDL_Window* window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        options.width, options.height, flags);
  if (!window) return fail(std::string("making the window: ") + SDL_GetError());
  struct DestroyWindow {
    SDL_Window* w;
    ~DestroyWindow() { SDL_DestroyWindow(w); }
  } destroy_window{window};
  SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
  if (!options.icon.rgba.empty()) {
    SDL_Surface* surface =
        SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(options.icon.rgba.data()), options.icon.width,
                                           options.icon.height, 32, options.icon.width * 4, SDL_PIXELFORMAT_RGBA32);
    if (surface) {
      SDL_SetWindowIcon(window, surface);
      SDL_FreeSurface(surface);
    }
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) return fail(std::string("making the OpenGL context: ") + SDL_GetError());
  struct DeleteContext {
    SDL_GLContext c;
    ~DeleteContext() { SDL_GL_DeleteContext(c); }
  } delete_context{gl};
  SDL_GL_MakeCurrent(window, gl);
  // After SDL and the OpenGL driver set up theirs.
  handle_display_errors();
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  struct DestroyImGui {
    ~DestroyImGui() { ImGui::DestroyContext(); }
  } destroy_imgui;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  const bool backend = gl3 ? ImGui_ImplOpenGL3_Init("#version 330 core") : ImGui_ImplOpenGL2_Init();
  if (!backend) {
    ImGui_ImplSDL2_Shutdown();
    return fail("starting the drawing backend");
  }
  auto shutdown_backends = [gl3] {
    if (gl3)
      ImGui_ImplOpenGL3_Shutdown();
    else
      ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplSDL2_Shutdown();
  };

  EventWait event_wait(window);
  Presenter presenter(window);
  log_for("quorvel::window")
      .debug("frames are presented {}", presenter.by_parts() ? "by their changed parts" : "whole");
  FrameDamage damage;
  bool put_told = false, large_put_told = false;
  std::uint64_t drawn_texture_writes = 0;
  std::uint64_t refusals_seen = display_refusals.load();
  std::array<float, 4> drawn_clear{};

  const Uint32 repaint_event = SDL_RegisterEvents(1);
  auto repainter = std::make_shared<SdlRepainter>(repaint_event);
  repainter->wake_through(event_wait.counter());
  {
    std::lock_guard lock(running_mutex);
    running_repainter = repainter;
  }
  struct NotRunning {
    ~NotRunning() {
      std::lock_guard lock(running_mutex);
      running_repainter.reset();
    }
  } not_running;
  SdlUi ui(window, repainter);
  FileDragWatch drag(window);
  CreationContext creation{ui, options.renderer,
                           fmt::format("{} ({}, {})", gl_text(GL_VENDOR), gl_text(GL_RENDERER), gl_text(GL_VERSION))};
  auto made = creator(creation);
  if (!made) {
    repainter->stop();
    shutdown_backends();
    return fail(std::move(made).error());
  }
  auto& app = **made;

  float built_zoom = ui.zoom();
  std::size_t drawn_wide_glyphs = 0;
  GlyphBuildPace glyph_pace;
  std::optional<Steady::time_point> glyphs_again;
  const auto started_at = Steady::now();
  auto seconds_at = [&](Steady::time_point t) { return std::chrono::duration<double>(t - started_at).count(); };
  // The loop comes round again when the glyphs asked for are due, a frame
  // drawn meanwhile or not; decided before a frame and again after it, as
  // its cells ask for glyphs while it is drawn.
  auto plan_glyphs = [&](Steady::time_point at) {
    const GlyphBuildPace::Step step = glyph_pace.step(seconds_at(at));
    glyphs_again.reset();
    if (step.build)
      glyphs_again = at;
    else if (step.again_in)
      glyphs_again = at + std::chrono::ceil<Steady::duration>(std::chrono::duration<double>(*step.again_in));
    return step;
  };
  // A face read for them wakes the loop, between frames.
  wake_for_faces_read([repainter] { repainter->request_repaint(); });
  struct NoWake {
    ~NoWake() { wake_for_faces_read(nullptr); }
  } no_wake;
  auto active_until = Steady::now() + active_after_input;
  auto last_frame = Steady::now() - animation_frame;
  int frames_to_settle = settle_frames;
  std::optional<std::size_t> on_screen;
  // The last frame's triangles are as it built them (not cut to a part).
  bool drawn_intact = false;
  std::optional<ImVec2> pointer;
  // A small part that shows one picture alone (a typed letter's echo) is
  // put into the window from the picture itself, drawing nothing: software
  // OpenGL costs a good half millisecond even for a few cells. The back
  // buffer keeps older pixels there, which are copied only after a frame
  // has drawn that part again.
  const bool put_any_size = software_renderer(gl_text(GL_RENDERER));
  // With `over`, what the frame draws over the picture there (a
  // terminal's scrollbar) is left to be drawn after, and `over` says where.
  auto put_from_picture = [&](const PixelRect& part, const PixelRect& whole, PixelRect* over = nullptr) {
    if (part.empty() || part == whole || !presenter.puts() ||
        (!put_any_size && std::int64_t{part.x1 - part.x0} * (part.y1 - part.y0) > put_at_most))
      return false;
    const auto sole = sole_picture(
        *ImGui::GetDrawData(), part,
        [&](void* id) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
          const auto pixels = kept_pixels(id);
          if (!pixels) return std::nullopt;
          return std::pair{pixels->width, pixels->height};
        },
        put_any_size ? over : nullptr);
    if (!sole) return false;
    const auto kept = kept_pixels(sole->texture);
    if (!kept ||
        !presenter.put(
            part, kept->rgba + (std::size_t(part.y0 - sole->y) * kept->stride + std::size_t(part.x0 - sole->x)) * 4,
            kept->stride))
      return false;
    if (!put_told) {
      log_for("quorvel::window").debug("a part of a frame was put straight from a picture");
      put_told = true;
    }
    if (!large_put_told && std::int64_t{part.x1 - part.x0} * (part.y1 - part.y0) > put_at_most) {
      log_for("quorvel::window")
          .debug("a large part of a frame ({}x{} pixels) was put straight from a picture", part.x1 - part.x0,
                 part.y1 - part.y0);
      large_put_told = true;
    }
    return true;
  };
  auto drawable = [&] {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    return PixelRect{0, 0, w, h};
  };
  auto cut_to = [](const PixelRect& r, const PixelRect& whole) {
    return PixelRect{std::max(r.x0, whole.x0), std::max(r.y0, whole.y0), std::min(r.x1, whole.x1),
                     std::min(r.y1, whole.y1)};
  };
  // The toolkit reads a key as held or not once a frame, so a key pressed and
  // let go between two frames (the app busy, or keys sent by a program) would
  // never be seen pressed: its letting go waits for the next frame.
  std::optional<SDL_Event> held_key_up;
  bool running = true;
  while (running) {
    const auto next_animation_frame = last_frame + animation_frame;
    bool want_frame = frames_to_settle > 0 || (Steady::now() < active_until && Steady::now() >= next_animation_frame);
    SDL_Event e;
    bool got = false;
    // Nothing came but requests to draw again (a shell's output).
    bool only_repaints = true;
    std::vector<SDL_Scancode> pressed_now;
    if (held_key_up) {
      e = *std::exchange(held_key_up, std::nullopt);
      got = true;
    } else if (ui.frames < static_cast<std::uint64_t>(settle_frames)) {
      // Opening: the events wait in the queue.
    } else if (want_frame) {
      got = event_wait.poll(e);
    } else {
      auto deadline = repainter->deadline();
      if (Steady::now() < active_until && (!deadline || next_animation_frame < *deadline))
        deadline = next_animation_frame;
      if (glyphs_again && (!deadline || *glyphs_again < *deadline)) deadline = glyphs_again;
      if (deadline) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
        got = wait <= 0 ? event_wait.poll(e) : event_wait.wait(e, static_cast<int>(std::min<long>(wait, 1 << 30)));
      } else {
        got = event_wait.wait(e, -1);
      }
    }
    while (got) {
      if (e.type == repaint_event) {
        repainter->taken();
        want_frame = true;
      } else {
        only_repaints = false;
        if (e.type == SDL_KEYUP && std::ranges::find(pressed_now, e.key.keysym.scancode) != pressed_now.end()) {
          held_key_up = e;
          want_frame = true;
          break;
        }
        if (e.type == SDL_KEYDOWN) pressed_now.push_back(e.key.keysym.scancode);
        if (needs_drawing(e)) on_screen.reset();
        if (e.type == SDL_MOUSEMOTION && e.motion.windowID == SDL_GetWindowID(window))
          pointer = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_LEAVE) pointer.reset();
        ImGui_ImplSDL2_ProcessEvent(&e);
        // The modifiers as they were with this key, not as they are when the
        // queue is read: Ctrl of a Ctrl+V let go in the same frame still holds.
        if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
          ImGuiIO& io = ImGui::GetIO();
          io.KeyCtrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
          io.KeyShift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
          io.KeyAlt = (e.key.keysym.mod & KMOD_ALT) != 0;
          io.KeySuper = (e.key.keysym.mod & KMOD_GUI) != 0;
        }
        ui.note(e);
        zoom_keys(e, ui);
        if (drag.note(e)) {
          set_files_dragged_over(drag.count());
          active_until = Steady::now() + active_after_input;
          want_frame = true;
        }
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
                                   e.window.windowID == SDL_GetWindowID(window)))
          ui.close_request = true;
        // Keys reach the app only from here on (X11 hands the focus over late).
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED)
          log_for("quorvel::window").debug("the window has the keyboard focus");
        if (is_input(e)) {
          active_until = Steady::now() + active_after_input;
          frames_to_settle = settle_frames;
          want_frame = true;
        }
      }
      got = event_wait.next(e);
    }
    if (end_asked.load()) break;
    // What the display refused may be missing from the window: it is drawn
    // whole again soon (not at once, which a window the display no longer
    // has would do for ever).
    if (const auto refusals = display_refusals.load(); refusals != refusals_seen) {
      refusals_seen = refusals;
      on_screen.reset();
      repainter->request_repaint_after(std::chrono::milliseconds(250));
    }
    const auto now = Steady::now();
    if (auto deadline = repainter->deadline(); deadline && *deadline <= now) {
      repainter->deadline_reached(now);
      want_frame = true;
    }
    if (now < active_until && now >= next_animation_frame) want_frame = true;
    // Glyphs some text asked for are added before a frame, at the pace's
    // time; the faces for them are read meanwhile.
    const double clock_secs = seconds_at(now);
    const GlyphBuildPace::Step glyphs = plan_glyphs(now);
    if (ui.close_request || glyphs.build) want_frame = true;
    if (!want_frame) continue;

    if (ui.zoom() != built_zoom || glyphs.build) {
      built_zoom = ui.zoom();
      app.rebuild_fonts(built_zoom);
      glyph_pace.built(clock_secs);
      on_screen.reset();
      if (gl3) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
      } else {
        ImGui_ImplOpenGL2_DestroyFontsTexture();
        ImGui_ImplOpenGL2_CreateFontsTexture();
      }
    }

    // What a shell wrote shown before the frame is built, where the last
    // frame shows its picture alone: the frame finds it on screen already.
    if (only_repaints && on_screen && drawn_intact && presenter.puts() && !ui.changed && app.paint_ahead(ui) &&
        ui.changed) {
      const PixelRect whole = drawable();
      if (put_from_picture(cut_to(*ui.changed, whole), whole)) ui.changed.reset();
    }

    last_frame = Steady::now();
    app.logic_frame(ui);
    if (ui.close_request || ui.close_ordered) break;

    if (gl3)
      ImGui_ImplOpenGL3_NewFrame();
    else
      ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The pointer where its last motion took it. The toolkit's backend asks
    // the display for the pointer's position, which SDL refreshes only on
    // the server's raw input events, and a pointer moved by XTEST (a test's
    // or a remote desktop's input) may come without them: the hover stayed
    // where the pointer last clicked.
    if (pointer && io.MousePos.x > -FLT_MAX / 2 && !io.WantSetMousePos) io.MousePos = *pointer;
    ImGui::NewFrame();
    app.ui_frame(ui);
    ImGui::Render();
    const auto c = app.clear_color();
    const std::size_t drawn = drawn_hash(*ImGui::GetDrawData(), c, gl_texture_writes());
    drawn_intact = true;
    if (drawn != on_screen || ui.changed) {
      const PixelRect whole = drawable();
      const int w = whole.x1, h = whole.y1;
      presenter.follow_size(w, h);
      // A texture written since (a remote screen's picture) may show
      // anywhere, and the pixels of a lost window are drawn again whole.
      if (!on_screen || gl_texture_writes() != drawn_texture_writes || c != drawn_clear) damage.forget();
      drawn_texture_writes = gl_texture_writes();
      drawn_clear = c;
      PixelRect part = presenter.by_parts() ? damage.compare(*ImGui::GetDrawData(), w, h) : whole;
      if (ui.changed) {
        part = part.with(cut_to(*ui.changed, whole));
        ui.changed.reset();
      }
      PixelRect over;
      if (put_from_picture(part, whole, &over)) part = over;
      if (!part.empty()) {
        if (part != whole) {
          clip_to_damage(*ImGui::GetDrawData(), part);
          drawn_intact = false;
        }
        glViewport(0, 0, w, h);
        glEnable(GL_SCISSOR_TEST);
        glScissor(part.x0, h - part.y1, part.x1 - part.x0, part.y1 - part.y0);
        glClearColor(c[0], c[1], c[2], c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        if (gl3)
          ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        else
          ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
        presenter.present(part, h);
      }
      on_screen = drawn;
    }
    ui.events.clear();
    (void)plan_glyphs(Steady::now());
    if (ui.answer_expected) {
      event_wait.watch_until(Steady::now() + watch_for_answer);
      ui.answer_expected = false;
    }
    if (wide_glyphs_built() != drawn_wide_glyphs) {
      drawn_wide_glyphs = wide_glyphs_built();
      log_for("quorvel::window").debug("drew with {} glyphs of the fallback face", drawn_wide_glyphs);
    }
    if (ui.frames == 0 && options.started)
      log_for("quorvel::window")
          .info("the first frame was drawn {:.1f} ms after the start",
                std::chrono::duration<double, std::milli>(Steady::now() - *options.started).count());
    ++ui.frames;
    if (frames_to_settle > 0) --frames_to_settle;
    if (ui.close_ordered) running = false;
  }
  app.on_exit();
  repainter->stop();
  made->reset();
  shutdown_backends();
  return {};
}

void end_window_now() {
  end_asked.store(true);
  std::lock_guard lock(running_mutex);
  if (running_repainter) running_repainter->request_repaint();
}

}  // namespace quorvel::desktop
