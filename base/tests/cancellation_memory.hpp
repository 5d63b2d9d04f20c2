#pragma once
// Asio keeps a little freed memory of cancellation handlers per thread for
// the next handler; a use of such memory after it was freed then reads what
// is still there and goes unnoticed. With that cache full, the next freed
// handler goes back to the heap at once, where a later use shows: a random
// word where a pointer was (a crash), or the sanitizer's report.

#include <array>
#include <boost/asio/cancellation_signal.hpp>

namespace quorvel::testing {

// Leaves this thread's cache of cancellation handler memory full.
inline void fill_cancellation_memory_cache() {
  std::array<boost::asio::cancellation_signal, 4> signals;
  for (auto& s : signals) s.slot().assign([](boost::asio::cancellation_type) {});
}

}  // namespace quorvel::testing
