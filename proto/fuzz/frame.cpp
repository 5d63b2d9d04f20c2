// Feeds arbitrary bytes to the frame readers through an in-memory stream, in
// small pieces chosen by the first byte: read_frame under a limit, recv_frame
// and recv_known_frame of a five-kind enumeration, frame after frame until the
// stream fails or ends. No input may crash, hang, or make a reader take room
// for a body faster than the body's bytes arrive.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/memory_stream.hpp"
#include "proto/frame.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::proto;

struct Hello {
  std::string name;
  std::optional<std::uint32_t> version;
  QV_RECORD(Hello, name, version)
};
struct Ping {
  QV_RECORD(Ping)
};
struct Addresses {
  std::vector<IpAddr> list;
  QV_TUPLE(Addresses, list)
};
struct Flag {
  bool on = false;
  std::uint64_t at_ms = 0;
  QV_RECORD(Flag, on, at_ms)
};
struct Blob {
  std::vector<std::uint8_t> bytes;
  QV_TUPLE(Blob, bytes)
};
using Event = std::variant<Hello, Ping, Addresses, Flag, Blob>;

// A receive half that checks what each read offers against what came: the
// body buffer may start at first_reserve_bytes and then at most double behind
// bytes that arrived, so an offer above both means a reader reserved for an
// announced length.
class CheckedRecv final : public RecvStream {
 public:
  CheckedRecv(std::vector<std::uint8_t> bytes, std::size_t chunk) : inner_(std::move(bytes), chunk) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (buf.size() > std::max(first_reserve_bytes, 2 * (inner_.consumed() + 1))) std::abort();
    co_return co_await inner_.read_some(buf);
  }

 private:
  BytesRecvStream inner_;
};

// Whether the stream can go on after a receive: a body that did not decode
// leaves it after the frame, anything else leaves it spent.
template <class T>
bool goes_on(const FrameResult<T>& r) {
  return r || r.error().codec() != nullptr;
}

Task<void> read_all(std::uint8_t mode, std::span<const std::uint8_t> input) {
  CheckedRecv stream({input.begin(), input.end()}, 1 + (mode >> 3) * 97);
  for (bool more = true; more;) {
    switch (mode & 3) {
      case 0: more = goes_on(co_await read_frame(stream, std::size_t{1} << (mode >> 2))); break;
      case 1: more = goes_on(co_await recv_frame<Event>(stream)); break;
      case 2: more = goes_on(co_await recv_known_frame<Event>(stream)); break;
      default: more = goes_on(co_await recv_frame_limited<Hello>(stream, 4096)); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  block_on(read_all(data[0], std::span(data + 1, size - 1)));
  return 0;
}
