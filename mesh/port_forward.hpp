#pragma once
// Port forwards from this computer: a listener on 127.0.0.1 whose every
// accepted TCP connection is carried to a port of a machine, one QUIC stream
// each (opening byte 1, then raw bytes), on a connection of protocol
// quorvel/port/1 (a port of the machine itself) or quorvel/behind/1 (a host
// behind it) that asked once whether the forward is allowed (forward.hpp).
//
// A failed forward is one of two kinds: a refusal (the machine, its rules or
// the proof said no) or a failure (the machine could not be reached, was
// busy, or was lost). The texts are the ones the user reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/watch.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view port_forward_protocol = "quorvel/port/1";
inline constexpr std::string_view behind_forward_protocol = "quorvel/behind/1";

struct ForwardError {
  enum class Kind { refusal, failure };
  Kind kind = Kind::failure;
  std::string text;
  bool operator==(const ForwardError&) const = default;
};

// How the machine closing the connection reads: 403 a refusal of the port,
// 429 too many connections, anything else the machine lost.
ForwardError explain_forward_close(std::uint16_t port, const p2p::CloseReason& reason);

// Connects with the protocol of the target, proves this device's key and
// asks once; the connection stays open for the forward when allowed. All of
// it within 20 seconds.
Task<expected<std::shared_ptr<p2p::Connection>, ForwardError>> open_forward_connection(
    std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine, std::uint16_t port,
    std::optional<std::string> host);

// What a running forward shows: the connections it carries now, the last
// error of opening the machine's side (cleared by the next success),
// whether the machine's side was reached (the forward asks for it as soon
// as it listens, and again when woken), and whether the last connection
// carried found nothing listening at the target on the machine.
struct ForwardStatus {
  std::size_t open = 0;
  std::uint64_t carried = 0;
  std::optional<ForwardError> error;
  bool reached = false;
  bool nothing_answers = false;
  bool operator==(const ForwardStatus&) const = default;
};

class ForwardHandle {
 public:
  struct State;
  ForwardHandle() = default;  // no forward
  explicit ForwardHandle(std::shared_ptr<State> state);
  ForwardHandle(ForwardHandle&&) noexcept;
  ForwardHandle& operator=(ForwardHandle&&) noexcept;
  // Stops the forward: the listener closes, connections in flight end.
  ~ForwardHandle();

  // Where this computer listens: 127.0.0.1 and the port.
  p2p::SocketAddr local() const;
  Watch<ForwardStatus>& status();
  void stop();
  // The rules may have changed: a machine's side that is gone or was
  // refused is asked for again at once, without waiting for a connection.
  void wake();

 private:
  std::shared_ptr<State> state_;
};

// Listens on 127.0.0.1: on `local_port` when given (0: any), else on the
// machine's port number when nothing answers there and it is free, else on
// any port. The errors name the port: "this computer does not let you use
// port {}; choose one above 1023", "port {} on this computer is used by
// another program", "listening on port {} of this computer: {}", and without
// a local port "listening on this computer: {}".
Task<Result<ForwardHandle>> listen_local_port(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine,
                                              std::optional<std::string> host, std::uint16_t port,
                                              std::optional<std::uint16_t> local_port);

}  // namespace quorvel::mesh
