// Feeds arbitrary datagrams to one HalfJoiner: whatever it gives back is a
// packet within the link's limit, and it never keeps more halves than its
// bound. Every packet it gives back must survive a split and a join at the
// first byte's choice of datagram size.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "ip/link_datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::ip;
  if (size < 2) return 0;
  const std::size_t limit = 643 + data[0] * 4;  // a 1280-byte packet still splits
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  HalfJoiner joiner;
  HalfJoiner other;
  std::uint16_t half = 0;
  while (rest.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(rest.size() - 2, (rest[0] << 8) | rest[1]);
    const auto datagram = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    auto packet = joiner.take(datagram);
    if (joiner.waiting() > max_waiting_halves) std::abort();
    if (!packet) continue;
    if (packet->size() > max_link_packet_bytes) std::abort();
    std::optional<Packet> again;
    for (const auto& d : split_link_packet(*packet, limit, [&] { return ++half; })) again = other.take(d);
    if (!again || *again != *packet) std::abort();
  }
  return 0;
}
