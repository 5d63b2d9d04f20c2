// One forwarded conversation: the socket towards the destination and, for
// TCP, the user-space TCP endpoint that plays the destination towards the
// peer.

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <random>

#include "base/log.hpp"
#include "base/recycled_buffers.hpp"
#include "base/socket_open.hpp"
#include "base/timeout.hpp"
#include "crypto/random.hpp"
#include "daemon/packets/forwarder.hpp"
#include "daemon/run/trust_state.hpp"
#include "ip/user_tcp.hpp"

namespace quorvel::daemon {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using quorvel::ip::FlowProtocol;
using quorvel::ip::Packet;
using quorvel::ip::Refusal;
using quorvel::ip::TcpState;

const Logger& log() {
  static const Logger l = log_for("quorveld::subnets::forward");
  return l;
}

// Counts from the start of the connect; when it runs out the peer gets a host unreachable refusal.
constexpr auto connect_limit = std::chrono::seconds(10);
// Counts from the moment the stack gets the peer's first packet until the connection leaves the
// handshake states.
constexpr auto handshake_limit = std::chrono::seconds(20);
// How long bytes the peer sent before closing may still wait for a slow destination.
constexpr auto linger_limit = std::chrono::seconds(60);
constexpr auto udp_idle_limit = std::chrono::seconds(180);
constexpr auto name_server_cache_time = std::chrono::seconds(60);
constexpr std::size_t small_buffers = 32768;
constexpr std::size_t large_buffers = 262144;
// Limits the stack's packets for TCP; for UDP a reply that would be larger is dropped.
constexpr std::size_t packet_limit = 1280;
constexpr std::size_t abort_budget = 8;
// The most pieces of received bytes a write to the destination takes: a
// poll's 32 segments and as many again (the system's limit is 1,024).
constexpr std::size_t write_pieces = 64;
// The least pause between polls while the link's send queue is full.
constexpr auto full_link_pause = std::chrono::milliseconds(1);

// The clock for the stack's poll; next_poll_us is compared with this same clock, so the two must
// change together.
std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

asio::ip::address to_asio(const proto::IpAddr& ip) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
  return asio::ip::address_v6(ip.v6_octets());
}

proto::IpAddr from_asio(const asio::ip::address& a) {
  if (a.is_v4()) return proto::IpAddr::v4(a.to_v4().to_bytes());
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return proto::IpAddr::v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  return proto::IpAddr::v6(v6.to_bytes());
}

// Errors without a case of their own, a timeout among them, are told to the peer as host
// unreachable.
Refusal refusal_for(const boost::system::error_code& error) {
  switch (error.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
      return Refusal::port_unreachable;
    case ENETUNREACH:
      return Refusal::network_unreachable;
    default:
      return Refusal::host_unreachable;
  }
}

// The answer is built from the bytes of the packet it refuses, so first_packet must still hold
// them. When no answer can be built, nothing is sent.
void refuse_first_packet(const ForwardTask& task, Refusal code) {
  if (auto answer = quorvel::ip::refusal_answer(task.first_packet.bytes(), code)) send_to_peer(*task.link, *answer);
}

// Asked again whenever the trust generation changes. A conversation through the exit needs the
// exit right alone; any other needs a subnet rule, or the exit right and a destination that the
// exit rules accept.
bool still_allowed(const ForwardTask& task) {
  const Trust& trust = *task.forwarder.trust;
  const auto& to = task.conversation.to;
  if (task.via_exit) return trust.is_exit_user(task.peer);
  if (subnet_rule_allows(trust, task.peer, to.ip, to.port)) return true;
  return trust.is_exit_user(task.peer) && !exit_destination_problem(to.ip);
}

