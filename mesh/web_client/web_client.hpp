#pragma once
// An HTTPS client: one request on a TLS connection to a given address, the
// server's certificate checked for the request's host (a name, or an IP
// address), HTTP/2 when the server chooses it by ALPN and HTTP/1.1
// otherwise, with the user-agent "quorvel". An answer's body beyond the
// request's most_body fails the request with "more than <n> bytes" (an
// error with the BodyTooLong detail); the time limit bounds the whole
// request ("the request takes too long").
//
// The TLS settings trust the system's certificate store (OpenSSL's default
// paths, SSL_CERT_FILE and SSL_CERT_DIR included), or exactly the
// certificates given. Callers that keep connections open between requests
// (the network service's DNS over TLS and HTTPS) connect and exchange with
// the pieces below themselves.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/ip_addr.hpp"

struct nghttp2_session;

namespace quorvel::mesh {

// TLS 1.2 or later, the server's certificate checked; trusts nothing yet.
std::shared_ptr<boost::asio::ssl::context> client_tls_context();
// The same trusting the system's certificate store.
Result<std::shared_ptr<boost::asio::ssl::context>> system_tls_context();
// The same trusting exactly the PEM certificates of `pem`.
Result<std::shared_ptr<boost::asio::ssl::context>> tls_context_with_roots(const std::string& pem);

struct WebRequest {
  std::string method = "GET";
  std::string host;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::size_t most_body = 16777216;
  Duration limit = std::chrono::seconds(120);
};
struct WebAnswer {
  unsigned status = 0;
  std::string reason;
  std::vector<std::uint8_t> body;
};

// The detail of the error of an answer longer than the request allows.
struct BodyTooLong final : ErrorDetail {
  std::size_t most = 0;
  std::string debug() const override;
};

struct H2Exchange;
struct H2SessionFree {
  void operator()(nghttp2_session* s) const;
};

struct TlsConnection {
  TlsConnection(boost::asio::any_io_executor ex, boost::asio::ssl::context& ctx) : stream(ex, ctx) {}
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
  // Set when the server chose HTTP/2; its session lives as long as the
  // connection and carries one request at a time.
  std::unique_ptr<nghttp2_session, H2SessionFree> h2;
  H2Exchange* current = nullptr;
  bool goaway = false;
};

// A TCP connection to `at` without Nagle's delay.
Task<Result<boost::asio::ip::tcp::socket>> connect_tcp(proto::SocketAddr at);
// A TLS connection to `at` whose certificate must be valid for `host`,
// offering the ALPN names `alpn`.
Task<Result<std::shared_ptr<TlsConnection>>> connect_tls(std::shared_ptr<boost::asio::ssl::context> tls,
                                                         proto::SocketAddr at, std::string host,
                                                         std::vector<std::string> alpn);
// The same offering "h2" and "http/1.1", with the HTTP/2 session set up
// when the server chose it.
Task<Result<std::shared_ptr<TlsConnection>>> connect_https(std::shared_ptr<boost::asio::ssl::context> tls,
                                                           proto::SocketAddr at, std::string host);
// One request on an open connection; `keep` asks the server to keep it,
// and `reusable` tells afterwards whether it may carry another request.
Task<Result<WebAnswer>> exchange_https(TlsConnection& conn, proto::SocketAddr at, const WebRequest& request, bool keep,
                                       bool& reusable);
// `running` within `limit`: "the request takes too long" after it.
Task<Result<WebAnswer>> within_web_limit(Duration limit, Task<Result<WebAnswer>> running);

// One request on a connection of its own, within request.limit.
Task<Result<WebAnswer>> https_request(std::shared_ptr<boost::asio::ssl::context> tls, proto::SocketAddr at,
                                      WebRequest request);

}  // namespace quorvel::mesh
