/*
 * Sets up the local end of a serial relay, starts the session with the machine and returns a
 * handle to both. The local end comes first, so if it cannot be made, no session starts. The local
 * end and the session then meet only in the shared channels, while the handle shares the state,
 * the stop signal and an ended flag with the session. Destroying the handle, or assigning over it,
 * asks the session to stop and removes the link it made.
 */
#include "mesh/session/serial_relay.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "mesh/session/serial_line.hpp"
#include "mesh/session/serial_listener.hpp"
#include "mesh/session/serial_threads.hpp"

namespace quorvel::mesh::session {

namespace {

using boost::asio::ip::tcp;

// A listening socket, bound and registered with the run time.
struct Listening {
  tcp::acceptor acceptor;
  std::string label;
};

// Opens the socket with plain system calls, so that each failure carries its errno and the
// address, then hands it to an Asio acceptor on the given executor.
Result<Listening> listen_on(boost::asio::any_io_executor executor, const p2p::SocketAddr& address) {
  auto failed = [&](int e) { return fail(Error::from_errno(e, "listening on " + address.text())); };
  int fd = ::socket(address.sa()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // Closes the descriptor on the early returns below, until the acceptor owns it. The errno is
  // read before that close can change it.
  OpenPort socket(fd);
  // Lets a relay listen again on a port whose earlier connections are still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, address.sa(), address.len()) != 0 || ::listen(fd, SOMAXCONN) != 0) return failed(errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // Asked back from the kernel because a request for port 0 gets a free port at bind, and the
  // label must show that one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) return fail(Error::from_errno(errno));
  std::string label = p2p::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), bound_len).text();
  boost::system::error_code error;
  tcp::acceptor acceptor(executor);
  acceptor.assign(address.is_v4() ? tcp::v4() : tcp::v6(), fd, error);
  if (error) return fail(Error(error.message()));
  // Only after a successful assign: released earlier, a failure would leak the descriptor; not
  // released at all, it would be closed twice.
  socket.release();
  acceptor.non_blocking(true, error);
  if (error) return fail(Error(error.message()));
  return Listening{std::move(acceptor), std::move(label)};
}

// Both sides of a pseudo-terminal. While a descriptor of the named side is open, reads on the
// controlling side do not fail with EIO when a program closes the name.
struct Pty {
  OpenPort controlling;
  OpenPort named;
  std::string name;
};

Result<Pty> make_pty() {
  constexpr std::string_view words = "making a pseudo-terminal";
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(Error::from_errno(errno, std::string(words)));
  OpenPort controlling(master);
  // Has to come before the named side is opened, since opening a locked one fails.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return fail(Error::from_errno(errno, std::string(words)));
  char name[128];
  // Writes into this buffer, unlike ptsname, whose static buffer is shared between threads.
  if (::ptsname_r(master, name, sizeof name) != 0 || name[0] == '\0') return fail("the pseudo-terminal has no name");
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(Error::from_errno(errno, std::string(words)));
  OpenPort named(slave);
  // Raw from the start: with the usual echo the pseudo-terminal would send
  // the device's own output straight back to it until a program set it up.
  if (auto raw = make_raw(slave); !raw) return fail(std::move(raw).error().context(std::string(words)));
  return Pty{std::move(controlling), std::move(named), name};
}

Result<void> make_link(const std::filesystem::path& link, const std::string& target) {
  // lstat looks at the link itself, so one left pointing at a terminal that is gone is replaced
  // too. A regular file or directory is not removed; symlink then fails with EEXIST.
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(link.c_str()) != 0) return fail(Error::from_errno(errno, "replacing " + link.string()));
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) return fail(Error::from_errno(errno, "making " + link.string()));
  return {};
}

// The link still points at our pseudo-terminal (nobody replaced it since).
bool is_our_link(const std::filesystem::path& link, const std::string& target) {
  std::error_code error;
  auto points_to = std::filesystem::read_symlink(link, error);
  return !error && points_to == target;
}

}  // namespace