// Readiness of a socket, reported through the conversation's wake-up.
struct Readiness {
  // The two readiness flags are hints that wake the loops; the sockets are non-blocking, so a hint
  // that is out of date costs one vain attempt.
  std::atomic<bool> readable{false};
  std::atomic<bool> writable{false};
  // True while a wait is queued in that direction, which keeps it to one at a time.
  std::atomic<bool> read_armed{false};
  std::atomic<bool> write_armed{false};
  // Read waits that completed, ever: unlike `readable`, which arming clears
  // again, a report counted here is never lost to a reader that compares.
  std::atomic<std::uint64_t> read_reports{0};
};

template <class Socket>
void arm(Socket& socket, asio::socket_base::wait_type kind, const std::shared_ptr<Readiness>& ready,
         const std::shared_ptr<ConversationQueue>& queue) {
  const bool read = kind == asio::socket_base::wait_read;
  auto& armed = read ? ready->read_armed : ready->write_armed;
  // A second call while a wait is pending does nothing and leaves the flag alone.
  if (armed.exchange(true)) return;
  (read ? ready->readable : ready->writable) = false;
  // The flag was cleared before this, since clearing it afterwards could wipe out a completion
  // from another thread. The handler holds the flags and the queue but not the socket, so it may
  // run after the conversation has ended. It ignores errors: the next read or write reports them.
  socket.async_wait(kind, [ready, queue, read](const boost::system::error_code&) {
    (read ? ready->read_armed : ready->write_armed) = false;
    (read ? ready->readable : ready->writable) = true;
    if (read) ++ready->read_reports;
    // Comes last, so that a loop it wakes finds the flags and the count already set.
    queue->wake.notify_all();
  });
}

// Waits for the conversation's wake-up (a packet, its sockets, a change of
// the rules: watch_rules_for_conversations) or `limit`.
Task<void> wait_for_wake(const std::shared_ptr<ConversationQueue>& queue, std::uint64_t epoch,
                         std::chrono::microseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // Cancelling the timer completes this with an error, which must not wake anyone.
  timer.async_wait([queue](const boost::system::error_code& error) {
    if (!error) queue->wake.notify_all();
  });
  co_await queue->wake.wait(epoch);
  timer.cancel();
}

// A conversation's one timer for its waits while it moves data: a wait sets
// it again only to end sooner, or once it went off, so a busy conversation
// does not set the system's timer for every packet it gets; a wake that
// comes early only runs the loop once more.
class WakeTimer {
 public:
  WakeTimer(asio::any_io_executor executor, std::shared_ptr<ConversationQueue> queue)
      : timer_(std::move(executor)), queue_(std::move(queue)) {}

  Task<void> wait(std::uint64_t epoch, std::chrono::microseconds limit) {
    const auto now = asio::steady_timer::clock_type::now();
    const auto at = now + limit;
    // With the timer due in 5 ms, a wait of 60 s leaves it alone and may wake after 5 ms, while a
    // wait of 1 ms sets it again. Setting it cancels the older wait, whose handler then sees an
    // error and stays quiet.
    if (!armed_ || timer_.expiry() <= now || timer_.expiry() > at) {
      timer_.expires_at(at);
      timer_.async_wait([queue = queue_](const boost::system::error_code& error) {
        if (!error) queue->wake.notify_all();
      });
      armed_ = true;
    }
    co_await queue_->wake.wait(epoch);
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<ConversationQueue> queue_;
  // Set once and never cleared; whether the timer has gone off is judged by its expiry.
  bool armed_ = false;
};

// The packets queued for the conversation; `closed` when it closed empty.
// The buffers in `spent` go back to the packet path, as many as the queue
// holds packets (the rest to this thread's kept ones): a conversation that
// falls quiet keeps no more of them than that until its next packet.
std::vector<quorvel::ip::LinkPacket> take_queued(ConversationQueue& queue, bool& closed,
                                                 std::vector<Packet>&& spent = {}) {
  std::lock_guard lock(queue.mutex);
  for (auto& buffer : spent) {
    if (queue.spent.size() < conversation_queue_packets) {
      queue.spent.push_back(std::move(buffer));
    } else {
      recycle_buffer(std::move(buffer));
    }
  }
  // Empties the caller's own vector, which was passed by reference, so it can be filled again.
  spent.clear();
  std::vector<quorvel::ip::LinkPacket> out(std::make_move_iterator(queue.packets.begin()),
                                           std::make_move_iterator(queue.packets.end()));
  queue.packets.clear();
  // Packets still queued at closing are handed out first; only a later call that finds nothing
  // reports the close.
  closed = queue.closed && out.empty();
  return out;
}

// The conversation's own destination, except for name queries addressed to this machine, which go
// to the system's name server. That answer is shared by all conversations through the forwarder's
// state.
std::optional<proto::SocketAddr> resolve_forward_target(const ForwardTask& task) {
  if (!task.names_to_self) return task.conversation.to;
  auto& state = *task.forwarder.state;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(state.name_server_mutex);
    // An unsuccessful search is remembered as well, so a system without a usable server is not
    // searched again for every conversation.
    if (state.name_server && now - state.name_server->first < name_server_cache_time) return state.name_server->second;
  }
  // The file is read without the lock; two conversations may both read it, and the later one's
  // answer stays.
  auto found = system_name_server();
  std::lock_guard lock(state.name_server_mutex);
  state.name_server = {now, found};
  return found;
}

