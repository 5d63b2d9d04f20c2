#include "network/kill_switch_exchange.hpp"

#include <array>

#include "ip/local.hpp"
#include "ip/wire.hpp"

namespace quorvel::network {

namespace {

// Introduce{3, Client}, UseExit(none), UseAddresses(none), each a frame of its own.
constexpr std::array<std::uint8_t, 16> withdraw_frames = {0x00, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x02,
                                                          0x01, 0x05, 0x00, 0x00, 0x02, 0x01, 0x01, 0x00};

}  // namespace

Task<Result<void>> kill_switch_off_exchange(const std::filesystem::path& net_pipe) {
  auto connected = co_await ip::connect_local_socket(net_pipe.string());
  if (!connected) {
    co_return fail(std::move(connected).error().context("the network service is not installed or does not run"));
  }
  ip::LocalSocket socket = std::move(*connected);
  auto written = co_await write_all(socket, withdraw_frames);
  if (!written) co_return fail(std::move(written).error());
  for (;;) {
    auto item = co_await ip::read_wire_message<NetPipeMessage>(socket);
    if (!item) co_return fail(std::move(item).error().context("quorvel-net hung up"));
    const NetPipeMessage* message = item->as_message();
    if (!message) continue;  // a packet from the tunnel device
    if (auto* version = std::get_if<net_message::PipeVersion>(message)) {
      if (version->version != net_pipe_version) {
        co_return fail("the network service has another version; restart both");
      }
    } else if (auto* refusal = std::get_if<net_message::PipeRefusal>(message)) {
      co_return fail(refusal->text);
    } else if (auto* exit = std::get_if<net_message::ExitState>(message)) {
      if (!exit->routed && !exit->blocked) co_return Result<void>{};
      if (exit->problem) co_return fail(*exit->problem);
    }
  }
}

}  // namespace quorvel::network
