#include "mesh/ip/network_link.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "base/recycled_buffers.hpp"
#include "base/semaphore.hpp"
#include "base/timeout.hpp"
#include "ip/net_pipe_client.hpp"

namespace quorvel::mesh::ip {
namespace {

namespace nm = quorvel::ip::net_message;
namespace cm = quorvel::ip::caller_message;
using quorvel::ip::CallerItem;
using quorvel::ip::NetPipeConnection;

Error stopped(Error cause) { return std::move(cause).context(std::string(link_stopped_text)); }

void translate_for_tunnel(const BlockMapping& mapping, Packet& packet, std::size_t at) {
  if (mapping.network != mapping.here)
    quorvel::ip::translate_ipv4_packet(std::span<std::uint8_t>(packet).subspan(at), mapping.network, mapping.here);
}

// Under the adapter's lock, for a link without its mapping yet.
bool keep_early_locked(TunnelLink& link, Packet packet, std::size_t at) {
  if (link.early.size() >= early_packets_limit) return false;
  link.early.push_back({std::move(packet), at});
  return true;
}

// Under the adapter's lock, once the mapping is known: what came early goes
// to the tunnel first.
void send_early_locked(TunnelLink& link) {
  if (!link.mapping) return;
  for (auto& early : link.early) {
    translate_for_tunnel(*link.mapping, early.packet, early.at);
    (void)link.queue.try_send(OutgoingItem(CallerItem::raw(std::move(early.packet)), early.at));
  }
  link.early.clear();
}

}  // namespace

struct PipeWriting {
  explicit PipeWriting(std::unique_ptr<quorvel::ip::NetPipeSender> s) : sender(std::move(s)) {}
  std::unique_ptr<quorvel::ip::NetPipeSender> sender;
  // Whoever writes to the pipe holds it: the writer, the reader with the
  // taker's answers, or a burst's holder in the writer's place. The writer
  // holds it before it takes anything from the queue, so that nobody's
  // write goes before an item the writer took.
  Semaphore sending{1};
};

namespace {

struct Pump {
  std::shared_ptr<AdapterShared> shared;
  Adapter adapter;
  std::shared_ptr<PipeWriting> writing;
  Channel<OutgoingItem> queue{outgoing_queue_capacity};
  std::uint16_t version = quorvel::ip::net_pipe_version;
  std::mutex sent_mutex{};
  std::optional<AdapterSettings> sent_settings{};
};

// With the pipe held: what the queue holds, in its order, into one write of
// about write_batch_bytes at most; false when nothing was there. `at_once`:
// as far as the pipe takes it without a wait, on this turn, and only the
// rest through the io_context.
Task<Result<bool>> write_queued_batch(Channel<OutgoingItem>& queue, quorvel::ip::NetPipeSender& sender,
                                      bool at_once = false) {
  std::size_t taken = 0;
  while (sender.buffered() < write_batch_bytes) {
    auto item = queue.try_recv();
    if (!item) break;
    ++taken;
    auto* raw = std::get_if<CallerItem::Raw>(&item->item.item);
    Result<void> added = raw ? sender.add_packet(std::span<const std::uint8_t>(raw->bytes).subspan(item->at))
                             : sender.add(*item->item.as_message());
    if (!added) co_return fail(stopped(std::move(added).error()));
    // A packet's room goes back for the next datagram that arrives.
    if (raw) recycle_buffer(std::move(raw->bytes));
  }
  if (taken == 0) co_return false;
  if (at_once) {
    auto sent = sender.flush_without_waiting();
    if (!sent) co_return fail(stopped(std::move(sent).error()));
    if (*sent) co_return true;
  }
  auto flushed = co_await sender.flush();
  if (!flushed) co_return fail(stopped(std::move(flushed).error()));
  co_return true;
}

// The taker's answers, moved into this computer's block: written at once
// when nobody else is writing, else queued for the writer. While the
// mapping is unknown they wait with the tunnel's other early packets.
Task<Result<void>> send_answers(Pump& pump, quorvel::ip::NetPipeSender& sender, std::vector<Packet>& answers,
                                const std::optional<BlockMapping>& mapping) {
  std::vector<Packet> ready = std::move(answers);
  answers.clear();
  if (!mapping) {
    std::lock_guard lock(pump.shared->mutex);
    if (pump.shared->link) {
      for (auto& answer : ready) (void)keep_early_locked(*pump.shared->link, std::move(answer), 0);
      send_early_locked(*pump.shared->link);
    }
    co_return Result<void>{};
  }
  for (auto& answer : ready) {
    if (mapping->network != mapping->here) quorvel::ip::translate_ipv4_packet(answer, mapping->network, mapping->here);
  }
  auto permit = pump.writing->sending.try_acquire();
  if (!permit) {
    for (auto& answer : ready) (void)pump.queue.try_send(CallerItem::raw(std::move(answer)));
    co_return Result<void>{};
  }
  for (const auto& answer : ready) {
    auto added = sender.add_packet(answer);
    if (!added) co_return fail(stopped(std::move(added).error()));
    if (sender.buffered() >= write_batch_bytes) {
      auto flushed = co_await sender.flush();
      if (!flushed) co_return fail(stopped(std::move(flushed).error()));
    }
  }
  auto flushed = co_await sender.flush();
  if (!flushed) co_return fail(stopped(std::move(flushed).error()));
  co_return Result<void>{};
}

// Frames from quorvel-net. Ends with an error, or without one once the
// queue to the pipe is closed.
Task<Result<void>> run_reader(Pump& pump, quorvel::ip::NetPipeReceiver& receiver,
                              quorvel::ip::NetPipeSender& sender, const LinkInputs& inputs) {
  const PacketTaker& take_packet = inputs.take_packet;
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<Packet> answers;
  std::optional<BlockMapping> answers_mapping;
  // The mapping as of the link's changes count `mapping_seen`.
  std::optional<BlockMapping> mapping;
  std::optional<std::uint64_t> mapping_seen;
  // Packets the taker took since it last heard that the burst goes on; it
  // hears so before this task waits, so that what it held does not wait on
  // a reader that waits itself (for the pipe), and when it ends.
  struct Taken {
    const std::function<void()>& burst;
    std::size_t count = 0;
    void release() {
      if (count == 0) return;
      count = 0;
      if (burst) burst();
    }
    ~Taken() { release(); }
  } taken{inputs.taken_burst};
  const std::size_t taken_piece =
      inputs.taken_in_pieces ? held_packets_limit : std::numeric_limits<std::size_t>::max();
  for (;;) {
    if (!receiver.frame_buffered()) {
      taken.release();
    } else if (taken.count >= taken_piece) {
      taken.release();
      // What shares this thread (the network service's engine and its
      // links' readers) gets its turn at this piece now, while the rest of
      // the read waits, rather than once the reader is done with it.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    // Answers go out in one write once what was read is used up.
    if (!answers.empty() && receiver.buffered() == 0) {
      auto sent = co_await send_answers(pump, sender, answers, answers_mapping);
      if (!sent) co_return fail(std::move(sent).error());
    }
    // A frame that was read already is taken in place, a packet straight
    // into its own buffer; only the pipe's next read is awaited.
    std::optional<Packet> raw = receiver.take_buffered_packet();
    std::optional<Result<quorvel::ip::NetItem>> buffered;
    if (!raw) {
      buffered = receiver.take_buffered();
      if (!buffered) {
        auto read = co_await receiver.next();
        buffered.emplace(std::move(read));
      }
      if (!*buffered) co_return fail(stopped(std::move(*buffered).error()));
      if (auto* bytes = std::get_if<quorvel::ip::NetItem::Raw>(&(*buffered)->item)) raw = std::move(bytes->bytes);
    }
    if (raw) {
      // Read before the mapping: a change made meanwhile raises it again,
      // and the next packet looks anew.
      const std::uint64_t changes = pump.shared->changes.load(std::memory_order_acquire);
      if (mapping_seen != changes) {
        std::lock_guard lock(pump.shared->mutex);
        mapping = pump.shared->link ? pump.shared->link->mapping : std::nullopt;
        mapping_seen = changes;
      }
      Packet packet = std::move(*raw);
      if (mapping && mapping->network != mapping->here)
        quorvel::ip::translate_ipv4_packet(packet, mapping->here, mapping->network);
      take_packet(std::move(packet), answers);
      answers_mapping = mapping;
      ++taken.count;
      continue;
    }
    auto& message = *(*buffered)->as_message();
    if (auto* state = std::get_if<nm::AdapterState>(&message)) {
      std::optional<AdapterSettings> settings;
      {
        std::lock_guard lock(pump.sent_mutex);
        settings = pump.sent_settings;
      }
      {
        std::lock_guard lock(pump.shared->mutex);
        if (pump.shared->link) {
          if (settings) {
            pump.shared->link->mapping = BlockMapping{settings->range_v4, state->here.value_or(settings->range_v4)};
            send_early_locked(*pump.shared->link);
          } else {
            pump.shared->link->mapping.reset();
            pump.shared->link->early.clear();
          }
          pump.shared->changed();
        }
      }
      pump.adapter.state.set(AdapterStatus(*state));
    } else if (auto* routes = std::get_if<nm::RouteList>(&message)) {
      pump.adapter.routes.set(routes->routes);
    } else if (auto* exit = std::get_if<nm::ExitState>(&message)) {
      pump.adapter.exit.set(*exit);
    } else if (std::holds_alternative<nm::Ping>(message)) {
      taken.release();
      auto pong = CallerItem::message(cm::Pong{});
      auto queued = co_await pump.queue.send(std::move(pong));
      if (!queued) co_return Result<void>{};
    } else if (auto* refusal = std::get_if<nm::PipeRefusal>(&message)) {
      co_return fail(refusal->text);
    } else {
      co_return fail("the network service said something unexpected");
    }
  }
}

// A change of the input; an absent or closed input never changes.
template <class Reader>
Task<void> changed_or_never(Reader* reader) {
  bool open = false;
  if (reader) open = co_await reader->changed();
  while (!open) co_await real_clock().sleep(std::chrono::hours(24));
  co_return;
}

// The inputs as messages, once at the start and after every change. Each
// message is named before it is sent: g++ 12 loses a braced temporary that
// spans a co_await.
Task<Result<void>> run_announcer(Pump& pump, LinkInputs& inputs) {
  std::vector<std::vector<std::uint8_t>> sent_authorities;
  // A new connection starts with nothing sent: the idle settings are
  // quorvel-net's own start.
  cm::UseNames sent_names;
  std::optional<ClientRoutes> sent_routes;
  for (;;) {
    auto authorities = inputs.authorities.get();
    if (authorities != sent_authorities && pump.version >= 2) {
      CallerItem use = CallerItem::message(cm::UseAuthorities{authorities});
      auto queued = co_await pump.queue.send(std::move(use));
      if (!queued) co_return Result<void>{};
      sent_authorities = std::move(authorities);
    }
    auto settings = inputs.settings.get();
    {
      std::lock_guard lock(pump.sent_mutex);
      pump.sent_settings = settings;
    }
    if (!settings) {
      std::lock_guard lock(pump.shared->mutex);
      if (pump.shared->link) {
        pump.shared->link->mapping.reset();
        pump.shared->link->early.clear();
      }
      pump.shared->changed();
    }
    CallerItem addresses = CallerItem::message(cm::UseAddresses{settings});
    auto queued = co_await pump.queue.send(std::move(addresses));
    if (!queued) co_return Result<void>{};
    if (inputs.names) {
      auto names = inputs.names->get();
      if (names != sent_names) {
        auto sent = co_await pump.queue.send(CallerItem::message(names));
        if (!sent) co_return Result<void>{};
        sent_names = std::move(names);
      }
    }
    if (inputs.routes) {
      auto routes = inputs.routes->get();
      if (routes && routes != sent_routes) {
        CallerItem networks = CallerItem::message(cm::UseNetworks{routes->subnets});
        CallerItem exit = CallerItem::message(cm::UseExit{routes->exit});
        auto sent_networks = co_await pump.queue.send(std::move(networks));
        if (!sent_networks) co_return Result<void>{};
        auto sent_exit = co_await pump.queue.send(std::move(exit));
        if (!sent_exit) co_return Result<void>{};
        sent_routes = std::move(routes);
      }
    }

    bool settings_open = true;
    auto settings_changed = [](Watch<std::optional<AdapterSettings>>::Reader& r, bool& open) -> Task<void> {
      open = co_await r.changed();
    }(inputs.settings, settings_open);
    auto others_changed = [](LinkInputs& in) -> Task<void> {
      Task<void> authorities_changed = changed_or_never(&in.authorities);
      Task<void> names_changed = changed_or_never(in.names ? &*in.names : nullptr);
      Task<void> routes_changed = changed_or_never(in.routes ? &*in.routes : nullptr);
      auto either = [](Task<void> a, Task<void> b) -> Task<void> {
        (void)co_await detail::race_first(std::move(a), std::move(b));
        co_return;
      }(std::move(names_changed), std::move(routes_changed));
      (void)co_await detail::race_first(std::move(authorities_changed), std::move(either));
      co_return;
    }(inputs);
    const bool by_settings = co_await detail::race_first(std::move(settings_changed), std::move(others_changed));
    if (by_settings && !settings_open) co_return Result<void>{};
  }
}

// The outgoing queue to the pipe, batched. What someone else wrote in the
// writer's place is gone from the queue when the writer gets the pipe.
Task<Result<void>> run_writer(Pump& pump, quorvel::ip::NetPipeSender& sender) {
  for (;;) {
    const bool queued = co_await pump.queue.ready();
    if (!queued) co_return Result<void>{};
    auto permit = co_await pump.writing->sending.acquire();
    if (!permit) co_return Result<void>{};
    auto wrote = co_await write_queued_batch(pump.queue, sender);
    if (!wrote) co_return fail(std::move(wrote).error());
  }
}

Task<Result<void>> pump_network_service(Pump& pump, NetPipeConnection& connection, LinkInputs& inputs) {
  std::optional<Result<void>> outcome;
  auto reading = [](Pump& p, quorvel::ip::NetPipeReceiver& r, quorvel::ip::NetPipeSender& s, const LinkInputs& in,
                    std::optional<Result<void>>& out) -> Task<void> {
    out.emplace(co_await run_reader(p, r, s, in));
  }(pump, *connection.receiver, *pump.writing->sender, inputs, outcome);
  auto announcing = [](Pump& p, LinkInputs& in, std::optional<Result<void>>& out) -> Task<void> {
    out.emplace(co_await run_announcer(p, in));
  }(pump, inputs, outcome);
  auto writing = [](Pump& p, quorvel::ip::NetPipeSender& s, std::optional<Result<void>>& out) -> Task<void> {
    out.emplace(co_await run_writer(p, s));
  }(pump, *pump.writing->sender, outcome);
  auto others = [](Task<void> a, Task<void> w) -> Task<void> {
    (void)co_await detail::race_first(std::move(a), std::move(w));
  }(std::move(announcing), std::move(writing));
  (void)co_await detail::race_first(std::move(reading), std::move(others));
  if (!outcome) co_return Result<void>{};
  co_return std::move(*outcome);
}

void publish_failure(Adapter& adapter, std::string text) {
  if (!adapter.routes.get().empty()) adapter.routes.set({});
  if (adapter.exit.get()) adapter.exit.set(std::nullopt);
  adapter.state.set_if_changed(AdapterStatus(LinkFailure{std::move(text)}));
}

Task<void> connect_network_service(Adapter adapter, std::string path, quorvel::ip::CallerRole role, LinkInputs inputs) {
  for (;;) {
    auto wanted = co_await inputs.settings.wait_for([](const auto& s) { return s.has_value(); });
    if (!wanted) co_return;
    // connect_net_pipe comes down to an older quorvel-net's version itself.
    auto connected = co_await quorvel::ip::connect_net_pipe(path, role);
    std::string failure;
    if (!connected) {
      failure = connected.error().text();
    } else {
      // The pipe's sender is shared with those who write in the writer's
      // place: one that writes as the pump ends still has it.
      Pump pump{adapter.shared, adapter, std::make_shared<PipeWriting>(std::move(connected->sender))};
      pump.version = connected->version;
      {
        std::lock_guard lock(adapter.shared->mutex);
        adapter.shared->link = TunnelLink{pump.queue, std::nullopt, pump.writing, {}};
        adapter.shared->changed();
      }
      auto pumped = co_await pump_network_service(pump, *connected, inputs);
      {
        std::lock_guard lock(adapter.shared->mutex);
        adapter.shared->link.reset();
        adapter.shared->changed();
      }
      pump.queue.close();
      failure = pumped ? std::string(link_stopped_text) : pumped.error().text();
    }
    publish_failure(adapter, std::move(failure));
    co_await real_clock().sleep(link_retry_delay);
  }
}

}  // namespace

bool Adapter::ready() const {
  std::lock_guard lock(shared->mutex);
  return shared->link && shared->link->mapping;
}

Adapter start_network_link(TaskGroup& tasks, std::string pipe_path, quorvel::ip::CallerRole role, LinkInputs inputs,
                           Adapter adapter) {
  auto* lane = inputs.lane;
  auto task = connect_network_service(adapter, std::move(pipe_path), role, std::move(inputs));
  if (lane) {
    tasks.spawn_on(*lane, std::move(task), "private network link");
  } else {
    tasks.spawn(std::move(task), "private network link");
  }
  return adapter;
}

bool deliver_to_tunnel(const Adapter& adapter, Packet packet) {
  std::lock_guard lock(adapter.shared->mutex);
  if (!adapter.shared->link) return false;
  if (!adapter.shared->link->mapping) return keep_early_locked(*adapter.shared->link, std::move(packet), 0);
  translate_for_tunnel(*adapter.shared->link->mapping, packet, 0);
  return adapter.shared->link->queue.try_send(OutgoingItem(CallerItem::raw(std::move(packet)))) == TrySend::sent;
}

void TunnelBurst::hold(Packet packet) { held_.push_back({std::move(packet), 0}); }

void TunnelBurst::hold(quorvel::ip::LinkPacket packet) {
  if (packet.at > packet.buffer.size()) return;
  held_.push_back({std::move(packet.buffer), packet.at});
}

struct TunnelBurst::ReadyLink {
  Channel<OutgoingItem> queue;
  BlockMapping mapping;
  std::shared_ptr<PipeWriting> writing;
  std::optional<Semaphore::Permit> permit;
};

// Held under the adapter's lock: the pipe's sender stays with the permit.
std::optional<TunnelBurst::ReadyLink> TunnelBurst::ready_link(const Adapter& adapter, bool to_write) {
  std::lock_guard lock(adapter.shared->mutex);
  const auto& link = adapter.shared->link;
  if (!link || !link->mapping) return std::nullopt;
  ReadyLink ready{link->queue, *link->mapping, link->writing, std::nullopt};
  if (to_write && ready.writing) ready.permit = ready.writing->sending.try_acquire();
  return ready;
}

std::size_t TunnelBurst::hand_over(ReadyLink* link, bool wake) {
  std::size_t sent = 0;
  if (link) {
    for (auto& held : held_) {
      translate_for_tunnel(link->mapping, held.packet, held.at);
      items_.emplace_back(CallerItem::raw(std::move(held.packet)), held.at);
    }
    sent = link->queue.try_send_held(std::span<OutgoingItem>(items_));
    if (wake) link->queue.release();
  }
  const std::size_t dropped = held_.size() - sent;
  held_.clear();
  items_.clear();
  return dropped;
}

std::size_t TunnelBurst::keep_early(const Adapter& adapter) {
  std::size_t kept = 0;
  {
    std::lock_guard lock(adapter.shared->mutex);
    if (auto& link = adapter.shared->link) {
      for (auto& held : held_) kept += keep_early_locked(*link, std::move(held.packet), held.at) ? 1 : 0;
      // Known meanwhile: on to the tunnel with the rest.
      send_early_locked(*link);
    }
  }
  const std::size_t dropped = held_.size() - kept;
  held_.clear();
  return dropped;
}

std::size_t TunnelBurst::release(const Adapter& adapter) {
  if (held_.empty()) return 0;
  auto link = ready_link(adapter, false);
  if (!link) return keep_early(adapter);
  return hand_over(&*link, true);
}

Task<std::size_t> TunnelBurst::write_now(const Adapter& adapter) {
  if (held_.empty()) co_return 0;
  auto link = ready_link(adapter, true);
  if (!link) co_return keep_early(adapter);
  if (!link->permit) co_return hand_over(&*link, true);
  // Behind what waits in the queue: the writer takes nothing while the
  // pipe is held here.
  const std::size_t dropped = hand_over(&*link, false);
  auto wrote = co_await write_queued_batch(link->queue, *link->writing->sender, true);
  // What did not fit in the write is the writer's, and so is a failed pipe.
  if (!wrote || link->queue.size() != 0) link->queue.release();
  co_return dropped;
}

Task<void> let_tunnel_writer_run(const Adapter& adapter) {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(adapter.shared->mutex);
    if (adapter.shared->link) waiting = adapter.shared->link->queue.size();
  }
  if (waiting < link_read_batch) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace quorvel::mesh::ip
