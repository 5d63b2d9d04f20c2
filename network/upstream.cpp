/*
 * Sends a DNS question to upstream servers over UDP with a fallback to TCP, over TLS or over
 * HTTPS, and gives back one answer or the last error. ask_upstreams puts recently failed servers
 * last and runs race_upstreams under a time limit; the race starts servers one after another, each
 * through ask_upstream_server, which picks the transport. The shared Upstreams holds the failure
 * marks, the kept TLS connections and the HTTPS clients, each under a mutex of its own. All three
 * use server_key as their key, and no lock is held across a co_await.
 */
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
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/socket_open.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "proto/body.hpp"
#include "proto/dns_checks.hpp"

namespace quorvel::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const Logger log = log_for("quorvel_network::upstream");
// Makes an awaited operation return its error code in a tuple instead of throwing, so each caller
// has to look at the code first.
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

asio::ip::address to_asio(const proto::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
  return asio::ip::address_v6(ip.v6_octets());
}

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

// Tests the TC bit of the header's third byte: the server cut the answer to fit a datagram.
bool truncated(const ip::DnsMessage& m) { return m.size() >= 3 && (m[2] & 0x02) != 0; }

// One question and one answer in the framing that DNS uses on TCP and TLS: two length bytes, high
// byte first, then the message. A question of 300 bytes goes out as 0x01 0x2C and the 300 bytes,
// in a single write. After a failure the stream may stand in the middle of a message, so the
// caller must not use it again.
template <class Stream>
Task<Result<ip::DnsMessage>> exchange_length_prefixed(Stream& stream, const ip::DnsQuestion& question) {
  const auto& q = question.message;
  // Two bytes hold at most 65535; a size of 65536 would be sent as length 0.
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

// Skips datagrams that do not match the question, such as an answer to something else, and goes on
// receiving. It has no time limit of its own; ask_plain sets one around it.
Task<Result<ip::DnsMessage>> receive_udp_answer(udp::socket& socket, const ip::DnsQuestion& question) {
  // No UDP payload is larger than this, so a datagram is never cut on receipt.
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), no_throw);
    if (ec) co_return fail(io_error(ec));
    std::span<const std::uint8_t> got(buffer.data(), n);
    if (ip::answer_matches_question(question, got)) co_return ip::DnsMessage(got.begin(), got.end());
  }
}

