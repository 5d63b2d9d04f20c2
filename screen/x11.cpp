/*
 * Reads an X11 desktop over xcb and turns refused requests into error texts, except for the
 * pointer, where a failure just means no position. A connection is vetted first; opening the
 * capture side then checks depth and byte order, so pictures need no colour conversion later, and
 * notes which optional extensions answered. Monitors are kept as a sorted list, and the index
 * given for a picture or the pointer counts in that list until it is next renewed. Pictures come
 * through a shared-memory segment kept between calls, or through plain requests once that way has
 * failed.
 */
#include "screen/x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/text.hpp"

namespace quorvel::screen {
namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply gives an empty Reply whose deleter never runs, so read_cursor can wrap first and
// test afterwards.
template <class T>
Reply<T> own(T* p) {
  return Reply<T>(p, &std::free);
}

// The reply of a checked request, or the error of the request.
template <class T, class Cookie, class Fn>
Result<Reply<T>> ask(xcb_connection_t* c, Cookie cookie, Fn reply_fn, std::string_view request) {
  // The cookie has to come from the plain form of a request, not an _unchecked one: only then does
  // xcb hand the server's error to the reply call instead of the event queue.
  xcb_generic_error_t* e = nullptr;
  T* r = reply_fn(c, cookie, &e);
  if (e) {
    Error err = x_error(e, request);
    std::free(e);
    std::free(r);
    return fail(std::move(err));
  }
  // Neither reply nor error: the connection itself is gone.
  if (!r) return fail(fmt::format("the desktop's X server broke the connection during {}", request));
  return own(r);
}

std::string text_of(const char* bytes, int len) {
  return utf8_lossy(std::string_view(bytes, static_cast<std::size_t>(std::max(len, 0))));
}

}  // namespace

Error x_error(const xcb_generic_error_t* e, std::string_view request) {
  return Error(fmt::format("the desktop's X server refused {} (error {})", request, static_cast<int>(e->error_code)));
}

// Looks one level down, for example at /run/user/1000/wayland-0. The error_code forms keep an
// absent or unreadable folder from throwing: the walk ends and the answer is false.
bool wayland_session_present(const std::string& run_user) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(run_user, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::stat((it->path() / "wayland-0").c_str(), &st) == 0) return true;
  }
  return false;
}

Result<XDisplay> connect_x_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name) return fail(std::string(wayland_session_present() ? wayland_text : no_desktop_text));
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name, &screen_number);
  XDisplay d;
  // xcb_connect returns an object even when it fails, and that object needs xcb_disconnect too, so
  // it gets its owner before the error check.
  d.conn = std::shared_ptr<xcb_connection_t>(c, [](xcb_connection_t* p) { xcb_disconnect(p); });
  if (const int err = xcb_connection_has_error(c); err != 0)
    return fail(Error(fmt::format("connecting to the display {:?} failed (error {})", name, err))
                    .context(std::string(no_desktop_text)));
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // The roots can only be walked one by one. With DISPLAY=:0.2 and two screens, two steps bring
  // rem to 0 and the display is refused below.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail(Error("the display names a screen that is not there").context(std::string(no_desktop_text)));
  d.screen = it.data;
  d.root = it.data->root;

  static constexpr std::string_view xwayland = "XWAYLAND";
  auto ext = ask<xcb_query_extension_reply_t>(
      c, xcb_query_extension(c, xwayland.size(), xwayland.data()), xcb_query_extension_reply, "QueryExtension");
  if (!ext) return fail(std::move(ext).error());
  if ((*ext)->present) return fail(std::string(wayland_text));

  auto randr = ask<xcb_randr_query_version_reply_t>(c, xcb_randr_query_version(c, 1, 5), xcb_randr_query_version_reply,
                                                     "the RandR version request");
  if (!randr) return fail(std::move(randr).error().context("the desktop's X server is too old"));
  return d;
}