OpenPort& OpenPort::operator=(OpenPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenPort::~OpenPort() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenPort> open_local_serial_port(const std::filesystem::path& path, const proto::SerialSettings& settings) {
  // Checked before the open, so bad settings do not touch the device.
  if (auto ok = check_serial_settings(settings); !ok) return fail(std::move(ok).error());
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the controlling terminal of the process.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  OpenPort port(fd);
  if (auto set = apply_serial_settings(fd, settings); !set) return fail(std::move(set).error());
  return port;
}

SerialRelay::SerialRelay(std::string label, std::optional<std::filesystem::path> link, std::string pty_name,
                         SerialRelayState state, SerialStopSignal stop, Watch<bool> session_ended,
                         std::shared_ptr<const SerialCounts> counts)
    : label_(std::move(label)),
      link_(std::move(link)),
      pty_name_(std::move(pty_name)),
      state_(std::move(state)),
      stop_(std::move(stop)),
      session_ended_(std::move(session_ended)),
      counts_(std::move(counts)) {}

// Takes over the duty to stop the session and remove the link: live_ becomes false in the source,
// whose destructor then does nothing. The shared handles are copied, so the source still refers to
// the same session.
SerialRelay::SerialRelay(SerialRelay&& other) noexcept
    : label_(std::move(other.label_)),
      link_(std::move(other.link_)),
      pty_name_(std::move(other.pty_name_)),
      state_(other.state_),
      stop_(other.stop_),
      session_ended_(other.session_ended_),
      counts_(other.counts_),
      live_(std::exchange(other.live_, false)) {}

SerialRelay& SerialRelay::operator=(SerialRelay&& other) noexcept {
  if (this != &other) {
    // Must run before the fields are overwritten, while link_ and pty_name_ still belong to the
    // session being given up.
    release();
    label_ = std::move(other.label_);
    link_ = std::move(other.link_);
    pty_name_ = std::move(other.pty_name_);
    state_ = other.state_;
    stop_ = other.stop_;
    session_ended_ = other.session_ended_;
    counts_ = other.counts_;
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

SerialRelay::~SerialRelay() { release(); }

void SerialRelay::release() {
  // Makes a second call, or one on a moved-from relay, do nothing.
  if (!std::exchange(live_, false)) return;
  stop_.set(true);
  // If the link was made to name /dev/pts/5 and now names /dev/pts/7, another owner has replaced
  // it and it stays.
  if (link_ && is_our_link(*link_, pty_name_)) ::unlink(link_->c_str());
}

// Only asks: it returns without waiting for the session, and the link stays until the handle is
// released.
void SerialRelay::stop() { stop_.set(true); }

// Waits for the session coroutine itself to finish, which is later than the stop request.
Task<void> SerialRelay::ended() const {
  auto reader = session_ended_.reader();
  co_await reader.wait_for([](bool v) { return v; });
}

Result<SerialRelay> serve_serial_pty(boost::asio::any_io_executor executor, std::shared_ptr<p2p::Endpoint> endpoint,
                                     p2p::EndpointId machine, std::string device, proto::SerialSettings settings,
                                     LocalEnd local) {
  if (auto ok = check_serial_settings(settings); !ok) return fail(std::move(ok).error());

  std::string label;
  std::optional<std::filesystem::path> link;
  std::string pty_name;
  std::optional<SerialChannels> channels;
  bool local_serial_port = false;

  if (auto* listener = std::get_if<local_end::Listener>(&local)) {
    // The acceptor and the coroutines that serve it run on this strand, which stands in for a lock
    // when the executor has several threads.
    auto strand = boost::asio::make_strand(executor);
    auto listening = listen_on(strand, listener->address);
    if (!listening) return fail(std::move(listening).error());
    label = std::move(listening->label);
    channels.emplace();
    // The listener gets a copy of the channels, which shares its queues with the copy given to the
    // session below.
    boost::asio::co_spawn(strand, serve_serial_listener(std::move(listening->acceptor), *channels),
                          boost::asio::detached);
  } else if (auto* pty = std::get_if<local_end::PseudoTerminal>(&local)) {
    auto made = make_pty();
    if (!made) return fail(std::move(made).error());
    pty_name = made->name;
    label = pty_name;
    if (pty->link) {
      if (auto linked = make_link(*pty->link, pty_name); !linked) return fail(std::move(linked).error());
      link = pty->link;
      label = link->string();
    }
    // After the two releases this function no longer closes either descriptor.
    auto started = start_serial_threads(made->controlling.release(), made->named.release(), {});
    if (!started) {
      // No SerialRelay exists yet to remove the link, so it is done by hand.
      if (link) ::unlink(link->c_str());
      return fail(std::move(started).error());
    }
    channels = std::move(*started);
  } else {
    const auto& path = std::get<local_end::SerialPort>(local).path;
    auto port = open_local_serial_port(path, settings);
    if (!port) return fail(std::move(port).error().context("opening " + path.string()));
    // The port's own settings and line changes are reported here, and local_serial_port below
    // tells the session to pass them on to the machine.
    auto started = start_serial_threads(port->release(), std::nullopt, {.follow_settings = true, .report_lines = true});
    if (!started) return fail(std::move(started).error());
    channels = std::move(*started);
    label = path.string();
    local_serial_port = true;
  }

  SerialRelayState state;
  SerialStopSignal stop{false};
  Watch<bool> session_ended{false};
  auto session = device_session(std::move(endpoint), machine, std::move(device), settings, local_serial_port,
                                *channels, state, stop);
  // The handler runs when the session returns and also when it throws, in which case the exception
  // is dropped. Either way the flag is set and ended() can finish.
  boost::asio::co_spawn(executor, std::move(session),
                        [session_ended](std::exception_ptr) mutable { session_ended.set(true); });
  // For a listener or a serial port both link and pty_name are empty, so releasing the handle only
  // sets the stop signal.
  return SerialRelay(std::move(label), std::move(link), std::move(pty_name), state, stop, session_ended,
                     channels->counts);
}

}  // namespace quorvel::mesh::session
