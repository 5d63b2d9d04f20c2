#include "screen/clipboard.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvel::screen {
namespace {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

}  // namespace

struct Clipboard::State {
  XDisplay display;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, targets = 0, property = 0;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> offered;  // what we set, while we own the selection
  // The answer to our own last ConvertSelection.
  bool waiting = false;
  std::optional<std::optional<std::string>> answer;
  bool ended = false;
};

Clipboard::~Clipboard() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  // Wakes the serving thread from its wait for events.
  xcb_connection_t* c = state_->display.get();
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.window = state_->window;
  ev.format = 32;
  ev.type = state_->property;
  xcb_send_event(c, 0, state_->window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
  if (thread_.joinable()) thread_.join();
}

Result<void> Clipboard::open() {
  if (state_) return {};
  auto display = connect_x_display();
  if (!display) return fail(std::move(display).error());
  auto s = std::make_shared<State>();
  s->display = std::move(*display);
  xcb_connection_t* c = s->display.get();
  s->window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, s->window, s->display.root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  s->clipboard = intern(c, "CLIPBOARD");
  s->utf8 = intern(c, "UTF8_STRING");
  s->targets = intern(c, "TARGETS");
  s->property = intern(c, "QUORVEL_CLIPBOARD");
  if (!s->clipboard || !s->utf8 || !s->targets || !s->property) return fail("the desktop's clipboard cannot be used");
  state_ = s;
  thread_ = std::thread([this] { serve(); });
  return {};
}

void Clipboard::serve() {
  State& s = *state_;
  xcb_connection_t* c = s.display.get();
  for (;;) {
    xcb_generic_event_t* ev = xcb_wait_for_event(c);
    if (!ev) {
      std::lock_guard lock(s.mutex);
      s.ended = true;
      s.answer.emplace(std::nullopt);
      s.changed.notify_all();
      return;
    }
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST) {
      auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
      std::optional<std::string> text;
      {
        std::lock_guard lock(s.mutex);
        text = s.offered;
      }
      xcb_atom_t prop = req->property == XCB_ATOM_NONE ? req->target : req->property;
      if (text && req->target == s.targets) {
        const std::uint32_t list[] = {s.targets, s.utf8, XCB_ATOM_STRING};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32, 3, list);
      } else if (text && (req->target == s.utf8 || req->target == XCB_ATOM_STRING)) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, req->target, 8,
                            static_cast<std::uint32_t>(text->size()), text->data());
      } else {
        prop = XCB_ATOM_NONE;
      }
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = req->time;
      n.requestor = req->requestor;
      n.selection = req->selection;
      n.target = req->target;
      n.property = prop;
      xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    } else if (type == XCB_SELECTION_CLEAR) {
      std::lock_guard lock(s.mutex);
      s.offered.reset();
    } else if (type == XCB_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      std::optional<std::string> text;
      if (n->property != XCB_ATOM_NONE) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, s.window, n->property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                                             (max_clipboard_bytes + 3) / 4),
                                         nullptr);
        if (r && r->format == 8 && r->type != s.targets)
          text.emplace(static_cast<const char*>(xcb_get_property_value(r)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
      }
      std::lock_guard lock(s.mutex);
      if (s.waiting) {
        s.answer.emplace(std::move(text));
        s.changed.notify_all();
      }
    } else if (type == XCB_CLIENT_MESSAGE) {
      std::lock_guard lock(s.mutex);
      if (s.ended) {
        std::free(ev);
        return;
      }
    }
    std::free(ev);
  }
}

std::optional<std::string> Clipboard::get_text() {
  if (!open()) return std::nullopt;
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.offered) return s.offered;
    s.waiting = true;
    s.answer.reset();
  }
  xcb_connection_t* c = s.display.get();
  xcb_convert_selection(c, s.window, s.clipboard, s.utf8, s.property, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::unique_lock lock(s.mutex);
  const bool got = s.changed.wait_for(lock, std::chrono::seconds(1), [&] { return s.answer.has_value(); });
  s.waiting = false;
  if (!got) return std::nullopt;
  return std::move(*s.answer);
}

Result<void> Clipboard::set_text(const std::string& text) {
  if (auto r = open(); !r) return r;
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.offered = text;
  }
  xcb_connection_t* c = s.display.get();
  xcb_set_selection_owner(c, s.window, s.clipboard, XCB_CURRENT_TIME);
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, s.clipboard), nullptr);
  const bool owner = r && r->owner == s.window;
  std::free(r);
  if (!owner) return fail("the desktop's clipboard did not take the text");
  return {};
}

}  // namespace quorvel::screen