Result<std::vector<MonitorGeometry>> list_x_monitors(const XDisplay& display) {
  xcb_connection_t* c = display.get();
  auto reply = ask<xcb_randr_get_monitors_reply_t>(c, xcb_randr_get_monitors(c, display.root, 1),
                                                   xcb_randr_get_monitors_reply, "GetMonitors");
  if (!reply) return fail(std::move(reply).error());
  std::vector<MonitorGeometry> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    auto atom =
        ask<xcb_get_atom_name_reply_t>(c, xcb_get_atom_name(c, m->name), xcb_get_atom_name_reply, "GetAtomName");
    if (!atom) return fail(std::move(atom).error());
    const int len = xcb_get_atom_name_name_length(atom->get());
    const char* bytes = xcb_get_atom_name_name(atom->get());
    // Atom names have no closing zero byte, so the length is tested before the 8 bytes are
    // compared. A name such as XWAYLAND0 is refused here even when the extension query in
    // connect_x_display found nothing.
    if (len >= 8 && std::memcmp(bytes, "XWAYLAND", 8) == 0) return fail(std::string(wayland_text));
    out.push_back(MonitorGeometry{text_of(bytes, len), m->width, m->height, m->primary != 0, m->x, m->y});
  }
  // Left to right, then top to bottom. Monitors at the same place keep the server's order, so the
  // same reply gives the same indexes.
  std::stable_sort(out.begin(), out.end(), [](const MonitorGeometry& a, const MonitorGeometry& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  if (out.empty()) {
    auto geo =
        ask<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, display.root), xcb_get_geometry_reply, "GetGeometry");
    if (!geo) return fail(std::move(geo).error());
    out.push_back(MonitorGeometry{"Screen", (*geo)->width, (*geo)->height, true, 0, 0});
  }
  return out;
}

