// Arbitrary bytes as a probe packet on the endpoint's socket, and as the
// opened body of a candidates probe: neither may crash, and candidates read
// back must survive being sealed and opened again.

#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::p2p::probe;
  static const std::array<std::uint8_t, exported_bytes> shared{1, 2, 3};
  static const Secrets client = secrets_from(shared, false);
  static const Secrets server = secrets_from(shared, true);
  std::span<const std::uint8_t> in(data, size);
  (void)open(server, in);
  if (auto list = parse_candidates(in)) {
    auto again = open(server, make_candidates(client, *list));
    if (!again || again->addresses != *list) __builtin_trap();
  }
  return 0;
}
