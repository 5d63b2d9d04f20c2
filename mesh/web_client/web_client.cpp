/*
 * Carries out HTTPS requests with Boost.Asio coroutines, OpenSSL and nghttp2. https_request bounds
 * one whole run by the request's limit: connect_tls opens the socket and shakes hands,
 * connect_https looks at the protocol agreed on, and exchange_https sends the request and gathers
 * the answer. A non-null TlsConnection::h2 leads through the HTTP/2 session, a null one through
 * the HTTP/1.1 reader. The session's callbacks find the running request through
 * TlsConnection::current, which exchange_h2 sets and clears, so one exchange must end before the
 * next starts on the same connection.
 */
#include "mesh/web_client/web_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "base/socket_open.hpp"
#include "base/timeout.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;

// One request on an HTTP/2 connection, as the session's callbacks see it.
struct H2Exchange {
  // -1 matches no stream, so exchange_of finds nothing until the request is submitted and its id
  // stored here.
  std::int32_t stream = -1;
  bool closed = false;
  std::uint32_t error_code = 0;
  // Set when the body would pass most_body; later data is dropped, and the failure is reported
  // once the stream has closed.
  bool too_much = false;
  std::size_t most_body = 0;
  // Borrowed from the WebRequest, which must outlive the exchange.
  const std::vector<std::uint8_t>* body = nullptr;
  std::size_t sent = 0;
  WebAnswer answer;
};

void H2SessionFree::operator()(nghttp2_session* s) const { nghttp2_session_del(s); }

std::string BodyTooLong::debug() const { return fmt::format("BodyTooLong {{ most: {} }}", most); }

