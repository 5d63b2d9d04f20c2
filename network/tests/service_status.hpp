#pragma once
// Asking a running quorvel-network for its status until it shows what a test
// waits for; the limit only keeps a broken service from hanging the test.

#include <chrono>
#include <optional>

#include "base/clock.hpp"
#include "base/stream.hpp"
#include "mesh/control/service_pipe.hpp"

namespace quorvel::network::testing {

// The last status seen: the first one for which `done` holds, or the last
// one before the limit.
template <class Done>
Task<std::optional<mesh::ServiceStatus>> status_when(const mesh::ServicePipe& pipe, Done done,
                                                     Duration limit = std::chrono::seconds(30)) {
  std::optional<mesh::ServiceStatus> last;
  const auto until = real_clock().steady_now() + limit;
  while (real_clock().steady_now() < until) {
    auto asked = co_await mesh::service_state(pipe);
    if (asked && *asked) {
      last = **asked;
      if (done(*last)) co_return last;
    }
    co_await real_clock().sleep(std::chrono::milliseconds(100));
  }
  co_return last;
}

}  // namespace quorvel::network::testing
