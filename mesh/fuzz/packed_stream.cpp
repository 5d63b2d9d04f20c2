// Feeds arbitrary bytes, in arbitrary read sizes, to the packed stream's
// reader: whatever arrives must end in data, a clean end or one of the
// reader's errors, within the reader's bounded buffers.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/memory_stream.hpp"
#include "mesh/packed_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size < 2) return 0;
  // The first two bytes shape the reads: the inner stream's chunk size and
  // the reader's buffer size.
  std::size_t chunk = std::size_t{data[0]} + 1;
  std::size_t buffer = (std::size_t{data[1]} << 4) + 1;
  std::vector<std::uint8_t> wire(data + 2, data + size);
  mesh::PackedRecv recv(std::make_unique<BytesRecvStream>(std::move(wire), chunk), true);
  block_on([&]() -> Task<void> {
    std::vector<std::uint8_t> buf(buffer);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await recv.read_some(buf);
      if (!n || *n == 0) break;
      if (*n > buf.size()) std::abort();
      total += *n;
    }
    // Every block costs at least 5 input bytes and yields at most 65536.
    if (total > (size / 5 + 1) * mesh::max_block_data_bytes) std::abort();
  }());
  return 0;
}
