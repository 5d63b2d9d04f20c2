#include "network/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "proto/body.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// One request on an HTTP/2 connection, as the session's callbacks see it.
struct H2Exchange {
  std::int32_t stream = -1;
  bool closed = false;
  std::uint32_t error_code = 0;
  bool too_much = false;
  std::size_t most_body = 0;
  const std::vector<std::uint8_t>* body = nullptr;
  std::size_t sent = 0;
  WebAnswer answer;
};

struct H2SessionFree {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

struct TlsConnection {
  explicit TlsConnection(asio::any_io_executor ex, asio::ssl::context& ctx) : stream(ex, ctx) {}
  asio::ssl::stream<tcp::socket> stream;
  // Set when the server chose HTTP/2; its session lives as long as the
  // connection and carries one request at a time.
  std::unique_ptr<nghttp2_session, H2SessionFree> h2;
  H2Exchange* current = nullptr;
  bool goaway = false;
};

namespace {

const Logger log = log_for("quorvel_network::upstream");
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

asio::ip::address to_asio(const proto::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
  return asio::ip::address_v6(ip.v6_octets());
}

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

bool truncated(const ip::DnsMessage& m) { return m.size() >= 3 && (m[2] & 0x02) != 0; }

std::shared_ptr<asio::ssl::context> base_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

Task<Result<tcp::socket>> connect_upstream_tcp(proto::SocketAddr at) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(to_asio(at.ip), at.port), no_throw);
  if (ec) co_return fail(io_error(ec));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

template <class Stream>
Task<Result<ip::DnsMessage>> exchange_length_prefixed(Stream& stream, const ip::DnsQuestion& question) {
  const auto& q = question.message;
  if (q.size() >= 65536) co_return fail("the question is too long");
  std::vector<std::uint8_t> out;
  out.reserve(q.size() + 2);
  out.push_back(static_cast<std::uint8_t>(q.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(q.size()));
  out.insert(out.end(), q.begin(), q.end());
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), no_throw);
  if (wec) co_return fail(io_error(wec));
  std::array<std::uint8_t, 2> len{};
  auto [lec, ln] = co_await asio::async_read(stream, asio::buffer(len), no_throw);
  if (lec) co_return fail(io_error(lec));
  ip::DnsMessage answer((std::size_t{len[0]} << 8) | len[1]);
  auto [aec, an] = co_await asio::async_read(stream, asio::buffer(answer), no_throw);
  if (aec) co_return fail(io_error(aec));
  if (!ip::answer_matches_question(question, answer)) co_return fail("the server answers something else");
  co_return answer;
}

Task<Result<ip::DnsMessage>> receive_udp_answer(udp::socket& socket, const ip::DnsQuestion& question) {
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), no_throw);
    if (ec) co_return fail(io_error(ec));
    std::span<const std::uint8_t> got(buffer.data(), n);
    if (ip::answer_matches_question(question, got)) co_return ip::DnsMessage(got.begin(), got.end());
  }
}

