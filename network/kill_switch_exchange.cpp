/*
 * Asks quorvel-net to drop the exit and waits until it reports that this is done. All requests are
 * built into one buffer and sent at once; after that the exchange only reads. It ends with the
 * first report that settles the matter, or with an error when the connection or the other side
 * fails.
 */
#include "network/kill_switch_exchange.hpp"

#include "ip/local.hpp"
#include "ip/net_pipe.hpp"
#include "ip/net_pipe_client.hpp"

namespace quorvel::network {

namespace {

namespace cm = ip::caller_message;
namespace nm = ip::net_message;

// Introduce{3, Client}, UseExit(none), UseAddresses(none), each a frame of its own.
Result<std::vector<std::uint8_t>> withdraw_frames() {
  std::vector<std::uint8_t> out;
  for (const ip::CallerMessage& message :
       {ip::CallerMessage(cm::Introduce{ip::net_pipe_version, ip::CallerRole::Client}),
        ip::CallerMessage(cm::UseExit{}), ip::CallerMessage(cm::UseAddresses{})}) {
    // Each message is appended to the same buffer, so the order of the list is the order on the
    // wire, with Introduce first.
    auto added = ip::write_wire_message(ip::CallerItem::message(message), out);
    if (!added) return fail(std::move(added).error());
  }
  return out;
}

}  // namespace

Task<Result<void>> kill_switch_off_exchange(const std::filesystem::path& net_pipe) {
  auto connected = co_await ip::connect_local_socket(net_pipe.string());
  if (!connected) {
    co_return fail(std::move(connected).error().context(std::string(ip::net_not_running_text)));
  }
  ip::LocalSocket socket = std::move(*connected);
  auto frames = withdraw_frames();
  if (!frames) co_return fail(std::move(frames).error());
  auto written = co_await write_all(socket, *frames);
  if (!written) co_return fail(std::move(written).error());
  for (;;) {
    auto item = co_await ip::read_wire_message<ip::NetMessage>(socket);
    if (!item) co_return fail(std::move(item).error().context("quorvel-net hung up"));
    const ip::NetMessage* message = item->as_message();
    if (!message) continue;  // a packet from the tunnel device
    if (auto* version = std::get_if<nm::PipeVersion>(message)) {
      if (version->version != ip::net_pipe_version) {
        co_return fail("the network service has another version; restart both");
      }
    } else if (auto* refusal = std::get_if<nm::PipeRefusal>(message)) {
      co_return fail(refusal->text);
    } else if (auto* exit = std::get_if<nm::ExitState>(message)) {
      // Tested before problem: a report with both flags clear is a success even if it carries a
      // problem. With a flag still set and no problem, the withdrawal is not finished and the loop
      // reads on.
      if (!exit->routed && !exit->blocked) co_return Result<void>{};
      if (exit->problem) co_return fail(*exit->problem);
    }
  }
}

}  // namespace quorvel::network
