// The frames a caller sends to quorvel-net, as the helper reads them:
// whatever reads as a message must encode again and read back the same.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/memory_stream.hpp"
#include "ip/net_pipe.hpp"

namespace {

using namespace quorvel;

Task<void> read_all(std::span<const std::uint8_t> input) {
  BytesRecvStream pipe({input.begin(), input.end()}, 7);
  for (;;) {
    auto frame = co_await ip::read_pipe_frame(pipe);
    if (!frame) co_return;
    auto item = ip::pipe_item_of<ip::CallerMessage>(std::move(*frame));
    if (!item || !item->as_message()) continue;
    const auto body = proto::encode_body(*item->as_message());
    auto again = proto::decode_body<ip::CallerMessage>(body);
    if (!again || !(*again == *item->as_message())) std::abort();
    (void)ip::first_version_of(*again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  block_on(read_all(std::span(data, size)));
  return 0;
}