Task<Result<ip::DnsMessage>> ask_plain(proto::SocketAddr at, ip::DnsQuestion question) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(at.ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(at.ip.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (!ec) socket.connect(udp::endpoint(to_asio(at.ip), at.port), ec);
  if (ec) co_return fail(io_error(ec));
  for (;;) {
    auto [sec, sn] = co_await socket.async_send(asio::buffer(question.message), no_throw);
    if (sec) co_return fail(io_error(sec));
    auto waiting = receive_udp_answer(socket, question);
    auto got = co_await with_timeout(udp_resend_time, std::move(waiting));
    if (!got && got.error().kind() == ErrorKind::timed_out) continue;
    if (!got) co_return fail(std::move(got).error());
    if (!truncated(*got)) co_return std::move(*got);
    break;
  }
  auto connected = co_await connect_upstream_tcp(at);
  if (!connected) co_return fail(std::move(connected).error());
  co_return co_await exchange_length_prefixed(*connected, question);
}

// A TLS connection to `at` whose certificate must be valid for `host`.
Task<Result<std::shared_ptr<TlsConnection>>> connect_tls(std::shared_ptr<Upstreams> upstreams, proto::SocketAddr at,
                                                         std::string host, std::vector<std::string> alpn) {
  auto ip_host = proto::IpAddr::parse(host);
  if (!ip_host) {
    auto name = proto::dns::normalize_dns_name(host);
    if (!name || *name != host) co_return fail("the server's name");
  }
  auto socket = co_await connect_upstream_tcp(at);
  if (!socket) co_return fail(std::move(socket).error());
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<TlsConnection>(ex, *upstreams->tls);
  conn->stream.next_layer() = std::move(*socket);
  SSL* ssl = conn->stream.native_handle();
  std::vector<unsigned char> protos;
  for (const auto& p : alpn) {
    protos.push_back(static_cast<unsigned char>(p.size()));
    protos.insert(protos.end(), p.begin(), p.end());
  }
  if (!protos.empty()) SSL_set_alpn_protos(ssl, protos.data(), static_cast<unsigned>(protos.size()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ip_host) {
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

void return_tls_connection(Upstreams& upstreams, const UpstreamServer& server, std::shared_ptr<TlsConnection> conn) {
  std::lock_guard lock(upstreams.pool_mutex);
  auto& list = upstreams.pool[server_key(server)];
  if (list.size() >= tls_pool_per_server) return;
  list.emplace_back(real_clock().steady_now(), std::move(conn));
}

Task<Result<ip::DnsMessage>> ask_tls(std::shared_ptr<Upstreams> upstreams, UpstreamServer server, std::string host,
                                     proto::SocketAddr at, ip::DnsQuestion question) {
  std::shared_ptr<TlsConnection> pooled;
  {
    std::lock_guard lock(upstreams->pool_mutex);
    const auto now = real_clock().steady_now();
    for (auto it = upstreams->pool.begin(); it != upstreams->pool.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const auto& e) { return now - e.first >= tls_idle_limit; });
      if (list.empty()) {
        it = upstreams->pool.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = upstreams->pool.find(server_key(server)); it != upstreams->pool.end()) {
      pooled = std::move(it->second.back().second);
      it->second.pop_back();
      if (it->second.empty()) upstreams->pool.erase(it);
    }
  }
  if (pooled) {
    auto answer = co_await exchange_length_prefixed(pooled->stream, question);
    if (answer) {
      return_tls_connection(*upstreams, server, std::move(pooled));
      co_return answer;
    }
  }
  std::vector<std::string> alpn{"dot"};
  auto connecting = connect_tls(upstreams, at, host, std::move(alpn));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  auto answer = co_await exchange_length_prefixed((*conn)->stream, question);
  if (!answer) co_return fail(std::move(answer).error());
  return_tls_connection(*upstreams, server, std::move(*conn));
  co_return answer;
}

Task<Result<WebAnswer>> run_kept_https_request(std::shared_ptr<Upstreams> upstreams, std::string key,
                                               proto::SocketAddr at, WebRequest request);
Task<Result<WebAnswer>> within_limit(Duration limit, Task<Result<WebAnswer>> running);

Task<Result<ip::DnsMessage>> ask_https(std::shared_ptr<Upstreams> upstreams, proto::dns::upstream::Https server,
                                       proto::SocketAddr at, ip::DnsQuestion question) {
  WebRequest request;
  request.method = "POST";
  request.host = server.host;
  request.path = server.path;
  request.headers = {{"content-type", "application/dns-message"}, {"accept", "application/dns-message"}};
  request.body = question.message;
  request.most_body = most_https_answer;
  request.limit = https_ask_limit;
  std::string key = server_key(UpstreamServer(server));
  auto running = run_kept_https_request(upstreams, std::move(key), at, std::move(request));
  auto answer = co_await within_limit(https_ask_limit, std::move(running));
  if (!answer) co_return fail(std::move(answer).error());
  if (answer->status >= 400 && answer->status <= 599) {
    co_return fail(fmt::format("the server sends {} {} instead", answer->status, answer->reason));
  }
  if (!ip::answer_matches_question(question, answer->body)) co_return fail("the server answers something else");
  co_return std::move(answer->body);
}

struct RaceOutcome {
  std::size_t index = 0;
  SteadyTime started{};
  Result<ip::DnsMessage> result = fail("not asked");
};

struct RaceState {
  std::vector<UpstreamServer> servers;
  std::vector<std::pair<std::size_t, SteadyTime>> in_flight;
  std::optional<ip::DnsMessage> answer;
  Error last_error{"there is no server"};
};

bool fallback_answer(const ip::DnsMessage& m) {
  const auto code = ip::response_code(m);
  return code && (*code == ip::rcode_server_failure || *code == ip::rcode_refused);
}

void drop_mark(Upstreams& upstreams, const UpstreamServer& server) {
  std::lock_guard lock(upstreams.marks_mutex);
  upstreams.marks.erase(server_key(server));
}

Task<void> race_upstreams(std::shared_ptr<Upstreams> upstreams, RaceState& race, const ip::DnsMessage& question,
                          const std::optional<RangeMove>& move, TaskGroup& tasks, Channel<RaceOutcome> done) {
  std::size_t next = 0;
  for (;;) {
    if (next < race.servers.size()) {
      const std::size_t i = next++;
      const auto started = real_clock().steady_now();
      race.in_flight.emplace_back(i, started);
      const proto::SocketAddr at = moved_address(std::visit([](const auto& s) { return s.at; }, race.servers[i]), move);
      tasks.spawn(
          [](std::shared_ptr<Upstreams> up, UpstreamServer server, proto::SocketAddr at, ip::DnsMessage q,
             std::size_t i, SteadyTime started, Channel<RaceOutcome> done) -> Task<void> {
            auto result = co_await ask_upstream_server(up, std::move(server), at, std::move(q));
            RaceOutcome outcome{i, started, std::move(result)};
            (void)done.try_send(std::move(outcome));
          }(upstreams, race.servers[i], at, question, i, started, done),
          "upstream server");
    }
    if (next >= race.servers.size() && race.in_flight.empty()) co_return;
    std::optional<RaceOutcome> ended;
    bool stagger = false;
    if (next >= race.servers.size() && !race.answer) {
      auto got = co_await done.recv();
      if (!got) co_return;
      ended = std::move(*got);
    } else {
      auto waiting = done.recv();
      auto got = co_await with_timeout(upstream_stagger, std::move(waiting));
      if (!got) {
        stagger = true;
      } else if (*got) {
        ended = std::move(**got);
      } else {
        co_return;
      }
    }
    const auto now = real_clock().steady_now();
    if (stagger) {
      if (next < race.servers.size()) continue;
      for (const auto& f : race.in_flight) mark_server_failed(*upstreams, race.servers[f.first]);
      co_return;
    }
    std::erase_if(race.in_flight, [&](const auto& f) { return f.first == ended->index; });
    const UpstreamServer& server = race.servers[ended->index];
    if (ended->result) {
      drop_mark(*upstreams, server);
      for (const auto& f : race.in_flight) {
        if (now - f.second >= upstream_stagger) mark_server_failed(*upstreams, race.servers[f.first]);
      }
      race.answer = std::move(*ended->result);
      if (!fallback_answer(*race.answer)) co_return;
      continue;
    }
    mark_server_failed(*upstreams, server);
    race.last_error = std::move(ended->result).error().context(proto::dns::server_text(server) + " does not answer");
  }
}

}  // namespace

std::string server_key(const UpstreamServer& server) {
  const auto bytes = proto::encode_body(server);
  return std::string(bytes.begin(), bytes.end());
}

proto::SocketAddr moved_address(const proto::SocketAddr& at, const std::optional<RangeMove>& move) {
  if (!move || !at.ip.is_v4()) return at;
  auto o = at.ip.v4_octets();
  const auto& n = move->network.octets;
  if (o[0] != n[0] || o[1] != n[1] || (o[2] & 0xF0) != (n[2] & 0xF0)) return at;
  const auto& h = move->here.octets;
  o[0] = h[0];
  o[1] = h[1];
  o[2] = static_cast<std::uint8_t>((h[2] & 0xF0) | (o[2] & 0x0F));
  return proto::SocketAddr{proto::IpAddr::v4(o), at.port};
}

std::shared_ptr<Upstreams> load_system_roots() {
  auto ctx = base_context();
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    log.warn("this computer has no certificates to trust: {}", ec.message());
    return tls_config_with_roots("");
  }
  return std::make_shared<Upstreams>(std::move(ctx));
}

std::shared_ptr<Upstreams> tls_config_with_roots(const std::string& pem) {
  auto ctx = base_context();
  if (!pem.empty()) {
    boost::system::error_code ec;
    ctx->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) log.warn("the given certificates cannot be read: {}", ec.message());
  }
  return std::make_shared<Upstreams>(std::move(ctx));
}

