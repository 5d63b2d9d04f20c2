#pragma once
// The serving half of the local pipes: a Unix stream socket at a fixed path
// (mode 0666, so that any local process may connect) whose callers are
// admitted by the user number the kernel reports for them. User 0 is always
// admitted; with a list of allowed users, so is every user of the list, and
// any other caller is closed at once, without a word and without a log line,
// and as fast as such callers come, so that a local user who connects in a
// loop cannot keep the backlog full for those who may speak.
// Without a list, everyone is admitted (the helper's pipe, which asks its
// callers who they are itself).
//
// On quorvel-net's pipe the first allowed user is the network service's
// account: a caller may take the network service's role (`may_be_client`)
// when it is user 0, when there is no list or fewer than two users in it, or
// when it is that first user.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/semaphore.hpp"
#include "base/stream.hpp"
#include "ip/local.hpp"

namespace quorvel::ip {

// An optional "+", then decimal digits of a value that fits 32 bits; else
// "{text} is not a user number".
Result<std::uint32_t> parse_user_number(std::string_view text);

struct LocalCaller {
  LocalSocket socket;
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
  bool may_be_client = false;
};

class LocalListener {
 public:
  struct Impl;
  explicit LocalListener(std::unique_ptr<Impl> impl);
  ~LocalListener();
  LocalListener(LocalListener&&) noexcept;
  LocalListener& operator=(LocalListener&&) noexcept;

  // The next admitted caller. Errors: the accept's (the listener stays
  // usable), or the caller's credentials that cannot be read (that caller is
  // closed).
  Task<Result<LocalCaller>> accept();
  const std::optional<std::vector<std::uint32_t>>& allowed_users() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Replaces whatever is at `path`, binds, listens and opens the socket file
// to everyone. The folder must exist; a path over 107 bytes cannot be bound.
Task<Result<LocalListener>> bind_local_pipe(const std::filesystem::path& path,
                                            std::optional<std::vector<std::uint32_t>> allowed_users);

// The same with the allowed users as texts (the --allow options), read with
// parse_user_number in their order; the first that is no number is the error
// and nothing is bound. An empty list admits only user 0.
Task<Result<LocalListener>> bind_local_pipe_for_users(const std::filesystem::path& path,
                                                      const std::vector<std::string>& allow);

// Accepts callers until the task is cancelled and hands each to `serve`,
// which starts the caller's own task and returns. An accept that fails is
// logged as "a caller did not get through: {}" and tried again 200 ms later.
// With a limiter, a permit is taken before each accept and handed over with
// the caller, so that a caller beyond the limit waits in the backlog.
Task<void> accept_local_callers(LocalListener& listener, const Logger& log, Clock& clock,
                                std::function<void(LocalCaller, std::optional<Semaphore::Permit>)> serve,
                                Semaphore* limiter = nullptr);

}  // namespace quorvel::ip
