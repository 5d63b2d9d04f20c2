#pragma once
// A TCP server on the machine's loopback for the forwarding tests: it
// answers every connection with "<n>:" and then echoes what it reads, n
// counting its connections.

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/stream.hpp"

namespace quorvel::daemon::testing {

struct EchoServer {
  using tcp = boost::asio::ip::tcp;
  static constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

  explicit EchoServer(boost::asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(tcp::v4(), 0)) {
    acceptor.listen();
    boost::asio::co_spawn(ex, serve(acceptor, taken), boost::asio::detached);
  }
  ~EchoServer() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  static Task<void> echo(tcp::socket socket, int n) {
    const std::string hello = std::to_string(n) + ":";
    auto greeted = co_await boost::asio::async_write(socket, boost::asio::buffer(hello), no_throw);
    if (std::get<0>(greeted)) co_return;
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [error, got] = co_await socket.async_read_some(boost::asio::buffer(buffer), no_throw);
      if (error) break;
      auto echoed = co_await boost::asio::async_write(socket, boost::asio::buffer(buffer.data(), got), no_throw);
      if (std::get<0>(echoed)) break;
    }
  }
  static Task<void> serve(tcp::acceptor& acceptor, std::shared_ptr<std::atomic<int>> taken) {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(no_throw);
      if (error) co_return;
      const int n = ++*taken;
      boost::asio::co_spawn(acceptor.get_executor(), echo(std::move(socket), n), boost::asio::detached);
    }
  }

  tcp::acceptor acceptor;
  std::shared_ptr<std::atomic<int>> taken = std::make_shared<std::atomic<int>>(0);
};

}  // namespace quorvel::daemon::testing