void mark_server_failed(Upstreams& upstreams, const UpstreamServer& server) {
  {
    std::lock_guard lock(upstreams.marks_mutex);
    upstreams.marks[server_key(server)] = real_clock().steady_now();
  }
  {
    std::lock_guard lock(upstreams.pool_mutex);
    upstreams.pool.erase(server_key(server));
  }
  std::lock_guard lock(upstreams.https_mutex);
  upstreams.https.erase(server_key(server));
}

void forget_upstream_state(Upstreams& upstreams) {
  {
    std::lock_guard lock(upstreams.pool_mutex);
    upstreams.pool.clear();
  }
  {
    std::lock_guard lock(upstreams.https_mutex);
    upstreams.https.clear();
  }
  std::lock_guard lock(upstreams.marks_mutex);
  upstreams.marks.clear();
}

Task<Result<ip::DnsMessage>> ask_upstream_server(std::shared_ptr<Upstreams> upstreams, UpstreamServer server,
                                                 proto::SocketAddr at, ip::DnsMessage question) {
  if (question.size() < 2) co_return fail("not a question");
  ip::DnsMessage copy = question;
  if (std::holds_alternative<proto::dns::upstream::Https>(server)) {
    copy[0] = 0;
    copy[1] = 0;
  } else if (RAND_bytes(copy.data(), 2) != 1) {
    co_return fail("no randomness: the system's random source fails");
  }
  auto parsed = ip::parse_dns_question(copy);
  auto* q = std::get_if<ip::DnsQuestion>(&parsed);
  if (!q) co_return fail("not a question");
  Result<ip::DnsMessage> answer = fail("not asked");
  if (std::holds_alternative<proto::dns::upstream::Plain>(server)) {
    answer = co_await ask_plain(at, std::move(*q));
  } else if (const auto* tls = std::get_if<proto::dns::upstream::Tls>(&server)) {
    std::string host = tls->host;
    answer = co_await ask_tls(upstreams, server, std::move(host), at, std::move(*q));
  } else {
    auto https = std::get<proto::dns::upstream::Https>(server);
    answer = co_await ask_https(upstreams, std::move(https), at, std::move(*q));
  }
  if (!answer) co_return answer;
  (*answer)[0] = question[0];
  (*answer)[1] = question[1];
  co_return answer;
}

