// The local service's answer to one request, passed to the front's client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "daemon/https/front_relay.hpp"

namespace quorvel::daemon::https::detail {
namespace asio = boost::asio;
using asio::use_awaitable;

Task<void> pass_answer(beast::tcp_stream& service, beast::flat_buffer& service_buffer, TlsStream& client,
                       const http::request_header<>& request, bool upgrade, const std::function<bool()>& client_stays,
                       std::span<char> chunk, Answer& out) {
  for (;;) {
    auto& answer = out.parser.emplace();
    answer.body_limit(boost::none);
    if (request.method() == http::verb::head) answer.skip(true);
    auto [ec, n] = co_await http::async_read_header(service, service_buffer, answer, asio::as_tuple(use_awaitable));
    if (ec) {
      out.unanswered = ec;
      co_return;
    }
    const unsigned status = answer.get().result_int();
    if (status == 101 && upgrade) {
      out.switching = true;
      co_return;
    }
    if (status < 100 || status >= 200 || status == 101) break;
    // HTTP/1.0 knows no interim answers.
    if (request.version() < 11) continue;
    http::response<http::empty_body> interim{answer.get().base()};
    auto [wec, wn] = co_await http::async_write(client, interim, asio::as_tuple(use_awaitable));
    if (wec) {
      out.failed = wec;
      co_return;
    }
  }
  out.passing = true;
  auto& answer = *out.parser;
  out.service_closes = !answer.get().keep_alive();
  answer.get().keep_alive(client_stays() && !answer.need_eof());
  http::serializer<false, http::buffer_body> to_client{answer.get()};
  const Relayed passed = co_await relay_body(service, service_buffer, answer, client, to_client, chunk);
  out.failed = passed.error;
}

}  // namespace quorvel::daemon::https::detail
