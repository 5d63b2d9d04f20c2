#pragma once
// The service's local pipe: a Unix stream socket (mode 0666, so that any
// local process may connect) whose callers are admitted by the user number
// the kernel reports for them: 0 always, others when an --allow names them.
// A caller that is not admitted is closed at once, without an answer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "ip/local.hpp"

namespace quorvel::network {

// An optional "+", then decimal digits of a value that fits 32 bits; else
// "{text} is not a user number".
Result<std::uint32_t> parse_user_number(std::string_view text);

class PipeListener {
 public:
  struct Impl;
  explicit PipeListener(std::unique_ptr<Impl> impl);
  ~PipeListener();
  PipeListener(PipeListener&&) noexcept;
  PipeListener& operator=(PipeListener&&) noexcept;

  // The next connection with the caller's user number.
  struct Caller {
    ip::LocalSocket socket;
    std::uint32_t uid = 0;
  };
  Task<Result<Caller>> accept();
  bool admits(std::uint32_t uid) const;
  const std::vector<std::uint32_t>& allowed() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads the --allow texts, replaces whatever is at `path`, binds, listens
// and opens the socket file to everyone. The folder must exist.
Task<Result<PipeListener>> bind_local_pipe(const std::filesystem::path& path, const std::vector<std::string>& allow);

}  // namespace quorvel::network