// Names match exactly, case included; an unknown or empty name gives Default.
proto::CursorShape cursor_shape_of(std::string_view name) {
  using S = proto::CursorShape;
  struct Row {
    S shape;
    std::initializer_list<std::string_view> names;
  };
  static const std::array<Row, 10> rows{{
      {S::Text, {"text", "xterm", "ibeam", "vertical-text"}},
      {S::Hand, {"hand", "hand1", "hand2", "pointer", "pointing_hand"}},
      {S::Wait, {"wait", "watch", "progress", "half-busy", "left_ptr_watch"}},
      {S::EwResize,
       {"e-resize", "w-resize", "ew-resize", "col-resize", "size_hor", "sb_h_double_arrow", "split_h", "left_side",
        "right_side"}},
      {S::NsResize,
       {"n-resize", "s-resize", "ns-resize", "row-resize", "size_ver", "sb_v_double_arrow", "split_v", "top_side",
        "bottom_side"}},
      {S::NwseResize,
       {"nw-resize", "se-resize", "nwse-resize", "size_fdiag", "top_left_corner", "bottom_right_corner"}},
      {S::NeswResize,
       {"ne-resize", "sw-resize", "nesw-resize", "size_bdiag", "top_right_corner", "bottom_left_corner"}},
      {S::Move, {"move", "fleur", "grabbing", "size_all", "all-scroll"}},
      {S::Crosshair, {"cross", "tcross", "crosshair"}},
      {S::Hidden, {"none"}},
  }};
  for (const Row& row : rows)
    for (std::string_view n : row.names)
      if (n == name) return row.shape;
  return S::Default;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> scale_to_monitor(const MonitorGeometry& m, int root_x,
                                                                       int root_y) {
  // On a monitor 1920 wide at origin 0, 0 gives 0, 960 gives 960 * 65535 / 1919 = 32784, and 1919
  // gives 65535; 1920 and -1 are off the monitor. The arithmetic is 64-bit, so the product cannot
  // overflow.
  auto axis = [](int root, int origin, std::uint32_t size) -> std::optional<std::uint16_t> {
    const std::int64_t d = static_cast<std::int64_t>(root) - origin;
    if (d < 0) return std::nullopt;
    // A size of 0 or 1 counts as 2, which keeps the divisor w - 1 from being zero.
    const std::int64_t w = std::max<std::int64_t>(size, 2);
    if (d > w - 1) return std::nullopt;
    return static_cast<std::uint16_t>(std::min<std::int64_t>(d * 65535 / (w - 1), 65535));
  };
  auto x = axis(root_x, m.x, m.width);
  auto y = axis(root_y, m.y, m.height);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// One shared-memory segment that the server writes a monitor's picture into.
struct CaptureSide::Shm {
  xcb_connection_t* conn = nullptr;
  xcb_shm_seg_t seg = 0;
  int id = -1;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Also runs for half-built segments: a zero seg means the server is not attached, null data that
  // nothing is mapped. The connection is borrowed and must still be open here; CaptureSide
  // declares display_ before shm_segment_, so it is destroyed after it.
  ~Shm() {
    if (seg) xcb_shm_detach(conn, seg);
    if (data) ::shmdt(data);
  }
};

Result<CaptureSide> CaptureSide::open() {
  auto display = connect_x_display();
  if (!display) return fail(std::move(display).error());
  CaptureSide side;
  side.display_ = std::move(*display);
  xcb_connection_t* c = side.display_.get();
  auto geo = ask<xcb_get_geometry_reply_t>(c, xcb_get_geometry(c, side.display_.root), xcb_get_geometry_reply,
                                           "GetGeometry");
  if (!geo) return fail(std::move(geo).error());
  const std::uint8_t depth = (*geo)->depth;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_format_t* found = nullptr;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) found = it.data;
  if (!found) return fail("unknown colours");
  // These three conditions together make each pixel the bytes blue, green, red, unused, the layout
  // that Picture promises, so capture can copy bytes as they are.
  if (depth != 24 || found->bits_per_pixel != 32 || setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST)
    return fail(fmt::format("the desktop there uses {}-bit colours, which Quorvel cannot show", depth));

  xcb_generic_error_t* e = nullptr;
  auto* fixes = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), &e);
  // For an absent extension xcb sends nothing and shuts the connection down, so there is nothing
  // left to fall back to. A refused request (e set) leaves the connection usable, and read_cursor
  // then asks for the plain pointer position.
  if (!fixes && !e) return fail("the desktop's X server has no XFIXES extension");
  side.cursor_names_ = fixes != nullptr && e == nullptr;
  std::free(fixes);
  std::free(e);

  // Presence is looked up first because a request to an absent extension would close the
  // connection.
  if (const auto* shm_ext = xcb_get_extension_data(c, &xcb_shm_id); shm_ext && shm_ext->present) {
    auto* v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    side.shm_ = v != nullptr;
    std::free(v);
  }

  auto monitors = list_x_monitors(side.display_);
  if (!monitors) return fail(std::move(monitors).error());
  side.monitors_ = std::move(*monitors);
  return side;
}

Result<std::vector<proto::MonitorInfo>> CaptureSide::list_monitors() {
  auto monitors = list_x_monitors(display_);
  if (!monitors) return fail(std::move(monitors).error());
  // Replaced only after a successful listing; a failed one leaves the old list and its indexes in
  // force.
  monitors_ = std::move(*monitors);
  std::vector<proto::MonitorInfo> out;
  for (const auto& m : monitors_) out.push_back({m.name, m.width, m.height, m.primary});
  return out;
}

