/*
 * Counts the files of a drag that hovers over an X11 window, from the Xdnd messages that SDL
 * passes on raw. An enter or position message makes note() ask for the drag's list; the answer
 * arrives as a later event at the watch's own window and sets the count. Leave, drop and SDL's own
 * end of a drop set it back to 0. The count that pages read is a separate global, changed through
 * its setter.
 */
#include "desktop/window/file_drag.hpp"

#include <SDL.h>
#include <SDL_syswm.h>

#include <string_view>

#include "base/log.hpp"

namespace quorvel::desktop {

namespace {

// The entries of a text/uri-list that name local files.
std::size_t local_files_in(std::string_view list) {
  // A list of two file: lines and one http: line gives 2.
  std::size_t n = 0;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("file:")) ++n;
  }
  return n;
}

std::size_t dragged_now = 0;

}  // namespace

std::size_t files_dragged_over() { return dragged_now; }
void set_files_dragged_over(std::size_t count) { dragged_now = count; }

struct FileDragWatch::X11 {
  Display* display = nullptr;
  ::Window window = 0;
  // Our own window for the list's answer: SDL takes an answer that comes to
  // its window for the drop.
  ::Window asker = 0;
  Atom enter = 0, position = 0, leave = 0, drop = 0, selection = 0, uri_list = 0, property = 0;
  // The drag over the window, and whether its list was asked for.
  ::Window source = 0;
  bool asked = false;
};

FileDragWatch::FileDragWatch(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL needs its version filled in before the call, to know which layout of the struct it is
  // given.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  auto x = std::make_unique<X11>();
  x->display = info.info.x11.display;
  x->window = info.info.x11.window;
  x->asker = XCreateSimpleWindow(x->display, DefaultRootWindow(x->display), -10, -10, 1, 1, 0, 0, 0);
  if (!x->asker) return;
  x->enter = XInternAtom(x->display, "XdndEnter", False);
  x->position = XInternAtom(x->display, "XdndPosition", False);
  x->leave = XInternAtom(x->display, "XdndLeave", False);
  x->drop = XInternAtom(x->display, "XdndDrop", False);
  x->selection = XInternAtom(x->display, "XdndSelection", False);
  x->uri_list = XInternAtom(x->display, "text/uri-list", False);
  x->property = XInternAtom(x->display, "QUORVEL_DRAGGED", False);
  // Handed over last: when x11_ is set the asker window exists, which note() and the destructor
  // rely on.
  x11_ = std::move(x);
  // SDL keeps these raw events off by default; without this no X11 message would reach note().
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
}

FileDragWatch::~FileDragWatch() {
  // The display is SDL's own connection, so the watch has to be destroyed before SDL closes it.
  if (x11_) XDestroyWindow(x11_->display, x11_->asker);
}

bool FileDragWatch::note(const SDL_Event& e) {
  const std::size_t before = count_;
  if (e.type == SDL_DROPCOMPLETE) {
    count_ = 0;
    if (x11_) x11_->source = 0;
    return count_ != before;
  }
  if (!x11_ || e.type != SDL_SYSWMEVENT || !e.syswm.msg || e.syswm.msg->subsystem != SDL_SYSWM_X11) return false;
  auto& x = *x11_;
  const XEvent& xe = e.syswm.msg->msg.x11.event;
  if (xe.type == ClientMessage && xe.xclient.window == x.window) {
    const Atom kind = xe.xclient.message_type;
    const auto from = static_cast<::Window>(xe.xclient.data.l[0]);
    // Leave and drop clear source, so a second drag from the same window is asked about again.
    if ((kind == x.enter || kind == x.position) && from != x.source) {
      x.source = from;
      x.asked = false;
      count_ = 0;
    }
    if ((kind == x.enter || kind == x.position) && !x.asked) {
      // Position messages repeat while the pointer moves; asked keeps it to one request for a
      // drag.
      x.asked = true;
      XConvertSelection(x.display, x.selection, x.uri_list, x.property, x.asker, CurrentTime);
      XFlush(x.display);
    } else if (kind == x.leave || kind == x.drop) {
      x.source = 0;
      count_ = 0;
    }
  } else if (xe.type == SelectionNotify && xe.xselection.requestor == x.asker) {
    std::size_t files = 0;
    if (xe.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, left = 0;
      unsigned char* data = nullptr;
      // Reads at most 1 << 20 units of 32 bits, which is 4 MiB, and deletes the property once it
      // is read to its end. With format 8, items is the length in bytes.
      if (XGetWindowProperty(x.display, x.asker, x.property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                             &left, &data) == Success &&
          data && format == 8)
        files = local_files_in(std::string_view(reinterpret_cast<const char*>(data), items));
      if (data) XFree(data);
    }
    // An answer that comes after the drag left counts for nothing.
    if (x.source != 0) {
      count_ = files;
      log_for("quorvel::window").debug("{} files dragged over the window", files);
    }
  }
  return count_ != before;
}

}  // namespace quorvel::desktop
