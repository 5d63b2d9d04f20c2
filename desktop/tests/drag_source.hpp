/*
 * Plays the source's half of the XDND protocol over an X connection of its own. A test builds it
 * with the files, finds a target, enters it, and then drops or leaves. Messages go to the window
 * that enter() stored, so enter() comes before leave() and drop(). The window's requests for the
 * list are answered only while serve_until() runs, so it has to run after a drop for the files to
 * arrive. ok() must hold before anything else is called, as the other methods use the connection
 * without checking it.
 */
#pragma once
// Local files dragged onto a window of a test's display as a file manager
// drags them: the X11 drag-and-drop messages to the window, the list of
// files handed over as text/uri-list whenever the window asks for it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop::testing {

class DragSource {
 public:
  DragSource(const std::string& display, std::vector<std::filesystem::path> files) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    for (const auto& f : files) list_ += "file://" + f.string() + "\r\n";
    // The window is never mapped; it exists to own the selection and to be named as the source in
    // each message.
    source_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    atom_ = [this](const char* name) { return XInternAtom(display_, name, False); };
    // The target asks the owner of this selection for the data, so ownership is taken before any
    // message is sent.
    XSetSelectionOwner(display_, atom_("XdndSelection"), source_, CurrentTime);
    XFlush(display_);
  }
  ~DragSource() {
    if (!display_) return;
    XDestroyWindow(display_, source_);
    XCloseDisplay(display_);
  }
  // A copy would destroy the same window and close the same connection twice.
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // The top-level window that takes drops; none until one does.
  Window find_target() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    // Only direct children of the root are looked at, from the bottom of the stack up, and the
    // first match is taken.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        // A missing property also returns Success, with no items, hence the check of the count.
        if (XGetWindowProperty(display_, children[i], atom_("XdndAware"), 0, 1, False, AnyPropertyType, &type, &format,
                               &items, &left, &data) == Success &&
            items > 0)
          found = children[i];
        if (data) XFree(data);
      }
      if (children) XFree(children);
    }
    return found;
  }

  // The drag enters `target` and moves to (x, y) of the screen.
  void enter(Window target, int x, int y) {
    target_ = target;
    // The top byte carries protocol version 5. The lowest bit stays clear, which says that the
    // types offered, here one, are all in this message.
    send("XdndEnter", {long(source_), 5l << 24, long(atom_("text/uri-list")), 0, 0});
    // The position is packed as x in the upper and y in the lower 16 bits: (300, 200) gives 300 *
    // 65536 + 200 = 19661000.
    send("XdndPosition", {long(source_), 0, (long(x) << 16) | y, CurrentTime, long(atom_("XdndActionCopy"))});
  }
  void leave() { send("XdndLeave", {long(source_), 0, 0, 0, 0}); }
  void drop() { send("XdndDrop", {long(source_), 0, CurrentTime, 0, 0}); }

  // Answers the window's requests until `done` holds or the time is up.
  bool serve_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // Xlib may already have read events into its own queue, where poll() on the socket would not
      // see them, so the queue is emptied before waiting.
      while (XPending(display_)) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
        if (e.type == ClientMessage && e.xclient.message_type == atom_("XdndFinished")) finished_ = true;
      }
      // The wait ends after 50 ms at the latest, so `done` and the time limit are checked even
      // when no event comes.
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }
  bool finished() const { return finished_; }
  bool ok() const { return display_ != nullptr; }

 private:
  void send(const char* kind, std::vector<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = atom_(kind);
    e.xclient.format = 32;
    // A client message of format 32 has room for five values.
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(display_, target_, False, NoEventMask, &e);
    XFlush(display_);
  }
  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    // None tells the requestor that it was refused; this stays for any target other than
    // text/uri-list.
    reply.xselection.property = None;
    if (r.target == atom_("text/uri-list") && r.property != None) {
      // The data must be in the property before the notification goes out, because the requestor
      // reads it on that signal.
      XChangeProperty(display_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list_.data()), int(list_.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(display_, r.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  ::Display* display_ = nullptr;
  Window source_ = 0, target_ = 0;
  std::function<Atom(const char*)> atom_;
  std::string list_;
  bool finished_ = false;
};

}  // namespace quorvel::desktop::testing
