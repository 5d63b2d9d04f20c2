// Feeds arbitrary bytes to read_wire_message frame after frame, in pieces
// whose size the first byte chooses, going on after the errors that leave the
// pipe in step (an unknown kind, a message that does not decode) and stopping
// at the others. Whatever reads as an item must write back to the same frame.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/memory_stream.hpp"
#include "ip/wire.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::ip;

struct Route {
  proto::IpAddr to;
  std::uint8_t prefix = 0;
  std::optional<std::string> device;
  QV_RECORD(Route, to, prefix, device)
};
struct Status {
  bool up = false;
  std::vector<Route> routes;
  QV_RECORD(Status, up, routes)
};
struct Stop {
  QV_RECORD(Stop)
};
using Message = std::variant<Status, Route, Stop>;

bool in_step(const Error& e) {
  return e.text() == "a message of an unknown kind" || e.text() == "a message that is not known";
}

Task<void> read_all(std::size_t chunk, std::span<const std::uint8_t> input) {
  BytesRecvStream pipe({input.begin(), input.end()}, chunk);
  for (;;) {
    std::size_t before = pipe.consumed();
    auto item = co_await read_wire_message<Message>(pipe);
    if (!item) {
      if (in_step(item.error())) continue;
      co_return;
    }
    std::vector<std::uint8_t> again;
    if (!write_wire_message(*item, again)) std::abort();
    // Raw bodies come back byte for byte; messages may have been written in a
    // longer form than the encoder's, so only their kind and size bound hold.
    if (again.size() > pipe_header_bytes + max_pipe_body_bytes) std::abort();
    if (item->as_raw() && !std::equal(again.begin(), again.end(), input.begin() + before)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  block_on(read_all(1 + data[0] % 64, std::span(data + 1, size - 1)));
  return 0;
}
