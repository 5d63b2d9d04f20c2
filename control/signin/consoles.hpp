#pragma once
// Website console sessions. An admin's app sets a one-use link (its hash),
// the website enters with the link's secret within 120 seconds, and the
// session that opens is known by the hash of a session secret that only the
// website holds. A session lasts at most 8 hours, and 30 minutes without
// use; a watcher looks every 20 seconds. Everything lives in memory: a
// restart forgets every link, session and wish.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "control/server/caller.hpp"
#include "control/server/control_server.hpp"
#include "crypto/blake3.hpp"
#include "mesh/console_secret.hpp"
#include "proto/console.hpp"

namespace quorvel::signin {

inline constexpr std::chrono::seconds console_link_good{120};
inline constexpr std::chrono::seconds console_session_max{28'800};
inline constexpr std::chrono::seconds console_idle_max{1'800};
inline constexpr std::chrono::seconds console_watch_every{20};
inline constexpr std::size_t max_wishes_per_session = 8;

struct Wish {
  std::uint64_t id = 0;
  std::vector<proto::WishChange> changes;
  SteadyTime asked{};
  std::uint64_t asked_ms = 0;
  std::optional<SteadyTime> fetched;
  std::optional<SteadyTime> yes;
  bool answering = false;
  proto::WishProgress state = proto::wish_progress::Waiting{};
};

struct Session {
  crypto::Hash token{};
  std::string network_id;
  std::string name;
  SteadyTime begun{};
  SteadyTime used{};
  proto::OpenConsole open;
  std::deque<Wish> wishes;
  std::optional<std::uint64_t> asking;
  std::uint32_t nos = 0;
};

struct Console {
  std::optional<std::pair<crypto::Hash, SteadyTime>> link;
  std::optional<crypto::Hash> used_link;
  std::optional<Session> session;
};

struct Consoles {
  // Wish numbers rise across restarts: the counter starts at the wall clock
  // in milliseconds times 1024 plus a random number below 1024.
  Consoles();
  std::mutex mutex;
  std::map<proto::EndpointId, Console> all;
  std::atomic<std::uint64_t> last{0};
};

Consoles& consoles_of(const server::ControlServer& server);

using mesh::console_secret_hash;

// A session within its two limits at `now` (a clock before `begun` or `used` is within).
bool session_live(const Session& s, SteadyTime now);

bool is_website(const server::ControlServer& server, const proto::EndpointId& peer);

// Entered (with the session secret), Closed, or a refusal.
Task<server::Refusable<proto::ConsoleAnswer>> open_console(server::ControlServer server,
                                                           std::array<std::uint8_t, 32> link_secret,
                                                           std::string from);
void end_console(const server::ControlServer& server, const proto::EndpointId& admin,
                 const std::optional<crypto::Hash>& token, std::string_view reason);
// The admin's record; nothing when the console was just ended for it.
server::Refusable<std::optional<server::Caller>> admin_of_session(const server::ControlServer& server,
                                                                  const proto::EndpointId& admin,
                                                                  const crypto::Hash& token);
void note_console_event(const server::ControlServer& server, std::string_view network,
                        const std::optional<proto::EndpointId>& by, std::string_view text);
void note_unanswered_wishes(const server::ControlServer& server, const Session& session);

std::optional<proto::EndpointId> find_console_session(Consoles& consoles, const crypto::Hash& token,
                                                      bool counts_as_use, SteadyTime now);
std::optional<proto::OpenConsole> console_open_info(Consoles& consoles, const proto::EndpointId& admin,
                                                    SteadyTime now);
void set_console_link(Consoles& consoles, const proto::EndpointId& admin, const crypto::Hash& link, SteadyTime now);
std::optional<Session> remove_console(Consoles& consoles, const proto::EndpointId& admin);
std::optional<Session> take_session(Consoles& consoles, const proto::EndpointId& admin,
                                    const std::optional<crypto::Hash>& token);

// The watcher of one session: it stops when the session ends or is
// replaced, or the server is gone.
Task<void> watch_console(std::weak_ptr<server::Inner> inner, proto::EndpointId admin, crypto::Hash token);

}  // namespace quorvel::signin
