#pragma once
// What the subnet and exit offer tasks share. Each offer has a watcher that
// looks at its file every 2 seconds and publishes a change, and a sync task
// that tells the control plane on quorvel/subnet/1 whenever the published
// value changes, again every hour, and sooner after a failure:
//
//   failures in a row   0      1    2    3    4 to 8   9 or more
//   next pass after     0.5 s  1 s  2 s  4 s  8 s      300 s

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/clock.hpp"
#include "base/timeout.hpp"
#include "base/watch.hpp"

namespace quorvel::daemon {

inline constexpr auto offer_check_interval = std::chrono::seconds(2);
inline constexpr auto offer_resend_interval = std::chrono::hours(1);
inline constexpr auto offer_ask_limit = std::chrono::seconds(30);

// The wait after the n-th failure in a row, n counted from 0.
std::chrono::milliseconds offer_retry_delay(std::uint32_t failures);

// Whether the file is there; an entry whose status cannot be read is not.
bool offer_file_there(const std::filesystem::path& path);

// Until `wait` has passed or the watched value changed; false when the
// watch was closed (its writer is gone).
template <class T>
Task<bool> next_offer_pass(Clock& clock, Duration wait, typename Watch<T>::Reader& reader) {
  bool open = true;
  auto changing = [](typename Watch<T>::Reader& r, bool& still_open) -> Task<void> {
    still_open = co_await r.changed();
  }(reader, open);
  (void)co_await detail::race_first(std::move(changing), clock.sleep(wait));
  co_return open;
}

// Closes the watch when its writer's task ends, however it ends, so that
// the sync task that follows it ends too.
template <class T>
struct CloseOnExit {
  Watch<T> watch;
  ~CloseOnExit() { watch.close(); }
};

}  // namespace quorvel::daemon