// Lingering for zero seconds makes the close send a reset and drop unsent bytes, so the
// destination sees a broken connection and not an orderly end.
void reset_and_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Returns the number of packets, counted before they are moved away, so the caller can tell
// whether the poll used up its budget.
std::size_t send_output(ForwardTask& task, quorvel::ip::UserTcp& stack) {
  auto packets = stack.take_output();
  const std::size_t n = packets.size();
  send_to_peer(*task.link, std::move(packets));
  return n;
}

// Opens the connection while the peer repeats its SYN. False when the task
// is over (the answer, if any, was sent).
Task<bool> connect_tcp(ForwardTask& task, tcp::socket& socket, const proto::SocketAddr& target,
                       const std::shared_ptr<Readiness>& ready, Watch<std::uint64_t>::Reader& rules) {
  const tcp::endpoint endpoint(to_asio(target.ip), target.port);
  boost::system::error_code error = open_socket(socket, endpoint.protocol());
  if (!error) socket.non_blocking(true, error);
  if (error) {
    refuse_first_packet(task, Refusal::host_unreachable);
    co_return false;
  }
  sockaddr_storage raw{};
  std::memcpy(&raw, endpoint.data(), endpoint.size());
  // The socket is non-blocking, so EINPROGRESS is the usual result and the loop below waits for
  // the outcome; other errors, such as a missing route, are known at once and refused here.
  if (::connect(socket.native_handle(), reinterpret_cast<sockaddr*>(&raw), static_cast<socklen_t>(endpoint.size())) !=
          0 &&
      errno != EINPROGRESS) {
    refuse_first_packet(task, refusal_for(boost::system::error_code(errno, boost::system::system_category())));
    co_return false;
  }
  const auto until = std::chrono::steady_clock::now() + connect_limit;
  for (;;) {
    // Taken before the queue, the rules and the flags are looked at, so that a notification
    // arriving in between is not slept through.
    const auto epoch = task.queue->wake.epoch();
    bool closed = false;
    // Repeated SYNs are dropped here, as the first one is kept in the task and given to the stack
    // once the destination has accepted. A reset means the peer gave up, so no answer is sent.
    for (const auto& packet : take_queued(*task.queue, closed)) {
      auto summary = quorvel::ip::summarize_packet(packet.bytes());
      const auto* flow = std::get_if<quorvel::ip::FlowSummary>(&summary);
      if (flow && (flow->tcp_flags & quorvel::ip::tcp_rst)) co_return false;
    }
    if (closed) co_return false;
    if (rules.has_changed()) {
      (void)rules.get();
      if (!still_allowed(task)) {
        refuse_first_packet(task, Refusal::prohibited);
        co_return false;
      }
    }
    // The socket turns writable both when the connect succeeded and when it failed; SO_ERROR tells
    // which, with 0 for success.
    if (ready->writable.exchange(false)) {
      int so_error = 0;
      socklen_t length = sizeof so_error;
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &length);
      if (so_error == 0) co_return true;
      refuse_first_packet(task, refusal_for(boost::system::error_code(so_error, boost::system::system_category())));
      co_return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      refuse_first_packet(task, Refusal::host_unreachable);
      co_return false;
    }
    arm(socket, asio::socket_base::wait_write, ready, task.queue);
    co_await wait_for_wake(task.queue, epoch, std::chrono::duration_cast<std::chrono::microseconds>(until - now));
  }
}

