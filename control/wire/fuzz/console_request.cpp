// Website console requests as the server reads them from a frame: whatever
// decodes must encode and decode again to an equal request.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "control/wire/console_request.hpp"
#include "proto/body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto request = wire::decode_console_request(std::span<const std::uint8_t>(data, size));
  if (!request) return 0;
  const auto bytes = proto::encode_body(*request);
  auto again = wire::decode_console_request(bytes);
  if (!again || !(*again == *request) || proto::encode_body(*again) != bytes) std::abort();
  return 0;
}