Task<Result<ip::DnsMessage>> ask_upstreams(std::shared_ptr<Upstreams> upstreams, std::vector<UpstreamServer> servers,
                                           ip::DnsMessage question, std::optional<RangeMove> move) {
  RaceState race;
  {
    std::lock_guard lock(upstreams->marks_mutex);
    const auto now = real_clock().steady_now();
    std::erase_if(upstreams->marks, [&](const auto& m) { return now - m.second >= failure_mark_life; });
    std::stable_partition(servers.begin(), servers.end(),
                          [&](const UpstreamServer& s) { return !upstreams->marks.contains(server_key(s)); });
  }
  race.servers = std::move(servers);
  auto* io = co_await this_io_context();
  TaskGroup tasks(*io);
  Channel<RaceOutcome> done(race.servers.size() + 1);
  auto racing = race_upstreams(upstreams, race, question, move, tasks, done);
  auto finished = co_await with_timeout(upstream_race_limit, std::move(racing));
  tasks.close();
  if (!finished) {
    if (!race.answer) {
      for (const auto& s : race.servers) mark_server_failed(*upstreams, s);
    }
    race.last_error = Error("the servers do not answer");
  }
  if (race.answer) co_return std::move(*race.answer);
  co_return fail(std::move(race.last_error));
}