namespace {

// Makes co_await give a tuple headed by the error code, so a failed read or write is handled as a
// value and not as an exception.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

asio::ip::address to_asio(const proto::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
  return asio::ip::address_v6(ip.v6_octets());
}

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Puts the limit into both the text and the typed detail, so a caller can recognise this failure
// without parsing the message.
Error too_long(std::size_t most) {
  Error e(fmt::format("more than {} bytes", most), ErrorKind::invalid_data);
  auto detail = std::make_shared<BodyTooLong>();
  detail->most = most;
  e.set_detail(std::move(detail));
  return e;
}

// Reads an HTTP/1.1 answer: status line, headers, then a body by its
// length, in chunks, or up to the end of the connection.
// `reusable` tells whether the connection may carry another request: the
// body had a known end, nothing came after it and the server keeps it open.
Task<Result<WebAnswer>> read_web_answer(asio::ssl::stream<tcp::socket>& stream, std::size_t most_body,
                                        bool& reusable) {
  // Early returns leave the connection marked as used up; only a body with a known end can change
  // this.
  reusable = false;
  // The head and what arrives with it are bounded too: a server that never
  // ends its head fails the request instead of filling the memory.
  asio::streambuf buffer(most_body + 65536);
  auto [hec, hn] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", no_throw);
  if (hec) co_return fail(io_error(hec));
  // async_read_until may read past the blank line. hn counts up to and including it, so whatever
  // follows stays in the buffer as the start of the body.
  std::string head(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(hn));
  buffer.consume(hn);
  WebAnswer answer;
  const auto line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11 and the reason starts at 13. Twelve
  // characters is the shortest line holding a code, which keeps the fixed offsets inside the
  // string.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) co_return fail("the server does not speak HTTP");
  std::from_chars(status_line.data() + 9, status_line.data() + 12, answer.status);
  answer.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  std::optional<std::size_t> length;
  bool chunked = false;
  bool closing = status_line.rfind("HTTP/1.0", 0) == 0;
  std::size_t at = line_end + 2;
  // The head ends with an empty line, so each search for a line end succeeds; the empty line
  // itself has no colon and is skipped.
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    std::string line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-length") {
      std::size_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      length = n;
    } else if (name == "transfer-encoding" && lower.find("chunked") != std::string::npos) {
      chunked = true;
    } else if (name == "connection" && lower.find("close") != std::string::npos) {
      closing = true;
    }
  }
  // Moves n bytes from the front of the buffer to the body. It checks nothing itself: callers
  // first make sure that n bytes are buffered and that the body stays within most_body.
  auto take = [&](std::size_t n) {
    auto data = buffer.data();
    answer.body.insert(answer.body.end(), asio::buffers_begin(data),
                       asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n));
    buffer.consume(n);
  };
  // Chunked framing is tested first because it overrides a content-length when both are present.
  if (chunked) {
    for (;;) {
      auto [cec, cn] = co_await asio::async_read_until(stream, buffer, "\r\n", no_throw);
      if (cec) co_return fail(io_error(cec));
      std::string size_line(asio::buffers_begin(buffer.data()),
                            asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(cn));
      buffer.consume(cn);
      std::size_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character, so "1a4" before
      // the line end gives 420.
      std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
      if (size == 0) break;
      if (answer.body.size() + size > most_body) co_return fail(too_long(most_body));
      // Two bytes of line end follow the chunk's data. With a chunk of 420 bytes and 100 bytes
      // already buffered, 322 more are read.
      if (buffer.size() < size + 2) {
        auto [rec, rn] =
            co_await asio::async_read(stream, buffer, asio::transfer_exactly(size + 2 - buffer.size()), no_throw);
        if (rec) co_return fail(io_error(rec));
      }
      take(size);
      buffer.consume(2);
    }
    // A chunked body ends with an empty line (trailers are not expected).
    auto [tec, tn] = co_await asio::async_read_until(stream, buffer, "\r\n", no_throw);
    // async_read_until consumes nothing, so a lone line end shows as tn == 2 with exactly 2 bytes
    // buffered. A trailer raises tn and extra bytes enlarge the buffer; either rules out reuse,
    // but the answer is still returned.
    reusable = !tec && tn == 2 && buffer.size() == 2 && !closing;
    co_return answer;
  }
  if (length) {
    // Refused on the announced length alone, before waiting for the rest of the body.
    if (*length > most_body) co_return fail(too_long(most_body));
    if (buffer.size() < *length) {
      auto [rec, rn] =
          co_await asio::async_read(stream, buffer, asio::transfer_exactly(*length - buffer.size()), no_throw);
      if (rec) co_return fail(io_error(rec));
    }
    take(*length);
    // Bytes beyond the announced length would be mistaken for the start of the next answer, so
    // they rule out reuse.
    reusable = buffer.size() == 0 && !closing;
    co_return answer;
  }
  // With neither a length nor chunks, the end of the connection ends the body, so reusable stays
  // false.
  for (;;) {
    if (answer.body.size() + buffer.size() > most_body) co_return fail(too_long(most_body));
    take(buffer.size());
    auto [rec, rn] = co_await asio::async_read(stream, buffer, asio::transfer_at_least(1), no_throw);
    if (rec) break;
  }
  // The read that ended the loop may still have left bytes in the buffer.
  if (answer.body.size() + buffer.size() > most_body) co_return fail(too_long(most_body));
  take(buffer.size());
  co_return answer;
}

// Gives null between exchanges and for a stream other than the current one. The callbacks then
// ignore the event, so late frames of an abandoned stream cannot touch a newer request.
H2Exchange* exchange_of(void* user_data, std::int32_t stream) {
  auto* x = static_cast<TlsConnection*>(user_data)->current;
  return x && x->stream == stream ? x : nullptr;
}

int on_h2_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                 const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
  auto* x = exchange_of(user_data, frame->hd.stream_id);
  if (!x || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_size);
  if (n != ":status") return 0;
  const auto* v = reinterpret_cast<const char*>(value);
  unsigned status = 0;
  std::from_chars(v, v + value_size, status);
  // An informational head is followed by the real one.
  if (status >= 200) x->answer.status = status;
  return 0;
}

