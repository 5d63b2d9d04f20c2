#pragma once
// Page data that renews itself: a page that shows something the control
// plane keeps holds its own copy and calls refresh_page_data each time it
// draws. A load (a page job) is due
//   - the first time the page is drawn, and when it comes back into view
//     (it was not drawn in the frame before),
//   - when the link becomes connected or stops being connected,
//   - when the link's change count moves,
//   - and at the latest 20 seconds after the last load began.
// At most one load runs per PageData; a load that is due while one runs
// starts in the call that takes the running one's outcome. The page never
// waits: it draws the copy it has and the error of the last failed load.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "desktop/app/app_state.hpp"
#include "desktop/state/page_jobs.hpp"
#include "desktop/ui/ui_context.hpp"

namespace quorvel::desktop {

// The longest a shown page goes without a new load, and the time limit of
// each load's call.
inline constexpr auto page_data_every = std::chrono::seconds(20);

template <class T>
struct PageData {
  std::optional<T> value;            // the last value loaded; kept when a later load fails
  std::optional<std::string> error;  // of the last failed load; cleared by a success
  std::optional<UiJob<T>> job;
  std::optional<std::chrono::steady_clock::time_point> started;
  std::uint64_t last_pass = 0;
  std::uint64_t last_change = 0;
  std::optional<bool> last_connected;
  bool wanted = false;
};

// Called on every draw of the page. `load(endpoint, control)` is the page's
// load, given this device's endpoint and the control plane's id; it runs
// as a page job. True exactly when this call delivered a new value.
template <class T, class Load>
bool refresh_page_data(PageData<T>& data, AppState& state, UiContext& ui, Load&& load,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  const std::uint64_t pass = ui.frame_number();
  const std::uint64_t change = state.link.changes;
  const bool connected = state.link.state.status == LinkStatus::connected;
  if (!data.last_connected || connected != *data.last_connected || change != data.last_change ||
      pass > data.last_pass + 1)
    data.wanted = true;
  data.last_pass = pass;
  data.last_change = change;
  data.last_connected = connected;

  if (data.started && now >= *data.started && now - *data.started > page_data_every) data.wanted = true;
  // While the page is shown it is drawn at least this often, so the time
  // above can run out.
  ui.request_repaint_after(page_data_every);

  bool delivered = false;
  if (auto outcome = take_job_result(data.job)) {
    if (auto* done = std::get_if<Done<T>>(&*outcome)) {
      data.value = std::move(done->value);
      data.error.reset();
      delivered = true;
    } else {
      data.error = std::get<Failed>(*outcome).text;
    }
  }

  if (data.wanted && !data.job && state.link.control && state.endpoint) {
    data.wanted = false;
    data.started = now;
    data.job = spawn_ui_job<T>(state.executor, ui.repainter(), load(state.endpoint, *state.link.control));
  }
  return delivered;
}

// A value that a page job read itself after changing what the data shows,
// in place of a load: it replaces the copy at once, and a load under way is
// dropped, since it began before the change and would bring back the state
// of then.
template <class T>
void put_page_data(PageData<T>& data, T value,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  data.value = std::move(value);
  data.error.reset();
  data.job.reset();
  data.wanted = false;
  data.started = now;
}

}  // namespace quorvel::desktop