// Connects to the destination before the peer's SYN is answered, so a failed connect can be told
// as a refusal. Afterwards one loop polls the stack, carries bytes both ways, decides from the TCP
// state whether the conversation is over, and sleeps until a packet, a socket, a rule change or a
// timer needs it.
Task<void> forward_tcp(ForwardTask& task, const proto::SocketAddr& target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto ready = std::make_shared<Readiness>();
  WakeTimer waits(executor, task.queue);
  // The present generation is marked as read before connecting, so a change of the rules during
  // the connect is noticed there.
  auto rules = task.forwarder.trust->generation().reader();
  (void)rules.get();
  if (auto connected = co_await connect_tcp(task, socket, target, ready, rules); !connected) {
    reset_and_close(socket);
    co_return;
  }
  // Skipped for redirected name queries, whose server may well be on this machine. For the rest,
  // the local address of the finished connection shows the route really taken.
  if (!task.names_to_self) {
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (!error && connection_turns_inward(task.forwarder, from_asio(local.address()), task.conversation.to.ip)) {
      log().debug("a forwarded connection turned back into this machine destination={}",
                  task.conversation.to.to_string());
      reset_and_close(socket);
      refuse_first_packet(task, Refusal::prohibited);
      co_return;
    }
  }

  // Held until the conversation ends. Without a permit it still runs, with 32,768 bytes each way
  // instead of 262,144.
  std::optional<Semaphore::Permit> large = task.forwarder.large_buffer_permits->try_acquire();
  std::uint64_t seed = 0;
  if (!crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed))) {
    reset_and_close(socket);
    co_return;
  }
  quorvel::ip::UserTcpSettings settings;
  // The address the peer asked for, not `target`: after a redirect to the name server the peer
  // must still get its answers from the address it wrote to.
  settings.local = task.conversation.to;
  settings.packet_limit = packet_limit;
  settings.receive_buffer = large ? large_buffers : small_buffers;
  settings.send_buffer = settings.receive_buffer;
  settings.seed = seed;
  quorvel::ip::UserTcp stack(settings);
  // The SYN held back during the connect enters the stack here; the handshake with the peer starts
  // only now.
  stack.receive(task.first_packet.buffer, task.first_packet.at);
  auto deadline = std::optional(std::chrono::steady_clock::now() + handshake_limit);

  // These stay set once they are: the destination sent its end, the peer sent its end, that end
  // was passed on to the destination, and the socket is to be closed with a reset.
  bool destination_closed = false, peer_closed = false, write_shut = false, reset_destination = false;
  // Whether the destination's socket may hold bytes: until a read finds it
  // empty while a read wait is queued, and again once that wait completes.
  // Completions are counted (the wait completes on another thread, and
  // arming clears `readable` again), so none is missed between the empty
  // read and the next look.
  bool destination_may_have_data = true;
  std::uint64_t read_reports_seen = 0;
  std::vector<std::uint8_t> buffer(65536);
  std::array<std::span<const std::uint8_t>, write_pieces> pieces;
  std::vector<Packet> spent;
  // Polls at once with a small budget of its own, whatever room the link has, because the loop
  // ends right after and nobody else would send the stack's last packets.
  auto abort = [&] {
    stack.abort();
    stack.poll(wall_us(), abort_budget);
    send_output(task, stack);
    reset_destination = true;
  };
  for (;;) {
    const auto epoch = task.queue->wake.epoch();
    // The stack makes no more packets than the link can take now. Using the whole budget, even one
    // of 0, counts as a full link and lengthens the wait below.
    const std::size_t budget = link_send_budget(*task.link);
    stack.poll(wall_us(), budget);
    const bool budget_spent = send_output(task, stack) >= budget;
    const TcpState state = stack.state();
    if (state == TcpState::close_wait || state == TcpState::closing || state == TcpState::last_ack ||
        state == TcpState::time_wait)
      peer_closed = true;

    bool moved = false, failed = false;
    while (stack.readable() > 0) {
      // Straight from the stack's buffers, the segments' own packets.
      const std::size_t filled = stack.readable_spans(pieces);
      std::array<asio::const_buffer, write_pieces> parts;
      for (std::size_t i = 0; i < filled; ++i) parts[i] = asio::buffer(pieces[i].data(), pieces[i].size());
      boost::system::error_code error;
      const std::size_t written = socket.write_some(std::span(parts.data(), filled), error);
      if (error == asio::error::would_block || error == asio::error::try_again) break;
      if (error) {
        failed = true;
        break;
      }
      // Only what the socket took is released: if 3,000 bytes were readable and 1,000 were
      // written, 2,000 stay in the stack for the next attempt.
      stack.consume(written);
      task.usage->received += written;
      moved = true;
    }
    // After the peer has closed its side (close_wait) the destination may still have an answer to
    // send, so reading goes on in that state.
    const bool reading = !destination_closed && (state == TcpState::established || state == TcpState::close_wait);
    if (const auto reports = ready->read_reports.load(); reports != read_reports_seen) {
      read_reports_seen = reports;
      destination_may_have_data = true;
    }
    // Reads are cut to the stack's free room, so each byte read can be handed over. When there is
    // none, the bytes wait in the socket and the destination is slowed down.
    while (!failed && reading && !destination_closed && destination_may_have_data && stack.send_room() > 0) {
      boost::system::error_code error;
      const std::size_t n = socket.read_some(asio::buffer(buffer.data(), std::min(buffer.size(), stack.send_room())),
                                             error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        // The socket tells of readiness once, to a wait queued by then:
        // bytes that came after the last read but before the wait would
        // go untold. So the wait is queued first and the socket read once
        // more; what comes after that read completes the wait.
        if (!ready->read_armed.load()) {
          arm(socket, asio::socket_base::wait_read, ready, task.queue);
          continue;
        }
        destination_may_have_data = false;
        break;
      }
      if (error == asio::error::eof) {
        destination_closed = true;
        // Ends only the direction towards the peer; bytes from the peer still go to the
        // destination.
        stack.close();
        moved = true;
        break;
      }
      if (error) {
        failed = true;
        break;
      }
      stack.write(std::span(buffer.data(), n));
      task.usage->sent += n;
      moved = true;
    }
    if (failed) {
      abort();
      break;
    }
    stack.take_spent(spent);
    // Bytes just moved need another poll before they go out as packets, so the loop starts over
    // without sleeping.
    if (moved || stack.has_input()) continue;

    // The end is passed on only after the peer's last bytes were written; shutting down earlier
    // would cut them off.
    if (stack.readable() == 0 && peer_closed && !write_shut) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      write_shut = true;
    }
    bool linger = false, done = false;
    switch (state) {
      case TcpState::syn_received:
        break;
      // The first packet led to no connection, so the one already open to the destination is
      // dropped.
      case TcpState::listen:
        reset_destination = true;
        done = true;
        break;
      case TcpState::closed:
        // If the peer's end was passed on, both sides are through. If the peer closed but bytes
        // are still waiting for the destination, they get time to drain. If neither holds, the
        // connection broke off and the destination gets a reset.
        if (write_shut) {
          done = true;
        } else if (peer_closed) {
          linger = true;
        } else {
          reset_destination = true;
          done = true;
        }
        break;
      case TcpState::time_wait:
        if (write_shut) {
          done = true;
        } else {
          linger = true;
        }
        break;
      default:
        // The handshake is over, so its limit no longer applies; an established connection has no
        // deadline here.
        deadline.reset();
        break;
    }
    if (done) break;
    // Set only once, so later passes do not push the end back.
    if (linger && !deadline) deadline = std::chrono::steady_clock::now() + linger_limit;

    // Wait.
    if (!destination_closed && stack.send_room() > 0 &&
        (stack.state() == TcpState::established || stack.state() == TcpState::close_wait))
      arm(socket, asio::socket_base::wait_read, ready, task.queue);
    // Only while bytes are stuck: a socket with free room is writable all the time and would wake
    // the loop for nothing.
    if (stack.readable() > 0) arm(socket, asio::socket_base::wait_write, ready, task.queue);
    std::chrono::microseconds limit = std::chrono::seconds(60);
    if (auto at = stack.next_poll_us()) {
      const auto now = wall_us();
      // A poll that is already due gives 0, which skips the sleep; one due at 5,000 with the clock
      // at 4,000 gives 1,000 microseconds.
      limit = std::chrono::microseconds(*at > now ? *at - now : 0);
    }
    // The stack wrote all the link could take: give the link time to drain
    // instead of polling again at once (packets from the peer still wake it).
    if (budget_spent) limit = std::max<std::chrono::microseconds>(limit, full_link_pause);
    // Applied last, so a deadline also shortens the pause for a full link.
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
      limit = std::min(limit, std::max(left, std::chrono::microseconds(0)));
    }
    if (limit.count() > 0 && !ready->readable.load() && !ready->writable.load()) co_await waits.wait(epoch, limit);
    // Clearing may wipe out a report that has just come in, but none is lost: finished read waits
    // are counted in read_reports, and writes are tried on each pass that has bytes.
    ready->readable = false;
    ready->writable = false;

    bool closed = false;
    // The buffers the stack is done with go back in the same step that fetches new packets, under
    // one lock.
    for (auto& packet : take_queued(*task.queue, closed, std::move(spent)))
      stack.receive(std::move(packet.buffer), packet.at);
    if (closed) {
      reset_destination = true;
      break;
    }
    if (rules.has_changed()) {
      (void)rules.get();
      if (!still_allowed(task)) {
        abort();
        break;
      }
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      abort();
      break;
    }
  }
  boost::system::error_code ignored;
  // An orderly close is left for conversations that ended on both sides; the others reset the
  // destination.
  if (reset_destination) {
    reset_and_close(socket);
  } else {
    socket.close(ignored);
  }
}