// Over the limit only this stream is cancelled; returning 0 keeps the session alive. The reset is
// merely queued here: the next flush_h2 writes it, and the closing of the stream then ends the
// loop in exchange_h2.
int on_h2_data(nghttp2_session* session, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t size,
               void* user_data) {
  auto* x = exchange_of(user_data, stream);
  if (!x || x->too_much) return 0;
  if (x->answer.body.size() + size > x->most_body) {
    x->too_much = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    return 0;
  }
  x->answer.body.insert(x->answer.body.end(), data, data + size);
  return 0;
}

// Runs for a normal end, with error code 0, as well as for a reset by either side.
int on_h2_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code, void* user_data) {
  if (auto* x = exchange_of(user_data, stream)) {
    x->closed = true;
    x->error_code = error_code;
  }
  return 0;
}

// The flag belongs to the connection because it must outlast the request: the running one may
// still finish, but exchange_h2 starts no further one.
int on_h2_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<TlsConnection*>(user_data)->goaway = true;
  return 0;
}

// nghttp2 calls this while flush_h2 collects output. A body of 40000 bytes with room for 16384 at
// a time goes out as 16384, 16384 and 7232, the last with the end flag; an empty body gives 0
// bytes and the flag at once.
ssize_t read_h2_body(nghttp2_session*, std::int32_t stream, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
  auto* x = exchange_of(user_data, stream);
  if (!x || !x->body) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t n = std::min(length, x->body->size() - x->sent);
  std::copy_n(x->body->data() + x->sent, n, buf);
  x->sent += n;
  if (x->sent == x->body->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The session keeps &conn as its user data, so the connection must not move while the session
// lives. The settings are only queued here and go out with the first flush_h2.
bool start_h2(TlsConnection& conn) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_h2_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_h2_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_h2_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_h2_frame);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_client_new(&session, callbacks, &conn);
  // The session holds its own copy of the callbacks, so the set can go whether or not the session
  // was made.
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;
  conn.h2.reset(session);
  return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
}

// Writes what the session has to send.
Task<Result<void>> flush_h2(TlsConnection& conn) {
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(conn.h2.get(), &data);
    if (n < 0) co_return fail(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    // The returned bytes are valid only until the next call into the session, so they are copied;
    // this also joins many frames into one write.
    out.insert(out.end(), data, data + n);
  }
  if (out.empty()) co_return Result<void>{};
  auto [wec, wn] = co_await asio::async_write(conn.stream, asio::buffer(out), no_throw);
  if (wec) co_return fail(io_error(wec));
  co_return Result<void>{};
}

