#include "mesh/session/serial_threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "mesh/session/serial_line.hpp"

namespace quorvel::mesh::session {

namespace {

constexpr int poll_wait_ms = 50;

// The port and, for a pseudo-terminal, its named end; closed with the last
// thread that holds them.
struct Port {
  int fd;
  std::optional<int> other_end;
  std::atomic<bool> ended{false};
  Port(int f, std::optional<int> o) : fd(f), other_end(o) {}
  ~Port() {
    ::close(fd);
    if (other_end) ::close(*other_end);
  }
};

// Channel waits from a plain thread: the wait runs on a run time of its own
// for just this call, so the thread blocks without holding any shared one.
template <class T>
Task<void> send_into(Channel<T>& channel, T value, bool& sent) {
  sent = static_cast<bool>(co_await channel.send(std::move(value)));
}
template <class T>
bool blocking_send(Channel<T>& channel, T value) {
  switch (channel.try_send(std::move(value))) {
    case TrySend::sent: return true;
    case TrySend::closed: return false;
    case TrySend::full: break;
  }
  boost::asio::io_context io;
  bool sent = false;
  boost::asio::co_spawn(io, send_into(channel, std::move(value), sent), boost::asio::detached);
  io.run();
  return sent;
}

template <class T>
Task<void> recv_from(Channel<T>& channel, std::optional<T>& out) {
  out = co_await channel.recv();
}
template <class T>
std::optional<T> blocking_recv(Channel<T>& channel) {
  if (auto v = channel.try_recv()) return v;
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, recv_from(channel, out), boost::asio::detached);
  io.run();
  return out;
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

void read_port(std::shared_ptr<Port> port, SerialChannels channels, SerialThreadOptions options) {
  name_thread("serial-read");
  std::optional<proto::SerialSettings> seen_settings;
  if (options.follow_settings) {
    if (auto s = read_serial_settings(port->fd)) seen_settings = *s;
  }
  std::optional<InputLines> seen_lines;
  bool lines = options.report_lines;
  if (lines) {
    seen_lines = read_input_lines(port->fd);
    lines = seen_lines.has_value();
    if (lines && !blocking_send(channels.from_local, LocalEvent{*seen_lines})) {
      lines = false;
    }
  }
  SerialBytes buffer(max_chunk_bytes);
  while (!port->ended && !channels.from_local.closed()) {
    pollfd p{port->fd, POLLIN, 0};
    int n = ::poll(&p, 1, poll_wait_ms);
    if (n < 0 && errno != EINTR) {
      blocking_send(channels.from_local, LocalEvent{LocalFailure{Error::from_errno(errno, "waiting for the port")}});
      break;
    }
    if (seen_settings) {
      auto now = read_serial_settings(port->fd);
      if (now && *now != *seen_settings) {
        seen_settings = *now;
        if (!blocking_send(channels.from_local, LocalEvent{*now})) break;
      }
    }
    if (lines) {
      auto now = read_input_lines(port->fd);
      if (now && *now != *seen_lines) {
        seen_lines = now;
        if (!blocking_send(channels.from_local, LocalEvent{*now})) break;
      }
    }
    if (n <= 0) continue;
    ssize_t got = ::read(port->fd, buffer.data(), buffer.size());
    if (got > 0) {
      if (!blocking_send(channels.from_local, LocalEvent{SerialBytes(buffer.begin(), buffer.begin() + got)})) break;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of file, or the device went away (a USB adapter pulled out).
    Error why = got == 0 ? Error("the port ended") : Error::from_errno(errno);
    blocking_send(channels.from_local, LocalEvent{LocalFailure{why.context("reading the port")}});
    break;
  }
  port->ended = true;
  channels.from_local.close();
}

// Writes one chunk whole; false once the port failed or the session left
// while flow control held the port back.
bool write_chunk(Port& port, const SerialChannels& channels, const SerialBytes& chunk) {
  std::size_t done = 0;
  while (done < chunk.size() && !port.ended) {
    pollfd p{port.fd, POLLOUT, 0};
    int n = ::poll(&p, 1, poll_wait_ms);
    if (n == 0 || (n < 0 && errno == EINTR)) {
      if (channels.from_local.closed()) port.ended = true;
      continue;
    }
    ssize_t put = n < 0 ? -1 : ::write(port.fd, chunk.data() + done, chunk.size() - done);
    if (put >= 0) {
      done += static_cast<std::size_t>(put);
    } else if (errno != EAGAIN && errno != EINTR) {
      // The reader reports the failure when it meets it; this thread just
      // stops its partner.
      port.ended = true;
    }
  }
  return !port.ended;
}

// Waits until the driver sent what it holds, so that a change of settings
// or a break comes after it; at most 2 seconds (a port held back by flow
// control may never drain).
void drain(const Port& port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int queued = 0;
  while (!port.ended && ::ioctl(port.fd, TIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const Logger& log() {
  static const Logger logger = log_for("quorvel_mesh::serial");
  return logger;
}

void write_port(std::shared_ptr<Port> port, SerialChannels channels) {
  name_thread("serial-write");
  while (!port->ended) {
    auto command = blocking_recv(channels.to_local);
    if (!command) break;
    Result<void> done;
    if (auto* chunk = std::get_if<SerialBytes>(&*command)) {
      if (!write_chunk(*port, channels, *chunk)) break;
    } else if (auto* settings = std::get_if<proto::SerialSettings>(&*command)) {
      // Bytes already handed to the driver go out at the old settings.
      drain(*port);
      done = apply_serial_settings(port->fd, *settings);
    } else if (auto* lines = std::get_if<OutputLines>(&*command)) {
      done = set_output_lines(port->fd, lines->dtr, lines->rts);
    } else if (auto* brk = std::get_if<BreakCondition>(&*command)) {
      if (brk->on) drain(*port);
      done = set_break(port->fd, brk->on);
    }
    // A refusal leaves the port as it was; the session goes on.
    if (!done) log().info("the port refused a change: {}", done.error().text());
  }
  port->ended = true;
  channels.to_local.close();
}

}  // namespace

Result<SerialChannels> start_serial_threads(int fd, std::optional<int> other_end, SerialThreadOptions options) {
  auto port = std::make_shared<Port>(fd, other_end);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
  SerialChannels channels;
  try {
    std::thread(read_port, port, channels, options).detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value()));
  }
  try {
    std::thread(write_port, port, channels).detach();
  } catch (const std::system_error& e) {
    // The reader is running already: closing the channels ends it, and it
    // closes the port.
    channels.close();
    return fail(Error::from_errno(e.code().value()));
  }
  return channels;
}

}  // namespace quorvel::mesh::session
