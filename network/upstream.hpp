#pragma once
// Asking the upstream DNS servers of the private network's name server.
//
//   ask_upstreams   a staggered race over the servers, unmarked ones first:
//                   the next server starts after 1.5 s or at once when one
//                   fails; an answer ends the race unless it is a server
//                   failure or a refusal, which is kept as a fallback; the
//                   whole race ends after 5 s ("the servers do not answer")
//   one server      plain DNS over UDP (resent every second, TCP when the
//                   answer is truncated), DNS over TLS (ALPN "dot", up to 4
//                   connections a server kept 8 s), DNS over HTTPS (POST of
//                   application/dns-message, ID 0, over HTTP/1.1
//                   connections kept open 32 s for the server's address);
//                   the answer always carries the client's ID
//
// A failed server is marked for 30 s and asked last; a mark also drops its
// pooled connections. The TLS settings trust the system's certificate store
// (OpenSSL's default paths, SSL_CERT_FILE and SSL_CERT_DIR included), or
// given roots.

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "ip/dns.hpp"
#include "mesh/web_client/web_client.hpp"
#include "proto/address.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::network {

using proto::dns::UpstreamServer;

inline constexpr auto upstream_race_limit = std::chrono::seconds(5);
inline constexpr auto upstream_stagger = std::chrono::milliseconds(1500);
inline constexpr auto failure_mark_life = std::chrono::seconds(30);
inline constexpr auto udp_resend_time = std::chrono::seconds(1);
inline constexpr auto tls_idle_limit = std::chrono::seconds(8);
inline constexpr std::size_t tls_pool_per_server = 4;
inline constexpr auto https_ask_limit = std::chrono::seconds(5);
inline constexpr auto https_idle_limit = std::chrono::seconds(32);
inline constexpr std::size_t https_pool_per_server = 4;
inline constexpr std::size_t most_https_answer = 65535;

// The network's IPv4 /20 and the block this computer uses for it instead.
struct RangeMove {
  proto::Ipv4Addr network;
  proto::Ipv4Addr here;
};

// The tables' key of a server: its encoding, so that two servers are the
// same exactly when the variant and every field are.
std::string server_key(const UpstreamServer& server);

struct Upstreams {
  explicit Upstreams(std::shared_ptr<boost::asio::ssl::context> tls) : tls(std::move(tls)) {}
  std::shared_ptr<boost::asio::ssl::context> tls;

  std::mutex pool_mutex;
  std::map<std::string, std::vector<std::pair<SteadyTime, std::shared_ptr<mesh::TlsConnection>>>> pool;

  // The HTTPS client of each DNS-over-HTTPS server: the address it was
  // made for and its idle connections with the time each was put back.
  struct HttpsClient {
    proto::SocketAddr at;
    std::vector<std::pair<SteadyTime, std::shared_ptr<mesh::TlsConnection>>> idle;
  };
  std::mutex https_mutex;
  std::map<std::string, HttpsClient> https;

  std::mutex marks_mutex;
  std::map<std::string, SteadyTime> marks;
};

// Never fails: without a usable store it logs a warning and trusts nothing.
std::shared_ptr<Upstreams> load_system_roots();
// Trusts exactly the PEM certificates of `pem` (none: trusts nothing).
std::shared_ptr<Upstreams> tls_config_with_roots(const std::string& pem);

Task<Result<ip::DnsMessage>> ask_upstreams(std::shared_ptr<Upstreams> upstreams, std::vector<UpstreamServer> servers,
                                           ip::DnsMessage question, std::optional<RangeMove> move);

Task<Result<ip::DnsMessage>> ask_upstream_server(std::shared_ptr<Upstreams> upstreams, UpstreamServer server,
                                                 proto::SocketAddr at, ip::DnsMessage question);

// A server failure or a refusal (response code 2 or 5): an answer that
// tells nothing of the name. The race keeps it only as a fallback; the
// name server counts it as a question its servers did not answer well.
bool refused_or_failed(const ip::DnsMessage& answer);

void mark_server_failed(Upstreams& upstreams, const UpstreamServer& server);
void forget_upstream_state(Upstreams& upstreams);

proto::SocketAddr moved_address(const proto::SocketAddr& at, const std::optional<RangeMove>& move);

}  // namespace quorvel::network