Task<Result<WebAnswer>> exchange_h2(TlsConnection& conn, proto::SocketAddr at, const WebRequest& request,
                                    bool& reusable) {
  reusable = false;
  if (conn.goaway) co_return fail("the server closes the connection");
  // A literal IPv6 address needs brackets to keep its colons apart from the port's: "::1" with
  // port 443 becomes "[::1]:443".
  const bool v6_host = proto::IpAddr::parse(request.host) && request.host.find(':') != std::string::npos;
  const std::string authority = fmt::format("{}:{}", v6_host ? "[" + request.host + "]" : request.host, at.port);
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", request.method}, {":scheme", "https"}, {":authority", authority}, {":path", request.path},
      {"user-agent", "quorvel"}};
  for (const auto& h : request.headers) {
    std::string name = h.first;
    // HTTP/2 allows only lower-case field names; the fields starting with a colon must also stay
    // ahead of these.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    fields.emplace_back(std::move(name), h.second);
  }
  if (request.method != "GET") fields.emplace_back("content-length", std::to_string(request.body.size()));
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of fields, so they are built only when fields is complete:
  // a later emplace_back could move the strings.
  for (auto& f : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(f.first.data()),
                             reinterpret_cast<std::uint8_t*>(f.second.data()), f.first.size(), f.second.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  H2Exchange x;
  x.most_body = request.most_body;
  x.body = &request.body;
  nghttp2_data_provider provider{};
  provider.read_callback = read_h2_body;
  conn.current = &x;
  // x lives in this coroutine's frame. Clearing the pointer on every way out, including
  // destruction of the frame in mid-wait, keeps the connection from pointing at a dead exchange.
  struct Release {
    TlsConnection& conn;
    ~Release() { conn.current = nullptr; }
  } release{conn};
  // Without a provider the header frame also ends the request's side of the stream. read_h2_body
  // first runs in flush_h2, when x.stream is already set.
  x.stream = nghttp2_submit_request(conn.h2.get(), nullptr, nva.data(), nva.size(),
                                    request.method == "GET" ? nullptr : &provider, nullptr);
  if (x.stream < 0) co_return fail(nghttp2_strerror(x.stream));
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    // Flushing before the check for closed writes the acknowledgements, window updates and resets
    // queued while receiving, which also matters for a connection that is kept.
    auto flushed = co_await flush_h2(conn);
    if (!flushed) co_return fail(std::move(flushed).error());
    if (x.closed) break;
    if (!nghttp2_session_want_read(conn.h2.get())) co_return fail("the server closed the connection");
    auto [rec, rn] = co_await conn.stream.async_read_some(asio::buffer(buffer), no_throw);
    if (rec) co_return fail(io_error(rec));
    const ssize_t used = nghttp2_session_mem_recv(conn.h2.get(), buffer.data(), rn);
    if (used < 0) co_return fail(nghttp2_strerror(static_cast<int>(used)));
  }
  // Tested before the error code, because the cancel sent by on_h2_data closes the stream with a
  // nonzero code too and would hide the real reason.
  if (x.too_much) co_return fail(too_long(request.most_body));
  // The status is still 0 when the stream ended without a final head.
  if (x.error_code != 0 || x.answer.status == 0) co_return fail("the server reset the request");
  reusable = !conn.goaway;
  co_return std::move(x.answer);
}

}  // namespace

// Verification here covers the certificate chain; matching the certificate to a host is set for
// each connection in connect_tls.
std::shared_ptr<asio::ssl::context> client_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

Result<std::shared_ptr<asio::ssl::context>> system_tls_context() {
  auto ctx = client_tls_context();
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return fail(io_error(ec));
  return ctx;
}

Result<std::shared_ptr<asio::ssl::context>> tls_context_with_roots(const std::string& pem) {
  auto ctx = client_tls_context();
  // An empty text leaves the trust store empty, so verification then fails for every server.
  if (pem.empty()) return ctx;
  boost::system::error_code ec;
  ctx->add_certificate_authority(asio::buffer(pem), ec);
  if (ec) return fail(io_error(ec));
  return ctx;
}

Task<Result<tcp::socket>> connect_tcp(proto::SocketAddr at) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  if (auto ec = co_await connect_socket(socket, tcp::endpoint(to_asio(at.ip), at.port))) co_return fail(io_error(ec));
  boost::system::error_code ignored;
  // The option affects only latency, so failing to set it does not fail the connection.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

Task<Result<std::shared_ptr<TlsConnection>>> connect_tls(std::shared_ptr<asio::ssl::context> tls, proto::SocketAddr at,
                                                         std::string host, std::vector<std::string> alpn) {
  auto ip_host = proto::IpAddr::parse(host);
  if (!ip_host) {
    auto name = proto::dns::normalize_dns_name(host);
    // A name that normalizing would change is refused, not rewritten, so the certificate is
    // checked against exactly what the caller gave.
    if (!name || *name != host) co_return fail("the server's name");
  }
  auto socket = co_await connect_tcp(at);
  if (!socket) co_return fail(std::move(socket).error());
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<TlsConnection>(ex, *tls);
  conn->stream.next_layer() = std::move(*socket);
  SSL* ssl = conn->stream.native_handle();
  std::vector<unsigned char> protos;
  for (const auto& p : alpn) {
    // ALPN names are sent with a length byte before each: "h2" and "http/1.1" become 3 and 9
    // bytes, 12 in all.
    protos.push_back(static_cast<unsigned char>(p.size()));
    protos.insert(protos.end(), p.begin(), p.end());
  }
  if (!protos.empty()) SSL_set_alpn_protos(ssl, protos.data(), static_cast<unsigned>(protos.size()));
  // The handshake below applies these checks, so they must be set before it.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip_host) {
    // An address is matched against the certificate's IP entries. No server name is sent, since
    // that extension carries only DNS names.
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  auto [ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client, no_throw);
  if (ec) co_return fail(io_error(ec));
  co_return conn;
}

