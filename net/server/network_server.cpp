#include "net/server/network_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/buffered_recv.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "base/instance_lock.hpp"
#include "ip/buffered_frames.hpp"
#include "ip/local_listener.hpp"
#include "net/restore.hpp"
#include "net/server/caller_slots.hpp"
#include "net/server/outbox.hpp"
#include "net/system/authorities.hpp"

namespace quorvel::net {

namespace cm = ip::caller_message;
namespace nm = ip::net_message;

namespace {

const Logger log = log_for("quorvel_net::server");

constexpr auto introduction_limit = std::chrono::seconds(10);
constexpr auto ping_interval = std::chrono::seconds(20);
constexpr auto silence_limit = std::chrono::seconds(60);
constexpr auto last_words_limit = std::chrono::seconds(5);
constexpr std::size_t receive_buffer_bytes = 65536;
// Callers served at once, of each kind (net/server/caller_slots.hpp). The
// pipe's callers are this computer's daemon and network service, a handful
// at most; each costs its buffers (some 70 KiB), so without a bound a local
// program that opens connections and says nothing would grow the server
// without end.
constexpr std::size_t most_callers = 64;
constexpr std::string_view too_many_callers_text = "quorvel-net has too many callers; try again later";
// Packets of a caller written to the tunnel in one go, at most.
constexpr std::size_t delivery_batch_packets = 64;

struct Shared {
  NetworkSystem& system;
  Authorities& authorities;
  std::atomic<std::uint64_t> next_key{0};
  CallerSlots slots{CallerSlots::Limits{most_callers}};
  // Whether the refusals of the current run of full slots were logged.
  std::atomic<bool> full_logged{false};
};

// Tells a caller beyond the limit why, without waiting: the message is far
// smaller than a new connection's send buffer, and a caller that does not
// read it loses nothing but the reason.
void refuse_crowded_caller(Shared& shared, ip::LocalCaller caller) {
  std::vector<std::uint8_t> refusal;
  (void)ip::write_wire_message(ip::NetItem::message(nm::PipeRefusal{std::string(too_many_callers_text)}), refusal);
  (void)::send(caller.socket.native_handle(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (!shared.full_logged.exchange(true)) log.warn("a caller is refused: {}", too_many_callers_text);
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closes the caller's outbox when it goes, however the caller's task ends:
// the tunnel's reader writes to the caller's pipe itself, and must be done
// with it before the socket is closed, also when the task is cancelled (the
// server stops) and unwinds without removing the caller.
class OutboxClosing {
 public:
  explicit OutboxClosing(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
  OutboxClosing(const OutboxClosing&) = delete;
  OutboxClosing& operator=(const OutboxClosing&) = delete;
  ~OutboxClosing() { outbox_->close(); }

 private:
  std::shared_ptr<Outbox> outbox_;
};

// Reads the caller's frames until it leaves, is refused or goes silent. The
// packets of one read of the pipe go to the tunnel together, before the
// reader waits for more and before any message is handled; until then they
// stay where the read put them.
Task<void> read_caller(Shared& shared, std::uint64_t key, std::uint16_t version, BufferedRecv& recv,
                       std::shared_ptr<Outbox> outbox, std::shared_ptr<CallerLink> link,
                       std::shared_ptr<std::atomic<std::int64_t>> heard_ms) {
  std::vector<std::span<const std::uint8_t>> packets;
  // The packet of a frame that took a read of its own.
  std::vector<std::uint8_t> read_alone;
  auto deliver = [&] {
    link->deliver(packets);
    packets.clear();
  };
  for (;;) {
    if (!packets.empty() && (!ip::pipe_frame_buffered(recv) || packets.size() >= delivery_batch_packets)) deliver();
    // Frames that were read already are taken in place; only the pipe's
    // next read is awaited, and only then is the caller heard anew.
    ip::PipeFrame frame;
    if (auto in_place = ip::take_buffered_pipe_frame_in_place(recv)) {
      if (in_place->kind == static_cast<std::uint8_t>(ip::PipeKind::raw)) {
        packets.push_back(in_place->body);
        continue;
      }
      frame = ip::PipeFrame{in_place->kind, {in_place->body.begin(), in_place->body.end()}};
    } else {
      auto read = co_await ip::read_pipe_frame(recv);
      if (!read) {
        if (read.error().kind() != ErrorKind::unexpected_eof) log.info("a caller went away: {}", read.error().text());
        co_return;
      }
      heard_ms->store(steady_ms());
      if (read->kind == static_cast<std::uint8_t>(ip::PipeKind::raw)) {
        read_alone = std::move(read->body);
        packets.push_back(read_alone);
        continue;
      }
      frame = std::move(*read);
    }
    if (!packets.empty()) deliver();
    auto item = ip::pipe_item_of<ip::CallerMessage>(std::move(frame));
    if (!item) {
      log.info("a caller sent what is not known: {}", item.error().text());
      continue;
    }
    const ip::CallerMessage& message = *item->as_message();
    if (std::holds_alternative<cm::Pong>(message)) continue;
    std::optional<std::string> refusal;
    if (std::holds_alternative<cm::Introduce>(message)) {
      refusal = "the caller introduced itself twice";
    } else if (ip::first_version_of(message) > version) {
      refusal = "the caller sent a request that its version does not have";
    } else if (const auto* authorities = std::get_if<cm::UseAuthorities>(&message)) {
      auto set = co_await run_blocking(
          [&] { return set_network_authorities(shared.authorities, key, authorities->certificates); });
      if (!set) log.warn("the network's authorities are not trusted here: {}", set.error().text());
      continue;
    } else {
      refusal = co_await run_blocking([&] { return shared.system.handle(key, message); });
    }
    if (refusal) {
      log.info("a caller is refused: {}", *refusal);
      outbox->put_message(nm::PipeRefusal{*refusal});
      co_return;
    }
  }
}

// Pings the caller, and ends once it has said nothing for too long.
Task<void> keep_alive(std::shared_ptr<Outbox> outbox, std::shared_ptr<std::atomic<std::int64_t>> heard_ms) {
  for (;;) {
    co_await real_clock().sleep(ping_interval);
    if (steady_ms() - heard_ms->load() > std::chrono::milliseconds(silence_limit).count()) {
      log.info("a caller stopped answering");
      co_return;
    }
    outbox->put_message(nm::Ping{});
  }
}

Task<void> serve_caller(Shared& shared, ip::LocalCaller caller, CallerSlots::Slot slot) {
  const std::uint64_t key = shared.next_key.fetch_add(1);
  caller.socket.widen_send_buffer(ip::net_pipe_send_buffer_bytes);
  const int pipe = caller.socket.native_handle();
  auto [send, raw_recv] = std::move(caller.socket).split();
  BufferedRecv recv(std::move(raw_recv), receive_buffer_bytes);

  auto first = co_await with_timeout(introduction_limit, ip::read_wire_message<ip::CallerMessage>(recv));
  slot.spoke();
  if (!first) {
    log.info("the caller does not say who it is: {}", first.error().text());
    co_return;
  }
  const auto* introduce = first->as_message() ? std::get_if<cm::Introduce>(first->as_message()) : nullptr;
  if (!introduce) {
    log.info("the caller does not say who it is");
    co_return;
  }
  if (introduce->version < ip::oldest_net_pipe_version || introduce->version > ip::net_pipe_version) {
    std::vector<std::uint8_t> answer;
    (void)ip::write_wire_message(ip::NetItem::message(nm::PipeVersion{ip::net_pipe_version}), answer);
    (void)co_await write_all(*send, answer);
    log.info("the caller has another version version={}", introduce->version);
    co_return;
  }
  if (introduce->role == ip::CallerRole::Client && !caller.may_be_client) {
    log.info("only the network service may connect as the client uid={}", caller.uid);
    co_return;
  }
  const std::uint16_t version = introduce->version;
  auto outbox = std::make_shared<Outbox>();
  outbox->put_message(nm::PipeVersion{version});
  outbox->use_pipe(pipe);
  const OutboxClosing closing(outbox);
  auto link = co_await run_blocking([&] { return shared.system.add_caller(key, introduce->role, outbox); });
  log.info("a caller is here role={} version={} uid={}",
           introduce->role == ip::CallerRole::Client ? "client" : "machine", version, caller.uid);

  auto heard_ms = std::make_shared<std::atomic<std::int64_t>>(steady_ms());
  // The reading side and the writing side share the caller's strand. The
  // writer ends once the outbox is closed and empty, so what the reader
  // leaves in it last (a refusal) still goes out, for a while.
  auto reading = [&]() -> Task<void> {
    co_await detail::race_first(read_caller(shared, key, version, recv, outbox, link, heard_ms),
                                keep_alive(outbox, heard_ms));
    outbox->close();
    co_await real_clock().sleep(last_words_limit);
  };
  auto writing = outbox->write_out(*send);
  auto read_side = reading();
  co_await detail::race_first(std::move(writing), std::move(read_side));
  // The tunnel's reader writes the pipe no more from here on.
  outbox->close();
  co_await run_blocking([&] {
    shared.system.remove_caller(key);
    forget_network_authorities(shared.authorities, key);
  });
  // Its place is free once it is said to have left.
  slot = CallerSlots::Slot{};
  log.info("a caller left");
}

}  // namespace

Task<Result<void>> run_server(ServerConfig config) {
  // Held while serving: a second start on the same folder or pipe would undo
  // this run's changes to the system and remove its socket.
  auto state_lock = lock_state_dir(config.state_dir, "quorvel-net");
  if (!state_lock) co_return fail(std::move(state_lock).error());
  auto pipe_lock = lock_pipe_path(config.pipe, "quorvel-net");
  if (!pipe_lock) co_return fail(std::move(pipe_lock).error());
  // The restore after this run finds the kill switch's mark by it.
  std::error_code ec;
  if (auto noted = record_served_pipe(config.state_dir, std::filesystem::absolute(config.pipe, ec)); !noted)
    log.warn("the kill switch's mark stays as it is after a restore: {}", noted.error().text());
  auto journal = open_journal(config.state_dir);
  if (!journal) co_return fail(std::move(journal).error());
  auto restored = co_await run_blocking([&] { return restore_system(*journal, false); });
  if (!restored) log.error("could not undo everything an earlier run left behind: {}", restored.error().text());
  auto removed = co_await run_blocking([&] { return remove_added_authorities(config.state_dir, config.stores); });
  if (!removed) log.error("could not remove the authorities that an earlier run added: {}", removed.error().text());
  auto authorities = load_authorities_record(config.state_dir, config.stores);

  auto listener = co_await ip::bind_local_pipe_for_users(config.pipe, config.allow);
  if (!listener) co_return fail(std::move(listener).error().context("opening " + config.pipe.string()));

  NetworkSystem system(std::move(*journal), config.system);
  Shared shared{system, *authorities};
  auto& io = *co_await this_io_context();
  log.info("serving {}", config.pipe.string());
  {
    TaskGroup callers(io);
    {
      TaskGroup accepting(io);
      accepting.spawn(ip::accept_local_callers(*listener, log, real_clock(),
                                               [&](ip::LocalCaller caller, std::optional<Semaphore::Permit>) {
                                                 // Root and the network service's account are never
                                                 // crowded out by other users.
                                                 const bool own = caller.may_be_client;
                                                 auto taken = shared.slots.take(own, caller.socket.native_handle());
                                                 if (!taken.slot) {
                                                   refuse_crowded_caller(shared, std::move(caller));
                                                   return;
                                                 }
                                                 if (taken.dropped_quiet)
                                                   log.info("a silent caller makes room for another uid={}",
                                                            caller.uid);
                                                 if (shared.slots.taken(own) < most_callers / 2)
                                                   shared.full_logged.store(false);
                                                 callers.spawn(serve_caller(shared, std::move(caller),
                                                                            std::move(taken.slot)),
                                                               "net pipe caller");
                                               }),
                      "net pipe accept");
      auto stop = config.stop.reader();
      (void)co_await stop.wait_for([](bool s) { return s; });
      accepting.close();
      co_await accepting.join();
    }
    callers.close();
    co_await callers.join();
  }
  co_await run_blocking([&] {
    system.stop();
    std::vector<std::uint64_t> keys;
    {
      std::lock_guard held(authorities->lock);
      for (const auto& [key, list] : authorities->networks) keys.push_back(key);
    }
    for (auto key : keys) forget_network_authorities(*authorities, key);
  });
  log.info("stopped");
  co_return Result<void>{};
}

}  // namespace quorvel::net
