#include "daemon/run/ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/socket_open.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/run/admission.hpp"
#include "daemon/run/forward_streams.hpp"
#include "daemon/run/host_key_line.hpp"
#include "mesh/forward_pump.hpp"
#include "mesh/question.hpp"
#include "p2p/connection_strand.hpp"
#include "proto/audit.hpp"
#include "proto/body_io.hpp"
#include "proto/forward.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

using boost::asio::ip::tcp;
namespace ev = proto::audit_event;
constexpr auto no_throw = boost::asio::as_tuple(boost::asio::use_awaitable);

constexpr auto request_limit = std::chrono::seconds(30);
constexpr auto opening_limit = std::chrono::seconds(30);
constexpr auto connect_limit = std::chrono::seconds(10);
constexpr std::size_t request_frame_bytes = 4096;
constexpr std::size_t max_ssh_keys = 16;
constexpr std::uintmax_t max_ssh_key_bytes = 8192;
constexpr std::uint64_t idle_code = 408;
constexpr std::string_view idle_reason = "idle";

constexpr std::uint8_t opening_tcp = 1;
constexpr std::uint8_t opening_ssh_keys = 2;

const Logger& log() {
  static const Logger l = log_for("quorveld::ports");
  return l;
}

struct Counters {
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

bool port_allowed(const Trust& trust, const proto::EndpointId& peer, std::uint16_t port) {
  const auto ranges = trust.allowed_port_ranges(peer);
  return std::any_of(ranges.begin(), ranges.end(),
                     [port](const proto::PortRange& r) { return r.first <= port && port <= r.second; });
}

// 127.0.0.1 first, then ::1; the second attempt's error when neither answers.
Task<Result<tcp::socket>> connect_local_port(std::uint16_t port) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::system::error_code last;
  for (auto address : {boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                       boost::asio::ip::address(boost::asio::ip::address_v6::loopback())}) {
    tcp::socket socket(executor);
    const auto error = co_await connect_socket(socket, tcp::endpoint(address, port));
    if (!error) co_return std::move(socket);
    last = error;
  }
  co_return fail(Error::from_errno(last.value()));
}

Task<void> forward_port_stream(p2p::QuicBiStream stream, std::uint16_t port, Semaphore::Permit pair_permit,
                               Semaphore::Permit total_permit, std::shared_ptr<Counters> counters,
                               std::filesystem::path ssh) {
  std::array<std::uint8_t, 1> opening{};
  auto opened = co_await with_timeout(opening_limit, read_exact(*stream.recv, opening));
  if (!opened) {
    refuse_stream(stream, stream_refused_code);
    co_return;
  }
  if (opening[0] == opening_tcp) {
    auto connected = co_await with_timeout(connect_limit, connect_local_port(port));
    if (!connected) {
      refuse_stream(stream, port_unreachable_code);
      co_return;
    }
    tcp::socket socket = std::move(*connected);
    counters->connections.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const bool clean = co_await mesh::pump_forward_bytes(*stream.recv, *stream.send, socket, counters->received,
                                                         counters->sent);
    if (!clean) {
      refuse_stream(stream, stream_refused_code);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    co_return;
  }
  if (opening[0] == opening_ssh_keys) {
    auto read_keys = [ssh] { return read_ssh_host_keys(ssh); };
    auto keys = co_await run_blocking(std::move(read_keys));
    auto sent = co_await proto::send_frame(*stream.send, keys);
    if (sent) (void)co_await stream.send->finish();
    co_return;
  }
  refuse_stream(stream, stream_refused_code);
}

struct Request {
  std::uint16_t port = 0;
  bool allowed = false;
};

Task<Result<Request>> answer_port_request(const Agent& agent, p2p::Connection& conn, const proto::EndpointId& peer) {
  auto stream = co_await conn.accept_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto request = co_await proto::recv_frame_limited<proto::PortRequest>(*stream->recv, request_frame_bytes);
  if (!request) co_return fail(request.error().to_error());
  Request out{request->port, port_allowed(*agent.trust, peer, request->port)};
  append_audit_record(*agent.audit, peer,
                      ev::PortOpen{out.port, out.allowed ? proto::Outcome(proto::outcome::Ok{})
                                                         : proto::Outcome(proto::outcome::Refused{
                                                               "no rule allows it"})});
  log().info("port requested peer={} port={} allowed={}", crypto::format_endpoint_id(peer), out.port, out.allowed);
  proto::PortAnswer answer = out.allowed ? proto::PortAnswer(proto::port_answer::Accepted{})
                                         : proto::PortAnswer(proto::port_answer::Refused{port_refusal_text(out.port)});
  const auto encoded = proto::encode_body(answer);
  if (auto answered = co_await mesh::answer_question(*stream->send, encoded); !answered)
    co_return fail(std::move(answered).error());
  if (!out.allowed) (void)co_await stream->send->stopped();
  co_return out;
}

}  // namespace

