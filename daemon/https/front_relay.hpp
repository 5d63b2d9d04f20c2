#pragma once
// A message's body passed on as it comes, and the local service's answer to
// one request passed to the client: for front_request.cpp, which sends the
// request, and front_answer.cpp, which passes the answer (apart, they
// compile side by side).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <functional>
#include <optional>
#include <span>
#include <tuple>

#include "daemon/https/front_connection.hpp"

namespace quorvel::daemon::https::detail {

namespace beast = boost::beast;
namespace http = beast::http;

// How passing a message's body ended; `reading` tells a failure to read
// the input from a failure to write the output.
struct Relayed {
  boost::system::error_code error;
  bool reading = false;
  bool failed() const { return static_cast<bool>(error); }
};

// Copies the body of the message that `parser` has read the head of, from
// `input` to `output` through `serializer`, by way of `chunk`: what each read
// brings goes on at once, so that an event stream or a slow upload is not
// held back until the chunk is full.
template <bool is_request, class In, class Out>
Task<Relayed> relay_body(In& input, beast::flat_buffer& buffer, http::parser<is_request, http::buffer_body>& parser,
                         Out& output, http::serializer<is_request, http::buffer_body>& serializer,
                         std::span<char> chunk) {
  boost::system::error_code ec;
  // The head goes ahead alone only while the body is still to come, so that
  // it is not held back (an answer that streams events, a request that waits
  // for "100 Continue"); otherwise head and body leave in one write.
  if (!parser.is_done() && buffer.size() == 0) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(output, serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Relayed{ec, false};
  }
  while (!serializer.is_done()) {
    if (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      std::tie(ec, std::ignore) = co_await http::async_read_some(input, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Relayed{ec, true};
      parser.get().body().size = chunk.size() - parser.get().body().size;
      parser.get().body().data = chunk.data();
      parser.get().body().more = !parser.is_done();
    } else {
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      parser.get().body().more = false;
    }
    std::tie(ec, std::ignore) = co_await http::async_write(output, serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Relayed{ec, false};
  }
  co_return Relayed{};
}

// What became of the local service's answer to one request.
struct Answer {
  // The head of the last answer read.
  std::optional<http::response_parser<http::buffer_body>> parser;
  // The service gave no final answer: its connection failed or closed first.
  boost::system::error_code unanswered;
  // It switched protocols for an upgrade request: the caller joins the two.
  bool switching = false;
  // The final answer is passed on (its head went, or is going, to the client).
  bool passing = false;
  // Passing an answer to the client failed.
  boost::system::error_code failed;
  // The final answer said that the service closes its connection after it.
  bool service_closes = false;
  bool ended_badly() const { return unanswered || failed; }
};

// Reads the local service's answer to `request` and passes it to the
// client: each interim answer (1xx) as soon as it arrives, as a client that
// sent "Expect: 100-continue" waits for one before it sends its body, then
// the final answer with its body as it comes. A switch of protocols for an
// upgrade request stops at its head. The final answer's "connection" header
// is the front's own for the client's connection: it closes when
// `client_stays` says no as the head goes, or when only the end of the
// stream ends the answer's body; the service's word on its own connection
// (which closes after each answer) is not passed on.
Task<void> pass_answer(beast::tcp_stream& service, beast::flat_buffer& service_buffer, TlsStream& client,
                       const http::request_header<>& request, bool upgrade, const std::function<bool()>& client_stays,
                       std::span<char> chunk, Answer& out);

}  // namespace quorvel::daemon::https::detail
