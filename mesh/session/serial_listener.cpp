/*
 * Carries bytes between one TCP client and the session's channels. One coroutine accepts clients,
 * each client has a coroutine that reads it, and the main loop writes to whichever client is
 * current. They share a Listener without a lock, so all must run on one strand. When the channel
 * towards the client closes, the main loop closes the sockets, which ends the pending accept and
 * read.
 */
#include "mesh/session/serial_listener.hpp"

#include "base/socket_open.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace quorvel::mesh::session {

namespace {

using boost::asio::ip::tcp;
// Errors come back as a value beside the result, so a lost client ends a loop without an
// exception.
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Listener {
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<tcp::socket> client;
  // Tells the accept loop that a failed accept is the end and not a passing error.
  bool ended = false;

  void drop(const std::shared_ptr<tcp::socket>& socket) {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    // A reader whose client was replaced comes here after the new client is stored. The comparison
    // keeps it from clearing the newcomer.
    if (client == socket) client.reset();
  }
};

Task<void> read_client(std::shared_ptr<Listener> listener, std::shared_ptr<tcp::socket> socket,
                       SerialChannels channels) {
  SerialBytes buffer(max_chunk_bytes);
  for (;;) {
    auto [error, n] = co_await socket->async_read_some(boost::asio::buffer(buffer), no_throw);
    if (error) break;
    // Only the n bytes just read are copied; the buffer is used again for the next read.
    SerialBytes chunk(buffer.begin(), buffer.begin() + n);
    auto sent = co_await channels.from_local.send(std::move(chunk));
    if (!sent) break;
  }
  listener->drop(socket);
}

Task<void> accept_clients(std::shared_ptr<Listener> listener, SerialChannels channels) {
  auto executor = co_await boost::asio::this_coro::executor;
  while (!listener->ended) {
    auto [error, socket] = co_await accept_socket(listener->acceptor, listener->acceptor.get_executor());
    if (error) {
      if (listener->ended || error == boost::asio::error::operation_aborted) break;
      continue;  // one failed accept (out of descriptors, a reset) is not the listener's end
    }
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    boost::system::error_code ignored;
    client->set_option(tcp::no_delay(true), ignored);
    // Closing the old socket makes its pending read fail, which ends its reader.
    if (listener->client) listener->drop(listener->client);
    listener->client = client;
    boost::asio::co_spawn(executor, read_client(listener, client, channels), boost::asio::detached);
  }
}

}  // namespace

Task<void> serve_serial_listener(tcp::acceptor acceptor, SerialChannels channels) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(std::move(acceptor));
  boost::asio::co_spawn(executor, accept_clients(listener, channels), boost::asio::detached);
  for (;;) {
    auto command = co_await channels.to_local.recv();
    if (!command) break;
    auto* chunk = std::get_if<SerialBytes>(&*command);
    // This copy keeps the socket alive if another client takes over during the write, and a write
    // error then drops the old client, not the new one.
    auto client = listener->client;
    if (!chunk || !client) continue;
    auto [error, n] = co_await boost::asio::async_write(*client, boost::asio::buffer(*chunk), no_throw);
    if (error) listener->drop(client);
  }
  // Set before the acceptor closes, so that the accept loop sees it when its accept fails.
  listener->ended = true;
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
  if (listener->client) listener->drop(listener->client);
  channels.close();
}

}  // namespace quorvel::mesh::session