// Asks over UDP and repeats the question until an answer or a socket error comes; the number of
// repeats has no limit here, so the caller must bound the time. An answer with the TC bit is
// thrown away and the same question asked over TCP.
Task<Result<ip::DnsMessage>> ask_plain(proto::SocketAddr at, ip::DnsQuestion question) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec = open_socket(socket, at.ip.is_v4() ? udp::v4() : udp::v6());
  // Port 0 lets the system choose the local port. After the connect the kernel delivers only
  // datagrams from this server's address and port.
  if (!ec) socket.bind(udp::endpoint(at.ip.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (!ec) socket.connect(udp::endpoint(to_asio(at.ip), at.port), ec);
  if (ec) co_return fail(io_error(ec));
  for (;;) {
    auto [sec, sn] = co_await socket.async_send(asio::buffer(question.message), no_throw);
    if (sec) co_return fail(io_error(sec));
    auto waiting = receive_udp_answer(socket, question);
    auto got = co_await with_timeout(udp_resend_time, std::move(waiting));
    // The same bytes go out again on the same socket, ID included, so a late answer to an earlier
    // sending still counts.
    if (!got && got.error().kind() == ErrorKind::timed_out) continue;
    if (!got) co_return fail(std::move(got).error());
    if (!truncated(*got)) co_return std::move(*got);
    break;
  }
  auto connected = co_await mesh::connect_tcp(at);
  if (!connected) co_return fail(std::move(connected).error());
  co_return co_await exchange_length_prefixed(*connected, question);
}

// Puts a connection back with the present time, so idleness counts from its last use. When the
// server's list is full the connection is let go instead.
void return_tls_connection(Upstreams& upstreams, const UpstreamServer& server,
                           std::shared_ptr<mesh::TlsConnection> conn) {
  std::lock_guard lock(upstreams.pool_mutex);
  auto& list = upstreams.pool[server_key(server)];
  if (list.size() >= tls_pool_per_server) return;
  list.emplace_back(real_clock().steady_now(), std::move(conn));
}

// Asks over a kept connection if there is one, otherwise over a new one. Only a connection that
// has just carried a complete, matching answer is kept again; leftover bytes on another could be
// read as the next answer.
Task<Result<ip::DnsMessage>> ask_tls(std::shared_ptr<Upstreams> upstreams, UpstreamServer server, std::string host,
                                     proto::SocketAddr at, ip::DnsQuestion question) {
  std::shared_ptr<mesh::TlsConnection> pooled;
  {
    std::lock_guard lock(upstreams->pool_mutex);
    const auto now = real_clock().steady_now();
    for (auto it = upstreams->pool.begin(); it != upstreams->pool.end();) {
      auto& list = it->second;
      // Each ask clears out the idle connections of all servers, not just its own. Emptied lists
      // leave the map, which is why back() below needs no check.
      std::erase_if(list, [&](const auto& e) { return now - e.first >= tls_idle_limit; });
      if (list.empty()) {
        it = upstreams->pool.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = upstreams->pool.find(server_key(server)); it != upstreams->pool.end()) {
      // Takes the connection returned last. It leaves the pool while in use, so two questions
      // never share a stream.
      pooled = std::move(it->second.back().second);
      it->second.pop_back();
      if (it->second.empty()) upstreams->pool.erase(it);
    }
  }
  // The server may have closed a kept connection meanwhile, so a failure here is not reported; the
  // question is asked again on a new connection.
  if (pooled) {
    auto answer = co_await exchange_length_prefixed(pooled->stream, question);
    if (answer) {
      return_tls_connection(*upstreams, server, std::move(pooled));
      co_return answer;
    }
  }
  // The protocol name by which a TLS client asks for DNS over TLS.
  std::vector<std::string> alpn{"dot"};
  auto connecting = mesh::connect_tls(upstreams->tls, at, host, std::move(alpn));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  auto answer = co_await exchange_length_prefixed((*conn)->stream, question);
  if (!answer) co_return fail(std::move(answer).error());
  return_tls_connection(*upstreams, server, std::move(*conn));
  co_return answer;
}

Task<Result<mesh::WebAnswer>> run_kept_https_request(std::shared_ptr<Upstreams> upstreams, std::string key,
                                               proto::SocketAddr at, mesh::WebRequest request);

Task<Result<ip::DnsMessage>> ask_https(std::shared_ptr<Upstreams> upstreams, proto::dns::upstream::Https server,
                                       proto::SocketAddr at, ip::DnsQuestion question) {
  mesh::WebRequest request;
  request.method = "POST";
  request.host = server.host;
  request.path = server.path;
  request.headers = {{"content-type", "application/dns-message"}, {"accept", "application/dns-message"}};
  request.body = question.message;
  request.most_body = most_https_answer;
  request.limit = https_ask_limit;
  std::string key = server_key(UpstreamServer(server));
  auto running = run_kept_https_request(upstreams, std::move(key), at, std::move(request));
  // The limit is set around the whole run, so a failed kept connection and its replacement share
  // it.
  auto answer = co_await mesh::within_web_limit(https_ask_limit, std::move(running));
  if (!answer) co_return fail(std::move(answer).error());
  // Other statuses go on to the check below, which decides by the body.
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

// Belongs to ask_upstreams, not to the race's coroutine, so an answer already in hand outlives a
// race that is cut off by the time limit. The first text of last_error is what an empty server
// list reports.
struct RaceState {
  std::vector<UpstreamServer> servers;
  std::vector<std::pair<std::size_t, SteadyTime>> in_flight;
  std::optional<ip::DnsMessage> answer;
  Error last_error{"there is no server"};
};

void drop_mark(Upstreams& upstreams, const UpstreamServer& server) {
  std::lock_guard lock(upstreams.marks_mutex);
  upstreams.marks.erase(server_key(server));
}

// Each turn starts at most one more server, then waits for an outcome or for the stagger time to
// pass. A refusal or an error leads straight to the next turn and so to the next server; silence
// leads there after the stagger, with the silent server still in the race. The first answer that
// is not a refusal or server failure ends it.
Task<void> race_upstreams(std::shared_ptr<Upstreams> upstreams, RaceState& race, const ip::DnsMessage& question,
                          const std::optional<RangeMove>& move, TaskGroup& tasks, Channel<RaceOutcome> done) {
  std::size_t next = 0;
  for (;;) {
    if (next < race.servers.size()) {
      const std::size_t i = next++;
      const auto started = real_clock().steady_now();
      race.in_flight.emplace_back(i, started);
      // Only the address to connect to is moved; marks and kept connections stay under the key of
      // the server as configured.
      const proto::SocketAddr at = moved_address(std::visit([](const auto& s) { return s.at; }, race.servers[i]), move);
      // The lambda captures nothing and takes its values as parameters: those live in the
      // coroutine's frame, while captures would go with the temporary lambda.
      tasks.spawn(
          [](std::shared_ptr<Upstreams> up, UpstreamServer server, proto::SocketAddr at, ip::DnsMessage q,
             std::size_t i, SteadyTime started, Channel<RaceOutcome> done) -> Task<void> {
            auto result = co_await ask_upstream_server(up, std::move(server), at, std::move(q));
            RaceOutcome outcome{i, started, std::move(result)};
            (void)done.try_send(std::move(outcome));
          }(upstreams, race.servers[i], at, question, i, started, done),
          "upstream server");
    }
    // Nobody is left to start or to wait for: the result is the refusal in race.answer, or else
    // last_error.
    if (next >= race.servers.size() && race.in_flight.empty()) co_return;
    std::optional<RaceOutcome> ended;
    bool stagger = false;
    // With no server left to start and no answer in hand, a stagger would change nothing, so this
    // waits until an outcome comes or the caller's limit ends the race.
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
      // Reached only with a refusal in hand: the remaining servers had one more stagger to do
      // better, and now the refusal stands.
      for (const auto& f : race.in_flight) mark_server_failed(*upstreams, race.servers[f.first]);
      co_return;
    }
    std::erase_if(race.in_flight, [&](const auto& f) { return f.first == ended->index; });
    const UpstreamServer& server = race.servers[ended->index];
    if (ended->result) {
      // A refusal drops the mark too, since the server did respond.
      drop_mark(*upstreams, server);
      for (const auto& f : race.in_flight) {
        // Marks only servers that had their full stagger. With 1.5 s, one started 1.52 s ago is
        // marked, one started 0.3 s ago is not.
        if (now - f.second >= upstream_stagger) mark_server_failed(*upstreams, race.servers[f.first]);
      }
      // A later answer replaces an earlier refusal, so among refusals the last one is returned.
      race.answer = std::move(*ended->result);
      if (!refused_or_failed(*race.answer)) co_return;
      continue;
    }
    mark_server_failed(*upstreams, server);
    race.last_error = std::move(ended->result).error().context(proto::dns::server_text(server) + " does not answer");
  }
}

}  // namespace

// Tells answers worth asking another server about from final ones. "No such name" is final, and so
// is a message whose code cannot be read.
bool refused_or_failed(const ip::DnsMessage& answer) {
  const auto code = ip::response_code(answer);
  return code && (*code == ip::rcode_server_failure || *code == ip::rcode_refused);
}

// The key is the server's whole encoding, so entries that differ in any encoded field keep
// separate marks and connections. It is binary and not meant for display.
std::string server_key(const UpstreamServer& server) {
  const auto bytes = proto::encode_body(server);
  return std::string(bytes.begin(), bytes.end());
}

// Moves an IPv4 address from the network's /20 range to this computer's, keeping the low 12 bits
// and the port. Other addresses come back unchanged.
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

// Never returns null: a failure is logged and another context used, so plain servers, which need
// no certificates, can still be asked.
std::shared_ptr<Upstreams> load_system_roots() {
  auto ctx = mesh::system_tls_context();
  if (!ctx) {
    log.warn("this computer has no certificates to trust: {}", ctx.error().text());
    return tls_config_with_roots("");
  }
  return std::make_shared<Upstreams>(std::move(*ctx));
}

std::shared_ptr<Upstreams> tls_config_with_roots(const std::string& pem) {
  auto ctx = mesh::tls_context_with_roots(pem);
  if (!ctx) {
    log.warn("the given certificates cannot be read: {}", ctx.error().text());
    return std::make_shared<Upstreams>(mesh::client_tls_context());
  }
  return std::make_shared<Upstreams>(std::move(*ctx));
}

// Notes the time of the failure, renewing an older mark, and drops the server's kept connections
// so that the next ask connects anew. The three locks are taken one after another, never nested,
// so there is no lock order to keep.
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

// Clears what is stored, not what is in use: a TLS connection out on an exchange can still return
// to the pool afterwards.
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

// Asks one server under a message ID of its own and puts the client's ID back into the answer. It
// sets no overall time limit.
Task<Result<ip::DnsMessage>> ask_upstream_server(std::shared_ptr<Upstreams> upstreams, UpstreamServer server,
                                                 proto::SocketAddr at, ip::DnsMessage question) {
  // The ID bytes are written and read by index below, so they must exist.
  if (question.size() < 2) co_return fail("not a question");
  ip::DnsMessage copy = question;
  if (std::holds_alternative<proto::dns::upstream::Https>(server)) {
    // HTTP itself pairs an answer with its request, so the ID can be constant here; the other
    // transports get a random one.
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
  // A client that asked with ID 0xABCD gets 0xABCD back, whatever ID went to the server.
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
    // Marks expire here, when the next question is asked; there is no timer for them.
    std::erase_if(upstreams->marks, [&](const auto& m) { return now - m.second >= failure_mark_life; });
    // Marked servers go last but are not left out, and both groups keep their order: A, B, C with
    // A marked becomes B, C, A. If all are marked, the given order stays.
    std::stable_partition(servers.begin(), servers.end(),
                          [&](const UpstreamServer& s) { return !upstreams->marks.contains(server_key(s)); });
  }
  race.servers = std::move(servers);
  auto* io = co_await this_io_context();
  TaskGroup tasks(*io);
  // Each server sends one outcome at most, so try_send always finds room, even when the race no
  // longer reads.
  Channel<RaceOutcome> done(race.servers.size() + 1);
  auto racing = race_upstreams(upstreams, race, question, move, tasks, done);
  auto finished = co_await with_timeout(upstream_race_limit, std::move(racing));
  tasks.close();
  if (!finished) {
    // A refusal in hand at the time limit is still returned below, and then nobody is marked.
    if (!race.answer) {
      for (const auto& s : race.servers) mark_server_failed(*upstreams, s);
    }
    race.last_error = Error("the servers do not answer");
  }
  if (race.answer) co_return std::move(*race.answer);
  co_return fail(std::move(race.last_error));
}

namespace {

// A kept connection of the server's client when it was made for `at` (a
// client for another address is dropped), after closing those idle too
// long.
std::shared_ptr<mesh::TlsConnection> take_https_connection(Upstreams& upstreams, const std::string& key,
                                                     const proto::SocketAddr& at) {
  std::lock_guard lock(upstreams.https_mutex);
  const auto now = real_clock().steady_now();
  for (auto& entry : upstreams.https) {
    std::erase_if(entry.second.idle, [&](const auto& e) { return now - e.first >= https_idle_limit; });
  }
  // The entry is made even when there is no connection to give, because return_https_connection
  // accepts one only where an entry exists.
  auto [it, made] = upstreams.https.try_emplace(key, Upstreams::HttpsClient{at, {}});
  // The same server can come with another address, for instance after a range move; connections to
  // the old one must not be used for it.
  if (!made && !(it->second.at == at)) it->second = Upstreams::HttpsClient{at, {}};
  if (it->second.idle.empty()) return nullptr;
  auto conn = std::move(it->second.idle.back().second);
  it->second.idle.pop_back();
  return conn;
}

void return_https_connection(Upstreams& upstreams, const std::string& key, const proto::SocketAddr& at,
                             std::shared_ptr<mesh::TlsConnection> conn) {
  std::lock_guard lock(upstreams.https_mutex);
  auto it = upstreams.https.find(key);
  // The entry is gone when the server was marked as failed during the exchange, and differs when
  // another ask used a new address; either way the connection is dropped.
  if (it == upstreams.https.end() || !(it->second.at == at)) return;
  if (it->second.idle.size() >= https_pool_per_server) return;
  it->second.idle.emplace_back(real_clock().steady_now(), std::move(conn));
}

// A request of a DNS-over-HTTPS server on a kept connection when there is
// one (a kept connection that fails is replaced by a new one once), kept
// again afterwards when the server allows.
Task<Result<mesh::WebAnswer>> run_kept_https_request(std::shared_ptr<Upstreams> upstreams, std::string key,
                                               proto::SocketAddr at, mesh::WebRequest request) {
  if (auto kept = take_https_connection(*upstreams, key, at)) {
    bool reusable = false;
    auto answer = co_await mesh::exchange_https(*kept, at, request, true, reusable);
    // Any HTTP status counts as an answer here, so an error page does not cause a second request;
    // ask_https judges the status.
    if (answer) {
      if (reusable) return_https_connection(*upstreams, key, at, std::move(kept));
      co_return answer;
    }
  }
  auto conn = co_await mesh::connect_https(upstreams->tls, at, request.host);
  if (!conn) co_return fail(std::move(conn).error());
  bool reusable = false;
  auto answer = co_await mesh::exchange_https(**conn, at, request, true, reusable);
  if (answer && reusable) return_https_connection(*upstreams, key, at, std::move(*conn));
  co_return answer;
}

}  // namespace

}  // namespace quorvel::network