namespace {

// Reads an HTTP/1.1 answer: status line, headers, then a body by its
// length, in chunks, or up to the end of the connection.
// `reusable` tells whether the connection may carry another request: the
// body had a known end, nothing came after it and the server keeps it open.
Task<Result<WebAnswer>> read_web_answer(asio::ssl::stream<tcp::socket>& stream, std::size_t most_body,
                                        bool& reusable) {
  reusable = false;
  // The head and what arrives with it are bounded too: a server that never
  // ends its head fails the request instead of filling the memory.
  asio::streambuf buffer(most_body + 65536);
  auto [hec, hn] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", no_throw);
  if (hec) co_return fail(io_error(hec));
  std::string head(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(hn));
  buffer.consume(hn);
  WebAnswer answer;
  const auto line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) co_return fail("the server does not speak HTTP");
  std::from_chars(status_line.data() + 9, status_line.data() + 12, answer.status);
  answer.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  std::optional<std::size_t> length;
  bool chunked = false;
  bool closing = status_line.rfind("HTTP/1.0", 0) == 0;
  std::size_t at = line_end + 2;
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
  const Error too_much(fmt::format("more than {} bytes", most_body));
  auto take = [&](std::size_t n) {
    auto data = buffer.data();
    answer.body.insert(answer.body.end(), asio::buffers_begin(data),
                       asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n));
    buffer.consume(n);
  };
  if (chunked) {
    for (;;) {
      auto [cec, cn] = co_await asio::async_read_until(stream, buffer, "\r\n", no_throw);
      if (cec) co_return fail(io_error(cec));
      std::string size_line(asio::buffers_begin(buffer.data()),
                            asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(cn));
      buffer.consume(cn);
      std::size_t size = 0;
      std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
      if (size == 0) break;
      if (answer.body.size() + size > most_body) co_return fail(too_much);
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
    reusable = !tec && tn == 2 && buffer.size() == 2 && !closing;
    co_return answer;
  }
  if (length) {
    if (*length > most_body) co_return fail(too_much);
    if (buffer.size() < *length) {
      auto [rec, rn] =
          co_await asio::async_read(stream, buffer, asio::transfer_exactly(*length - buffer.size()), no_throw);
      if (rec) co_return fail(io_error(rec));
    }
    take(*length);
    reusable = buffer.size() == 0 && !closing;
    co_return answer;
  }
  for (;;) {
    if (answer.body.size() + buffer.size() > most_body) co_return fail(too_much);
    take(buffer.size());
    auto [rec, rn] = co_await asio::async_read(stream, buffer, asio::transfer_at_least(1), no_throw);
    if (rec) break;
  }
  if (answer.body.size() + buffer.size() > most_body) co_return fail(too_much);
  take(buffer.size());
  co_return answer;
}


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

int on_h2_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code, void* user_data) {
  if (auto* x = exchange_of(user_data, stream)) {
    x->closed = true;
    x->error_code = error_code;
  }
  return 0;
}

int on_h2_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<TlsConnection*>(user_data)->goaway = true;
  return 0;
}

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

bool start_h2(TlsConnection& conn) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_h2_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_h2_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_h2_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_h2_frame);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_client_new(&session, callbacks, &conn);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return false;
  conn.h2.reset(session);
  return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0) == 0;
}

Task<Result<std::shared_ptr<TlsConnection>>> connect_https(std::shared_ptr<Upstreams> upstreams, proto::SocketAddr at,
                                                           std::string host) {
  std::vector<std::string> alpn{"h2", "http/1.1"};
  auto connecting = connect_tls(std::move(upstreams), at, std::move(host), std::move(alpn));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return conn;
  const unsigned char* chosen = nullptr;
  unsigned chosen_size = 0;
  SSL_get0_alpn_selected((*conn)->stream.native_handle(), &chosen, &chosen_size);
  if (std::string_view(reinterpret_cast<const char*>(chosen), chosen ? chosen_size : 0) == "h2" && !start_h2(**conn))
    co_return fail("no HTTP/2 session");
  co_return conn;
}

// Writes what the session has to send.
Task<Result<void>> flush_h2(TlsConnection& conn) {
  std::vector<std::uint8_t> out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(conn.h2.get(), &data);
    if (n < 0) co_return fail(nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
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
  const bool v6_host = proto::IpAddr::parse(request.host) && request.host.find(':') != std::string::npos;
  const std::string authority = fmt::format("{}:{}", v6_host ? "[" + request.host + "]" : request.host, at.port);
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", request.method}, {":scheme", "https"}, {":authority", authority}, {":path", request.path},
      {"user-agent", "quorvel"}};
  for (const auto& h : request.headers) {
    std::string name = h.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    fields.emplace_back(std::move(name), h.second);
  }
  if (request.method != "GET") fields.emplace_back("content-length", std::to_string(request.body.size()));
  std::vector<nghttp2_nv> nva;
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
  struct Release {
    TlsConnection& conn;
    ~Release() { conn.current = nullptr; }
  } release{conn};
  x.stream = nghttp2_submit_request(conn.h2.get(), nullptr, nva.data(), nva.size(),
                                    request.method == "GET" ? nullptr : &provider, nullptr);
  if (x.stream < 0) co_return fail(nghttp2_strerror(x.stream));
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto flushed = co_await flush_h2(conn);
    if (!flushed) co_return fail(std::move(flushed).error());
    if (x.closed) break;
    if (!nghttp2_session_want_read(conn.h2.get())) co_return fail("the server closed the connection");
    auto [rec, rn] = co_await conn.stream.async_read_some(asio::buffer(buffer), no_throw);
    if (rec) co_return fail(io_error(rec));
    const ssize_t used = nghttp2_session_mem_recv(conn.h2.get(), buffer.data(), rn);
    if (used < 0) co_return fail(nghttp2_strerror(static_cast<int>(used)));
  }
  if (x.too_much) co_return fail(fmt::format("more than {} bytes", request.most_body));
  if (x.error_code != 0 || x.answer.status == 0) co_return fail("the server reset the request");
  reusable = !conn.goaway;
  co_return std::move(x.answer);
}