Result<void> CaptureSide::capture(std::size_t index, Picture& into) {
  if (index >= monitors_.size()) return fail("this monitor is gone");
  const MonitorGeometry& m = monitors_[index];
  const std::size_t want = static_cast<std::size_t>(m.width) * m.height * 4;
  xcb_connection_t* c = display_.get();

  if (shm_ && want > 0) {
    // The segment only grows: one made for 1920x1080 (8,294,400 bytes) also serves smaller
    // monitors. The old one is released before a larger one is made.
    if (!shm_segment_ || shm_segment_->size < want) {
      shm_segment_.reset();
      auto seg = std::make_shared<Shm>();
      seg->conn = c;
      seg->id = ::shmget(IPC_PRIVATE, want, IPC_CREAT | 0600);
      if (seg->id >= 0) {
        void* at = ::shmat(seg->id, nullptr, 0);
        // Marked for removal at once: it goes when both sides detached.
        if (at != reinterpret_cast<void*>(-1)) seg->data = static_cast<std::uint8_t*>(at);
        seg->size = want;
        seg->seg = xcb_generate_id(c);
        // Checking the request waits for the server's answer, so the server has attached or
        // refused before the id is marked for removal.
        xcb_generic_error_t* e = seg->data ? xcb_request_check(c, xcb_shm_attach_checked(c, seg->seg, seg->id, 0))
                                           : nullptr;
        ::shmctl(seg->id, IPC_RMID, nullptr);
        if (!seg->data || e) {
          std::free(e);
          // Keeps the destructor from detaching what was never attached; the mapping, if there is
          // one, is still undone. The picture then comes from the plain request further down, in
          // this same call.
          seg->seg = 0;
          shm_ = false;  // the server cannot reach our memory: plain requests from now on
        } else {
          shm_segment_ = std::move(seg);
        }
      } else {
        shm_ = false;
      }
    }
    if (shm_segment_) {
      auto r = ask<xcb_shm_get_image_reply_t>(
          c,
          xcb_shm_get_image(c, display_.root, m.x, m.y, static_cast<std::uint16_t>(m.width),
                            static_cast<std::uint16_t>(m.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_segment_->seg, 0),
          xcb_shm_get_image_reply, "GetImage");
      if (!r) return fail(std::move(r).error());
      if ((*r)->size != want) return fail("the picture has an unexpected size");
      // Copied out because the next capture overwrites the segment. Only want bytes are taken, as
      // the segment may be larger; on the error returns `into` keeps its earlier content.
      into.pixels.assign(shm_segment_->data, shm_segment_->data + want);
      into.width = m.width;
      into.height = m.height;
      return {};
    }
  }
  auto r = ask<xcb_get_image_reply_t>(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display_.root, m.x, m.y, static_cast<std::uint16_t>(m.width),
                    static_cast<std::uint16_t>(m.height), ~0u),
      xcb_get_image_reply, "GetImage");
  if (!r) return fail(std::move(r).error());
  const int len = xcb_get_image_data_length(r->get());
  if (len < 0 || static_cast<std::size_t>(len) != want) return fail("the picture has an unexpected size");
  const std::uint8_t* data = xcb_get_image_data(r->get());
  into.pixels.assign(data, data + want);
  into.width = m.width;
  into.height = m.height;
  return {};
}

// Gives none when the index is out of range, the request fails or the pointer is on another
// monitor. Without cursor names the shape stays Default.
std::optional<CursorAt> CaptureSide::read_cursor(std::size_t index) {
  if (index >= monitors_.size()) return std::nullopt;
  xcb_connection_t* c = display_.get();
  int rx = 0, ry = 0;
  proto::CursorShape shape = proto::CursorShape::Default;
  if (cursor_names_) {
    auto r = own(xcb_xfixes_get_cursor_image_and_name_reply(c, xcb_xfixes_get_cursor_image_and_name(c), nullptr));
    if (!r) return std::nullopt;
    rx = r->x;
    ry = r->y;
    shape = cursor_shape_of(text_of(xcb_xfixes_get_cursor_image_and_name_name(r.get()),
                                    xcb_xfixes_get_cursor_image_and_name_name_length(r.get())));
  } else {
    auto r = own(xcb_query_pointer_reply(c, xcb_query_pointer(c, display_.root), nullptr));
    if (!r) return std::nullopt;
    rx = r->root_x;
    ry = r->root_y;
  }
  auto at = scale_to_monitor(monitors_[index], rx, ry);
  if (!at) return std::nullopt;
  return CursorAt{at->first, at->second, shape};
}

}  // namespace quorvel::screen
