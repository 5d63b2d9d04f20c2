#pragma once
// Local sockets: the Unix-domain stream sockets that programs of one machine
// talk over, and the paths of the services' pipes.
//
//   /run/quorvel-helper/pipe    the helper's request socket: 4-byte stream frames
//   /run/quorvel-network/pipe   the network service's pipe: pipe frames (ip/wire.hpp)
//   /run/quorvel-net/pipe       the privileged helper's network pipe: pipe frames
//
// A socket address is a path: one whose first byte is NUL names a socket in the
// abstract namespace (the bytes after the NUL are the name; NUL and name fit the
// 108 bytes of the address), any other names a file (no NUL byte, at most 107
// bytes, so that the address keeps its terminator).

#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/stream.hpp"

namespace quorvel::ip {

inline constexpr std::string_view run_dir = "/run";
inline constexpr std::string_view helper_pipe_name = "quorvel-helper/pipe";
inline constexpr std::string_view network_pipe_name = "quorvel-network/pipe";
inline constexpr std::string_view net_pipe_name = "quorvel-net/pipe";

// run_dir joined with one of the names above.
std::string pipe_path(std::string_view name);
inline std::string helper_pipe_path() { return pipe_path(helper_pipe_name); }
inline std::string network_pipe_path() { return pipe_path(network_pipe_name); }
inline std::string net_pipe_path() { return pipe_path(net_pipe_name); }

// Beside quorvel-net's pipe, where the network service can see it (it cannot
// read quorvel-net's state folder): present while quorvel-net's kill switch
// is in force, also while quorvel-net does not run, and gone once a restore
// took it away.
inline constexpr std::string_view kill_switch_mark_name = "kill-switch";
inline std::string kill_switch_mark(std::string_view pipe) {
  const auto slash = pipe.rfind('/');
  return (slash == std::string_view::npos ? std::string() : std::string(pipe.substr(0, slash + 1))) +
         std::string(kill_switch_mark_name);
}

// A connected Unix stream socket on the asynchronous run time. It is both
// halves of a stream, so frames run over it directly; split() gives halves
// owned apart, so that one task reads while another writes. finish() shuts
// the sending direction down (the peer reads the end of stream). Like any
// Asio socket, one socket's halves are used from one strand (or a single-
// threaded io_context); a socket that was split is empty afterwards.
class LocalSocket final : public RecvStream, public SendStream {
 public:
  struct Impl;
  explicit LocalSocket(std::shared_ptr<Impl> impl);
  ~LocalSocket() override;
  LocalSocket(LocalSocket&&) noexcept;
  LocalSocket& operator=(LocalSocket&&) noexcept;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override;
  Task<Result<void>> finish() override;

  BiStream split() &&;

  // The socket's descriptor, for reading the peer's credentials.
  int native_handle() const;

  // Lets up to `bytes` wait in the sending direction for the peer to read:
  // past the system's ceiling (net.core.wmem_max) where this process may go
  // past it, else up to that ceiling.
  void widen_send_buffer(int bytes);

 private:
  std::shared_ptr<Impl> impl_;
};

// A socket operation's error as this layer gives it: the system's error, or
// "operation cancelled" (kind cancelled) for an operation that was aborted.
Error socket_error(const boost::system::error_code& ec);

// Connects to the socket at `path` (a file or an abstract name, see above).
// The path errors are "abstract socket name must be shorter than SUN_LEN",
// "paths must not contain interior null bytes" and "path must be shorter
// than SUN_LEN" (kind invalid_input); a connect failure (no such file, nobody
// listening, not allowed) is the system's error, unchanged. A listener whose
// backlog is full is tried again for up to 5 seconds first.
Task<Result<LocalSocket>> connect_local_socket(std::string_view path);

// Connects to the helper's request socket.
Task<Result<LocalSocket>> connect_helper();

// Takes over a connected Unix stream socket (an accepted one, say) and
// registers it with the executor of the calling task.
Task<Result<LocalSocket>> adopt_local_socket(int fd);

}  // namespace quorvel::ip