// One request on an open connection; `keep` asks the server to keep it.
Task<Result<WebAnswer>> exchange_https(TlsConnection& conn, proto::SocketAddr at, const WebRequest& request, bool keep,
                                       bool& reusable) {
  if (conn.h2) {
    auto answer = co_await exchange_h2(conn, at, request, reusable);
    if (!keep) reusable = false;
    co_return answer;
  }
  const bool v6_host = proto::IpAddr::parse(request.host) && request.host.find(':') != std::string::npos;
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

Task<Result<WebAnswer>> run_https_request(std::shared_ptr<Upstreams> upstreams, proto::SocketAddr at,
                                          WebRequest request) {
  auto conn = co_await connect_https(upstreams, at, request.host);
  if (!conn) co_return fail(std::move(conn).error());
  bool reusable = false;
  co_return co_await exchange_https(**conn, at, request, false, reusable);
}

// A kept connection of the server's client when it was made for `at` (a
// client for another address is dropped), after closing those idle too
// long.
std::shared_ptr<TlsConnection> take_https_connection(Upstreams& upstreams, const std::string& key,
                                                     const proto::SocketAddr& at) {
  std::lock_guard lock(upstreams.https_mutex);
  const auto now = real_clock().steady_now();
  for (auto& entry : upstreams.https) {
    std::erase_if(entry.second.idle, [&](const auto& e) { return now - e.first >= https_idle_limit; });
  }
  auto [it, made] = upstreams.https.try_emplace(key, Upstreams::HttpsClient{at, {}});
  if (!made && !(it->second.at == at)) it->second = Upstreams::HttpsClient{at, {}};
  if (it->second.idle.empty()) return nullptr;
  auto conn = std::move(it->second.idle.back().second);
  it->second.idle.pop_back();
  return conn;
}

void return_https_connection(Upstreams& upstreams, const std::string& key, const proto::SocketAddr& at,
                             std::shared_ptr<TlsConnection> conn) {
  std::lock_guard lock(upstreams.https_mutex);
  auto it = upstreams.https.find(key);
  if (it == upstreams.https.end() || !(it->second.at == at)) return;
  if (it->second.idle.size() >= https_pool_per_server) return;
  it->second.idle.emplace_back(real_clock().steady_now(), std::move(conn));
}

// A request of a DNS-over-HTTPS server on a kept connection when there is
// one (a kept connection that fails is replaced by a new one once), kept
// again afterwards when the server allows.
Task<Result<WebAnswer>> run_kept_https_request(std::shared_ptr<Upstreams> upstreams, std::string key,
                                               proto::SocketAddr at, WebRequest request) {
  if (auto kept = take_https_connection(*upstreams, key, at)) {
    bool reusable = false;
    auto answer = co_await exchange_https(*kept, at, request, true, reusable);
    if (answer) {
      if (reusable) return_https_connection(*upstreams, key, at, std::move(kept));
      co_return answer;
    }
  }
  auto conn = co_await connect_https(upstreams, at, request.host);
  if (!conn) co_return fail(std::move(conn).error());
  bool reusable = false;
  auto answer = co_await exchange_https(**conn, at, request, true, reusable);
  if (answer && reusable) return_https_connection(*upstreams, key, at, std::move(*conn));
  co_return answer;
}

Task<Result<WebAnswer>> within_limit(Duration limit, Task<Result<WebAnswer>> running) {
  auto answer = co_await with_timeout(limit, std::move(running));
  if (!answer && answer.error().kind() == ErrorKind::timed_out) co_return fail("the request takes too long");
  co_return answer;
}

}  // namespace

Task<Result<WebAnswer>> https_request(std::shared_ptr<Upstreams> upstreams, proto::SocketAddr at, WebRequest request) {
  const Duration limit = request.limit;
  auto running = run_https_request(std::move(upstreams), at, std::move(request));
  co_return co_await within_limit(limit, std::move(running));
}

}  // namespace quorvel::network
