// Feeds arbitrary bytes to the viewer's picture reader as the machine's
// side of a screen stream, in pieces whose size the first byte chooses:
// frames, pictures of JPEG parts and side messages until the stream ends or
// a picture is refused. No input may crash, hang, paint outside the frame
// buffer or take room that the input has not paid for.

#include <cstdint>
#include <span>
#include <vector>

#include "base/memory_stream.hpp"
#include "screen/viewer.hpp"

namespace {

using namespace quorvel;

Task<void> read_all(std::uint8_t chunk, std::span<const std::uint8_t> bytes) {
  BytesRecvStream recv(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::size_t{chunk} + 1);
  screen::ScreenView view;
  Channel<proto::ScreenInput> acks(1 << 20);
  (void)co_await screen::read_pictures(view, recv, &acks);
  if (view.rgba.size() != std::size_t{view.width} * view.height * 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  block_on(read_all(data[0], std::span(data + 1, size - 1)));
  return 0;
}