// Keeps one connected socket for the conversation, so only datagrams from the target come back and
// its refusals show up as errors. Each pass sends what the peer queued, empties the socket, checks
// the rules and the idle time, and then sleeps.
Task<void> forward_udp(ForwardTask& task, const proto::SocketAddr& target) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  auto ready = std::make_shared<Readiness>();
  WakeTimer waits(executor, task.queue);
  auto rules = task.forwarder.trust->generation().reader();
  (void)rules.get();
  const udp::endpoint endpoint(to_asio(target.ip), target.port);
  boost::system::error_code error = open_socket(socket, endpoint.protocol());
  if (!error) socket.bind(udp::endpoint(endpoint.protocol(), 0), error);
  if (!error) socket.connect(endpoint, error);
  if (!error) socket.non_blocking(true, error);
  if (error) {
    refuse_first_packet(task, refusal_for(error));
    co_return;
  }
  if (!task.names_to_self) {
    const auto local = socket.local_endpoint(error);
    if (!error && connection_turns_inward(task.forwarder, from_asio(local.address()), task.conversation.to.ip)) {
      refuse_first_packet(task, Refusal::prohibited);
      co_return;
    }
  }
  auto forward = [&](const quorvel::ip::LinkPacket& packet) {
    auto payload = quorvel::ip::udp_payload(packet.bytes());
    if (!payload) return;
    // Kept as the packet that a later refusal quotes, so the peer is answered about its latest
    // datagram and not its first.
    task.first_packet = packet;
    boost::system::error_code sent_error;
    socket.send(asio::buffer(payload->data(), payload->size()), 0, sent_error);
    // The kernel reports here that the port was found closed, possibly by an earlier datagram.
    // Other send errors lose the datagram without an answer, as UDP allows.
    if (sent_error == asio::error::connection_refused) {
      refuse_first_packet(task, Refusal::port_unreachable);
    } else if (!sent_error) {
      task.usage->received += payload->size();
    }
  };
  // This packet came with the task and not through the queue, so it is sent before the loop.
  forward(task.first_packet);
  auto last_activity = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const auto epoch = task.queue->wake.epoch();
    bool closed = false;
    auto packets = take_queued(*task.queue, closed);
    if (closed) break;
    if (!packets.empty()) last_activity = std::chrono::steady_clock::now();
    for (const auto& packet : packets) forward(packet);
    bool pause = false;
    for (;;) {
      boost::system::error_code received_error;
      const std::size_t n = socket.receive(asio::buffer(buffer), 0, received_error);
      if (received_error == asio::error::would_block || received_error == asio::error::try_again) break;
      if (received_error == asio::error::connection_refused) {
        refuse_first_packet(task, Refusal::port_unreachable);
        // Reading the error clears it, and datagrams may be waiting behind it.
        continue;
      }
      if (received_error) {
        // The cause is unknown and may last, so the loop rests for 10 ms instead of spinning on
        // it.
        pause = true;
        break;
      }
      last_activity = std::chrono::steady_clock::now();
      task.usage->sent += n;
      // Sent in the name of the address the peer wrote to, even when the name server behind it
      // answered.
      auto reply = quorvel::ip::build_udp_packet(task.conversation.to, task.conversation.from,
                                                 std::span(buffer.data(), n));
      if (reply && reply->size() <= packet_limit) send_to_peer(*task.link, *reply);
    }
    if (rules.has_changed()) {
      (void)rules.get();
      if (!still_allowed(task)) {
        refuse_first_packet(task, Refusal::prohibited);
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Traffic in either direction counts as activity.
    if (now - last_activity >= udp_idle_limit) break;
    if (pause) {
      co_await real_clock().sleep(std::chrono::milliseconds(10));
      continue;
    }
    arm(socket, asio::socket_base::wait_read, ready, task.queue);
    // A wait that has already completed is used up here, and the loop reads again instead of
    // sleeping.
    if (ready->readable.exchange(false)) continue;
    // Sleeps no longer than the idle time left: 30 s after the last datagram that is 150 s.
    co_await waits.wait(epoch,
                        std::chrono::duration_cast<std::chrono::microseconds>(udp_idle_limit - (now - last_activity)));
  }
  socket.close(error);
}

}  // namespace

// The task is taken by value and lives in this coroutine's frame, so the references given to
// forward_tcp and forward_udp hold until they finish.
Task<void> run_forward_task(ForwardTask task) {
  struct Ended {
    std::shared_ptr<ConversationQueue> queue;
    // Runs on each way out, an exception included, so the queue is always marked as no longer
    // served.
    ~Ended() { queue->ended = true; }
  } ended{task.queue};
  auto target = resolve_forward_target(task);
  if (!target) {
    refuse_first_packet(task, Refusal::host_unreachable);
    co_return;
  }
  if (task.conversation.protocol == FlowProtocol::tcp) {
    co_await forward_tcp(task, *target);
  } else {
    co_await forward_udp(task, *target);
  }
}

}  // namespace quorvel::daemon