std::string port_refusal_text(std::uint16_t port) {
  return fmt::format("you may not use port {} of this machine; an admin can allow it with a rule", port);
}

std::shared_ptr<Semaphore> PortLimits::limit_for(const proto::EndpointId& peer, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  std::erase_if(limits_, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = limits_[{peer, port}];
  if (auto live = entry.lock()) return live;
  auto created = std::make_shared<Semaphore>(forwarded_streams_per_port);
  entry = created;
  return created;
}

std::vector<std::string> read_ssh_host_keys(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    const bool utf8 = is_utf8(name);
    if (utf8 && name.starts_with("ssh_host_") && name.ends_with("_key.pub")) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> keys;
  for (const auto& path : paths) {
    if (keys.size() == max_ssh_keys) break;
    std::error_code fe;
    if (!std::filesystem::is_regular_file(path, fe)) continue;
    const auto size = std::filesystem::file_size(path, fe);
    if (fe || size > max_ssh_key_bytes) continue;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    if (!in) continue;
    const std::string text = std::move(whole).str();
    if (!is_utf8(text)) continue;
    if (auto line = check_host_key_line(text)) keys.push_back(std::move(*line));
  }
  return keys;
}

PortService::PortService(Agent agent, std::filesystem::path ssh) : agent_(std::move(agent)), ssh_(std::move(ssh)) {}

Task<void> PortService::accept(std::shared_ptr<p2p::Connection> conn) {
  const AdmitsPeer admits_ports = [](const Trust& trust, const proto::EndpointId& peer) {
    return trust.may_use_ports(peer);
  };
  auto guard = co_await admit_connection(agent_, conn, admits_ports);
  if (!guard) co_return;
  const proto::EndpointId peer = conn->remote_id();
  const std::string peer_text = crypto::format_endpoint_id(peer);

  auto request = co_await with_timeout(request_limit, answer_port_request(agent_, *conn, peer));
  if (!request) {
    if (request.error().kind() == ErrorKind::timed_out && !conn->close_reason()) {
      conn->close(idle_code, idle_reason);
    } else {
      log().info("port request failed: {} peer={}", request.error().text(), peer_text);
    }
    co_return;
  }
  if (!request->allowed) co_return;
  const std::uint16_t port = request->port;

  auto counters = std::make_shared<Counters>();
  auto pair_limit = per_port_->limit_for(peer, port);
  auto trust_changes = agent_.trust->generation().reader();
  std::string reason;
  for (;;) {
    if (!port_allowed(*agent_.trust, peer, port)) {
      log().warn("port no longer allowed; disconnecting peer={} port={}", peer_text, port);
      conn->close(unauthorized_code, unauthorized_reason);
      reason = "revoked";
      break;
    }
    NextStream next;
    bool source_gone = false;
    const bool got_stream =
        co_await detail::race_first(wait_forward_stream(*conn, pair_limit, next),
                                    wait_trust_change(trust_changes, source_gone));
    if (!got_stream) {
      if (source_gone) {
        conn->close(unauthorized_code, unauthorized_reason);
        reason = "revoked";
        break;
      }
      // A stream taken while the change was seen is the peer's connection:
      // it goes on below when the port is still allowed, not dropped.
      if (!next.stream || !*next.stream || !port_allowed(*agent_.trust, peer, port)) continue;
    }
    if (!next.stream || !*next.stream) {
      auto closed = conn->close_reason();
      if (closed &&
          (closed->kind == p2p::CloseReason::Kind::application || closed->kind == p2p::CloseReason::Kind::local))
        reason = "closed";
      else
        reason = next.stream ? next.stream->error().text() : std::string("closed");
      break;
    }
    auto stream = std::move(**next.stream);
    auto total = total_->try_acquire();
    if (!total) {
      refuse_stream(stream, stream_refused_code);
      continue;
    }
    // On the connection's strand, like the daemon's requests: the bytes
    // between the socket and the stream then stay on one thread.
    boost::asio::co_spawn(p2p::connection_strand(*conn),
             forward_port_stream(std::move(stream), port, std::move(*next.permit), std::move(*total), counters, ssh_),
             boost::asio::detached);
  }
  append_audit_record(*agent_.audit, peer,
                      ev::PortClose{port, counters->connections.load(), counters->received.load(),
                                    counters->sent.load(), reason});
}

}  // namespace quorvel::daemon