Task<Result<std::shared_ptr<TlsConnection>>> connect_https(std::shared_ptr<asio::ssl::context> tls,
                                                           proto::SocketAddr at, std::string host) {
  std::vector<std::string> alpn{"h2", "http/1.1"};
  auto connecting = connect_tls(std::move(tls), at, std::move(host), std::move(alpn));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return conn;
  const unsigned char* chosen = nullptr;
  unsigned chosen_size = 0;
  SSL_get0_alpn_selected((*conn)->stream.native_handle(), &chosen, &chosen_size);
  // chosen stays null when the server picked no protocol; the view is then empty, h2 stays unset
  // and HTTP/1.1 is used.
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosen ? chosen_size : 0) == "h2" && !start_h2(**conn))
    co_return fail("no HTTP/2 session");
  co_return conn;
}

Task<Result<WebAnswer>> exchange_https(TlsConnection& conn, proto::SocketAddr at, const WebRequest& request, bool keep,
                                       bool& reusable) {
  if (conn.h2) {
    auto answer = co_await exchange_h2(conn, at, request, reusable);
    // HTTP/2 is not told about keep; it only limits what the caller learns.
    if (!keep) reusable = false;
    co_return answer;
  }
  const bool v6_host = proto::IpAddr::parse(request.host) && request.host.find(':') != std::string::npos;
  // HTTP/1.1 keeps connections open by default, so only the wish to close is spelled out.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nhost: {}:{}\r\nuser-agent: quorvel\r\n{}", request.method,
                                 request.path, v6_host ? "[" + request.host + "]" : request.host, at.port,
                                 keep ? "" : "connection: close\r\n");
  for (const auto& h : request.headers) head += h.first + ": " + h.second + "\r\n";
  if (request.method != "GET") head += fmt::format("content-length: {}\r\n", request.body.size());
  head += "\r\n";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), request.body.begin(), request.body.end());
  auto [wec, wn] = co_await asio::async_write(conn.stream, asio::buffer(out), no_throw);
  if (wec) co_return fail(io_error(wec));
  auto answer = co_await read_web_answer(conn.stream, request.most_body, reusable);
  if (!keep) reusable = false;
  co_return answer;
}

namespace {

// Takes the request by value because exchange_https refers to it across its waits; this frame
// keeps it and the connection alive until the answer is complete.
Task<Result<WebAnswer>> run_https_request(std::shared_ptr<asio::ssl::context> tls, proto::SocketAddr at,
                                          WebRequest request) {
  auto conn = co_await connect_https(tls, at, request.host);
  if (!conn) co_return fail(std::move(conn).error());
  bool reusable = false;
  co_return co_await exchange_https(**conn, at, request, false, reusable);
}

}  // namespace

Task<Result<WebAnswer>> within_web_limit(Duration limit, Task<Result<WebAnswer>> running) {
  auto answer = co_await with_timeout(limit, std::move(running));
  // Only an error of kind timed_out gets the new text; other errors and answers pass through
  // unchanged.
  if (!answer && answer.error().kind() == ErrorKind::timed_out) co_return fail("the request takes too long");
  co_return answer;
}

Task<Result<WebAnswer>> https_request(std::shared_ptr<asio::ssl::context> tls, proto::SocketAddr at,
                                      WebRequest request) {
  // Copied first, because request is moved from on the next line.
  const Duration limit = request.limit;
  auto running = run_https_request(std::move(tls), at, std::move(request));
  co_return co_await within_web_limit(limit, std::move(running));
}

}  // namespace quorvel::mesh
