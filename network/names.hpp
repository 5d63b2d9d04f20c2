#pragma once
// The private network's name server, on port 53 of the name server's
// private addresses (the network's /20 with host number 4094, and the IPv6
// prefix with last byte 0x35). The packet engine hands it every UDP
// question to that address; it answers in this order:
//
//   "quorvel"                    no data
//   the network's machines       <machine>.<label>.quorvel: its addresses
//   and records                  records of the settings (addresses, machines)
//   hosts behind a machine       asked of the machine, cached 60 s (10 s failed)
//   other names under .quorvel   no such name
//   a configured domain          its servers
//   the general servers          or the exit's server when none are set;
//                                the browsers' canary name and blocked names
//                                (unless allowed) get "no such name"
//   nothing else                 refused (or no such name under a record)
//
// Own answers, blocked names and cached upstream answers are given at once
// (answer_now); the rest waits in a task of its own (answer_question), at
// most about 5 s. Upstream answers are cached by their smallest TTL, at
// most 600 s, and served with their TTLs lowered by their age.
//
// The name server task (run_name_server) applies the network's DNS
// settings as they change, watches whether the network's servers answer
// (an NS question for the root, retried after 2 s doubling to 30 s while
// they do not) and publishes what the computer's own resolver should send
// here (SystemNameSettings) and what the block lists need. Only servers
// that answer the root's question well reach the internet, and only they
// get every name of the computer. Those of a network without the internet
// refuse, fail or never answer it while they answer the names they hold;
// whether they still do is told apart for the names report, by the
// questions of the programs here: they do when they answer again the last
// one they answered well, or, before they answered any well, when they
// answer the root's question at all and refused or failed none.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/notifier.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "ip/dns.hpp"
#include "network/lists.hpp"
#include "network/upstream.hpp"
#include "proto/address.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::network {

inline constexpr std::string_view product_word = "quorvel";
inline constexpr std::string_view canary_name = "use-application-dns.net";
inline constexpr auto behind_ask_limit = std::chrono::seconds(5);
inline constexpr auto behind_good_life = std::chrono::seconds(60);
inline constexpr auto behind_failed_life = std::chrono::seconds(10);
inline constexpr std::size_t most_behind_entries = 512;
inline constexpr std::size_t most_cache_entries = 4096;
inline constexpr std::uint32_t most_cache_life = 600;
inline constexpr std::size_t most_waiting_questions = 256;

struct SystemNameSettings {
  std::vector<std::string> names;
  std::vector<std::string> search_domains;
  bool all_names = false;
  bool operator==(const SystemNameSettings&) const = default;
};

using BehindAsker =
    std::function<Task<Result<std::vector<proto::IpAddr>>>(proto::EndpointId machine, std::string host)>;

struct CachedAnswer {
  ip::DnsMessage answer;
  std::vector<std::size_t> ttl_offsets;
  SteadyTime stored{};
  std::uint32_t life = 0;
};

struct KeyedHash {
  std::array<std::uint8_t, 16> key{};
  std::size_t operator()(const std::string& bytes) const noexcept;
};

struct BehindEntry {
  std::optional<std::vector<proto::IpAddr>> addresses;
  SteadyTime stored{};
};

struct NameServerState {
  explicit NameServerState(std::shared_ptr<Upstreams> upstreams);

  std::shared_ptr<Upstreams> upstreams;

  mutable std::shared_mutex names_mutex;
  proto::dns::DnsSettings settings;
  std::optional<proto::Map> network_map;
  std::optional<UpstreamServer> exit_server;
  std::optional<proto::Ipv4Addr> local_range;

  std::shared_ptr<BlockLists> block_lists = std::make_shared<BlockLists>();

  std::mutex cache_mutex;
  std::unordered_map<std::string, CachedAnswer, KeyedHash> cache;

  std::mutex health_mutex;
  SteadyTime since{};
  std::uint32_t failures = 0;
  // The servers answered the root's question well: they reach the internet.
  bool answering = false;
  bool reported = false;
  // The servers answer the names they hold, whether or not they reach the
  // internet; the names report tells of silent servers by this.
  bool answer_held_names = false;
  // Of the questions of the programs here that the general servers were
  // asked: the last one they answered well, and whether they refused or
  // failed one (an answer that came back with response code 2 or 5).
  std::optional<ip::DnsMessage> answered_question;
  bool refused_question = false;
  Notifier changed;

  std::mutex warning_mutex;
  std::optional<std::string> last_warning;

  std::mutex behind_mutex;
  std::unordered_map<std::string, BehindEntry, KeyedHash> behind;
  BehindAsker asker;
};

std::shared_ptr<NameServerState> new_name_server_state(std::shared_ptr<Upstreams> upstreams);
void set_names_network_map(NameServerState& state, std::optional<proto::Map> map);
void set_local_range(NameServerState& state, std::optional<proto::Ipv4Addr> range);
void set_exit_name_server(NameServerState& state, std::optional<UpstreamServer> server);
void set_behind_asker(NameServerState& state, BehindAsker asker);

// Where a question's answer comes from.
namespace source {
struct Own {
  ip::AddressResult result;
};
struct Upstream {
  std::vector<UpstreamServer> servers;
  bool general = false;
};
struct NoServer {};
struct Behind {
  proto::EndpointId machine{};
  std::string host;
};
}  // namespace source
using QuestionSource = std::variant<source::Own, source::Upstream, source::NoServer, source::Behind>;

QuestionSource classify_question(const NameServerState& state, const std::string& name);
proto::dns::DnsSettings settings_in_use(const NameServerState& state);

struct Wait {};
// An answer, no answer (the question is dropped) or wait.
using NowOutcome = std::variant<std::monostate, ip::DnsMessage, Wait>;
NowOutcome answer_now(NameServerState& state, std::span<const std::uint8_t> message);
Task<std::optional<ip::DnsMessage>> answer_question(std::shared_ptr<NameServerState> state, ip::DnsMessage message);

void cache_answer(NameServerState& state, const ip::DnsQuestion& question, const ip::DnsMessage& answer);
void clear_answer_cache(NameServerState& state);

// The host's public addresses (port 0) by the name server's own lookups,
// for the block-list downloads.
Task<Result<std::vector<proto::SocketAddr>>> resolve_host(std::shared_ptr<NameServerState> state, std::string host);

bool apply_dns_settings(NameServerState& state, proto::dns::DnsSettings settings);
void set_servers_answer(NameServerState& state, bool answering);
// After a question of the general servers: its answer, or the error when
// none came back.
void report_upstream_result(NameServerState& state, const ip::DnsMessage& question,
                            const Result<ip::DnsMessage>& answer);

struct NameServerArgs {
  std::optional<std::filesystem::path> state_dir;
  std::shared_ptr<NameServerState> state;
  Watch<proto::dns::DnsSettings>::Reader settings;
  Watch<bool>::Reader names_switch;
  Watch<SystemNameSettings> system_names;
};
Task<void> run_name_server(NameServerArgs args);

}  // namespace quorvel::network

namespace quorvel::network {

// What the service's names report shows of the running name server:
// whether settings are in force, whether every name goes to the network's
// servers, the number of blocked names and the problems.
struct NamesView {
  bool has_settings = false;
  bool network_servers = false;
  std::uint64_t blocked = 0;
  std::vector<std::string> problems;
};
NamesView names_view(NameServerState& state);

}  // namespace quorvel::network
