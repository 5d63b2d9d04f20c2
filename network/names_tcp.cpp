/*
 * Answers DNS questions that arrive as TCP packets, using a fixed set of in-process connections
 * run by one task. NamesTcpEntry puts packets into a shared inbox; NamesTcpStack::run empties it,
 * gives each packet to its slot and visits the slots until none makes progress, then sends what
 * they produced. A complete question goes to a task of its own, which returns the answer through
 * the same inbox, so only the stack's task touches the slots. Slot index and generation tie an
 * answer to the connection that asked. Closing the inbox ends the loop.
 */
#include "network/names_tcp.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <random>

#include "base/log.hpp"
#include "base/notifier.hpp"
#include "base/timeout.hpp"
#include "crypto/random.hpp"
#include "ip/user_tcp.hpp"

namespace quorvel::network {

// What reaches the stack's task: packets from the packet path and answers
// of its question tasks, with one wake-up for both.
struct NamesTcpInbox {
  std::mutex mutex;
  std::deque<Packet> packets;
  std::deque<TcpAnswer> answers;
  bool closed = false;
  Notifier wake;

  // False when the inbox is closed or already holds names_tcp_queue packets. The packet is then
  // lost, which TCP copes with by sending it again. The wake-up comes after the lock is released,
  // so the woken task does not block on it.
  bool push_packet(Packet packet) {
    {
      std::lock_guard lock(mutex);
      if (closed || packets.size() >= names_tcp_queue) return false;
      packets.push_back(std::move(packet));
    }
    wake.notify_all();
    return true;
  }
  // Answers have no limit here: a dropped one would leave its slot waiting, as visit() does not
  // apply the stall limit to a slot whose question is handed over. One that comes after close()
  // just stays until the inbox's last owner lets go.
  void push_answer(TcpAnswer answer) {
    {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    }
    wake.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wake.notify_all();
  }
};

namespace {

const Logger log = log_for("quorvel_network::tcp");

using ip::TcpState;

constexpr std::size_t receive_buffer = 2048;
constexpr std::size_t send_buffer = 8192;
constexpr std::size_t packet_limit = 1280;
constexpr std::size_t poll_budget = 64;
constexpr std::uint64_t stall_us = std::chrono::microseconds(names_tcp_stall_limit).count();

// The system clock can be set back, so whoever subtracts two readings must allow for either order.
std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One connection's place; it is free exactly when tcp is empty, and remote and local mean nothing
// then.
struct TcpSlot {
  std::optional<ip::UserTcp> tcp;
  proto::SocketAddr remote;
  proto::SocketAddr local;
  // The question as read so far, its two length bytes included.
  std::vector<std::uint8_t> question;
  // The part of the framed answer that the connection has not accepted yet.
  std::vector<std::uint8_t> pending;
  bool handed_over = false;
  std::uint64_t last_progress = 0;
  std::uint64_t generation = 0;
};

bool connected(const TcpSlot& slot) {
  return slot.tcp && slot.tcp->state() != TcpState::closed && slot.tcp->state() != TcpState::listen &&
         slot.tcp->state() != TcpState::time_wait;
}

class NamesTcpStack {
 public:
  NamesTcpStack(boost::asio::io_context& io, std::shared_ptr<NameServerState> names, mesh::ip::Adapter adapter,
                std::shared_ptr<NamesTcpInbox> inbox, std::uint64_t seed)
      : names_(std::move(names)), adapter_(std::move(adapter)), inbox_(std::move(inbox)), seed_(seed), questions_(io) {
    const auto now = wall_us();
    for (auto& slot : slots_) slot.last_progress = now;
  }

  Task<void> run() {
    for (;;) {
      // The epoch is read before the inbox is emptied. Something pushed after take_inbox() then
      // changes the epoch, and the check before the wait starts another round; read later, that
      // push could lie unnoticed until the time limit.
      const auto seen = inbox_->wake.epoch();
      if (!take_inbox()) co_return;
      bool again = true;
      while (again) {
        now_ = wall_us();
        again = false;
        // visit() stands on the left of the || so that it runs for each slot; the other way round,
        // the first slot with progress would keep the later ones from being visited in this pass.
        for (std::size_t i = 0; i < slots_.size(); ++i) again = visit(i) || again;
        again = again || std::any_of(slots_.begin(), slots_.end(), [](const TcpSlot& s) {
                  return s.tcp && s.tcp->has_input();
                });
      }
      send_output();
      const auto limit = wait_limit();
      if (inbox_->wake.epoch() != seen) continue;
      // A wake-up and a timeout lead to the same next round, so the result is ignored.
      auto waiting = with_timeout(limit, inbox_->wake.wait(seen));
      (void)co_await std::move(waiting);
    }
  }

 private:
  // Moves what arrived into the slots; false once the packet path let go.
  bool take_inbox() {
    // Both queues are swapped out under the lock and worked through after it, so the packet path
    // is not held up while packets are processed.
    std::deque<Packet> packets;
    std::deque<TcpAnswer> answers;
    {
      std::lock_guard lock(inbox_->mutex);
      if (inbox_->closed) return false;
      packets.swap(inbox_->packets);
      answers.swap(inbox_->answers);
    }
    for (auto& packet : packets) receive(std::move(packet));
    for (auto& answer : answers) take_answer(std::move(answer));
    return true;
  }

  // Gives a TCP packet to the slot with the same pair of addresses and ports, opens a free slot
  // for a new connection to port 53, or answers with a refusal, also when no slot is free.
  void receive(Packet packet) {
    const auto summary = ip::summarize_packet(packet);
    const auto* flow = std::get_if<ip::FlowSummary>(&summary);
    if (!flow || flow->conversation.protocol != ip::FlowProtocol::tcp) return;
    const proto::SocketAddr remote = flow->conversation.from;
    const proto::SocketAddr local = flow->conversation.to;
    for (auto& slot : slots_) {
      if (slot.tcp && slot.remote == remote && slot.local == local) {
        slot.tcp->receive(std::move(packet));
        return;
      }
    }
    // Only a SYN without ACK or RST opens a connection; a stray packet of a forgotten connection
    // must not take up a slot.
    const bool opening = (flow->tcp_flags & (ip::tcp_syn | ip::tcp_ack | ip::tcp_rst)) == ip::tcp_syn;
    if (opening && local.port == 53) {
      for (auto& slot : slots_) {
        if (slot.tcp) continue;
        ip::UserTcpSettings settings;
        settings.local = local;
        settings.packet_limit = packet_limit;
        settings.receive_buffer = receive_buffer;
        settings.send_buffer = send_buffer;
        settings.keep_alive = std::chrono::duration_cast<std::chrono::microseconds>(names_tcp_stall_limit);
        settings.idle_limit = std::chrono::duration_cast<std::chrono::microseconds>(names_tcp_stall_limit);
        // The count of opened connections goes into the upper 32 bits, so consecutive connections
        // get different seeds from the one random number.
        settings.seed = seed_ ^ (std::uint64_t{++opened_} << 32);
        slot.tcp.emplace(settings);
        slot.remote = remote;
        slot.local = local;
        slot.last_progress = now_ ? now_ : wall_us();
        slot.tcp->receive(std::move(packet));
        return;
      }
    }
    // No connection and no listening socket: the stack refuses.
    if (auto reset = ip::refusal_answer(packet, ip::Refusal::prohibited))
      (void)mesh::ip::deliver_to_tunnel(adapter_, std::move(*reset));
  }

  void reset_slot(TcpSlot& slot) {
    slot.tcp.reset();
    // An answer still under way for the old connection carries the old number, and take_answer()
    // drops it instead of sending it to the slot's next user.
    ++slot.generation;
    slot.handed_over = false;
    slot.question.clear();
    slot.pending.clear();
    slot.last_progress = now_;
  }

  // One pass over a slot; true when it made progress.
  bool visit(std::size_t index) {
    auto& slot = slots_[index];
    if (!slot.tcp) {
      slot.last_progress = now_;
      return false;
    }
    const bool had_input = slot.tcp->has_input();
    slot.tcp->poll(now_, poll_budget);
    collect(*slot.tcp);
    const auto state = slot.tcp->state();
    // A connection in time_wait counts as finished, so its slot is free again at once. Its last
    // packets were collected just above and still go out.
    if (state == TcpState::closed || state == TcpState::time_wait || state == TcpState::listen) {
      reset_slot(slot);
      return had_input;
    }
    // While the name server works on the question, nothing more is read and the stall limit does
    // not run; the polling above goes on.
    if (slot.handed_over) return had_input;
    // The distance is taken in either direction because the clock may have gone back; a plain
    // unsigned subtraction would then wrap to a huge gap.
    const std::uint64_t gap = now_ > slot.last_progress ? now_ - slot.last_progress : slot.last_progress - now_;
    if (gap > stall_us) {
      slot.tcp->abort();
      collect(*slot.tcp);
      return true;
    }
    // An answer is written out in full before the next question is read. The connection may take
    // only part of it; the rest stays in pending for a later pass. In close_wait the peer has
    // finished sending but can still receive.
    if (!slot.pending.empty() && (state == TcpState::established || state == TcpState::close_wait)) {
      const std::size_t n = slot.tcp->write(slot.pending);
      if (n > 0) {
        slot.pending.erase(slot.pending.begin(), slot.pending.begin() + static_cast<std::ptrdiff_t>(n));
        slot.last_progress = now_;
        slot.tcp->poll(now_, poll_budget);
        collect(*slot.tcp);
        return true;
      }
      return had_input;
    }
    bool progress = had_input;
    // First the two length bytes are wanted, then exactly the announced question. With length
    // bytes 0x00 0x1D, want goes from 2 to 31. Bytes of a following question stay in the
    // connection until this one is answered.
    std::size_t want = 2;
    if (slot.question.size() >= 2) want = 2 + announced(slot);
    if (slot.question.size() < want && slot.tcp->readable() > 0) {
      const std::size_t at = slot.question.size();
      // Makes room up to want, then cuts back to what really came: with 2 bytes held, want 31 and
      // 10 readable, 12 remain and the next pass asks for the other 19.
      slot.question.resize(want);
      const std::size_t n = slot.tcp->peek(std::span(slot.question).subspan(at));
      slot.question.resize(at + n);
      slot.tcp->consume(n);
      if (n > 0) {
        progress = true;
        slot.last_progress = now_;
      }
    }
    if (slot.question.size() >= 2) {
      const std::size_t length = announced(slot);
      if (length == 0 || length > names_tcp_longest_question) {
        slot.tcp->abort();
        collect(*slot.tcp);
        return true;
      }
      if (slot.question.size() == 2 + length) {
        ip::DnsMessage question(slot.question.begin() + 2, slot.question.end());
        slot.question.resize(2);
        slot.handed_over = true;
        // The lambda captures nothing and gets all it needs as parameters: those are kept in the
        // coroutine's frame, while captures would be gone with the temporary lambda at the first
        // suspension.
        questions_.spawn(
            [](std::shared_ptr<NameServerState> names, ip::DnsMessage asked, std::size_t slot_index,
               std::uint64_t generation, std::shared_ptr<NamesTcpInbox> inbox) -> Task<void> {
              auto answering = answer_tcp_question(std::move(names), std::move(asked), slot_index, generation);
              TcpAnswer answer = co_await std::move(answering);
              inbox->push_answer(std::move(answer));
            }(names_, std::move(question), index, slot.generation, inbox_),
            "name question over TCP");
        return true;
      }
    }
    // The peer has finished sending, nothing is left to read and the answer has been handed to the
    // connection, so this side closes too. A half-read question is given up here.
    if (state == TcpState::close_wait && slot.tcp->readable() == 0 && slot.pending.empty()) {
      slot.tcp->close();
      slot.tcp->poll(now_, poll_budget);
      collect(*slot.tcp);
      progress = true;
    }
    return progress;
  }

  static std::size_t announced(const TcpSlot& slot) {
    return (std::size_t{slot.question[0]} << 8) | slot.question[1];
  }

  // Frames the answer for its connection and makes the slot ready to read again. Without an answer
  // nothing is written and the connection stays open for the next question.
  void take_answer(TcpAnswer answer) {
    if (answer.slot >= slots_.size()) return;
    auto& slot = slots_[answer.slot];
    if (slot.generation != answer.generation) return;
    slot.handed_over = false;
    slot.question.clear();
    slot.last_progress = wall_us();
    slot.pending.clear();
    // The length must fit two bytes, high byte first: an answer of 300 bytes is preceded by 1 and
    // 44.
    if (answer.answer && answer.answer->size() < 65536) {
      const auto size = answer.answer->size();
      slot.pending.push_back(static_cast<std::uint8_t>(size >> 8));
      slot.pending.push_back(static_cast<std::uint8_t>(size));
      slot.pending.insert(slot.pending.end(), answer.answer->begin(), answer.answer->end());
    }
  }

  void collect(ip::UserTcp& tcp) {
    for (auto& packet : tcp.take_output()) output_.push_back(std::move(packet));
  }

  void send_output() {
    for (auto& packet : output_) (void)mesh::ip::deliver_to_tunnel(adapter_, std::move(packet));
    output_.clear();
  }

  // How long run() may sleep: until the earliest time a connection wants polling, but at most a
  // second. With polls due in 200 ms and 3 s it is 200 ms; with only the latter, 1 s. A time
  // already past gives zero.
  Duration wait_limit() const {
    std::optional<std::uint64_t> due;
    bool open = false;
    for (const auto& slot : slots_) {
      if (!slot.tcp) continue;
      open = open || connected(slot);
      if (auto at = slot.tcp->next_poll_us()) due = due ? std::min(*due, *at) : *at;
    }
    if (due) {
      const auto now = wall_us();
      const auto left = std::chrono::microseconds(*due > now ? *due - now : 0);
      return std::min<Duration>(std::chrono::duration_cast<Duration>(left), std::chrono::seconds(1));
    }
    // A question in a connection's stall check is looked at once a second.
    if (open) return std::chrono::seconds(1);
    return std::chrono::seconds(3600);
  }

  std::shared_ptr<NameServerState> names_;
  mesh::ip::Adapter adapter_;
  std::shared_ptr<NamesTcpInbox> inbox_;
  std::uint64_t seed_ = 0;
  std::uint64_t opened_ = 0;
  std::uint64_t now_ = 0;
  std::array<TcpSlot, names_tcp_slots> slots_;
  std::vector<Packet> output_;
  TaskGroup questions_;
};

Task<void> serve_names_over_tcp(boost::asio::io_context& io, std::shared_ptr<NameServerState> names,
                                mesh::ip::Adapter adapter, std::shared_ptr<NamesTcpInbox> inbox) {
  std::uint64_t seed = 0;
  // Without a random seed no stack is built. The task ends, and the next packet makes take() start
  // a new one.
  if (auto got = crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed)); !got) {
    log.warn("names are not answered over TCP: {}", got.error().message());
    co_return;
  }
  NamesTcpStack stack(io, std::move(names), std::move(adapter), std::move(inbox), seed);
  co_await stack.run();
}

}  // namespace

Task<TcpAnswer> answer_tcp_question(std::shared_ptr<NameServerState> state, ip::DnsMessage question,
                                    std::size_t slot, std::uint64_t generation) {
  auto asking = answer_question(std::move(state), std::move(question));
  auto answer = co_await std::move(asking);
  co_return TcpAnswer{slot, generation, std::move(answer)};
}

NamesTcpEntry::NamesTcpEntry(boost::asio::io_context& io, std::shared_ptr<NameServerState> names,
                             mesh::ip::Adapter adapter)
    : io_(io), names_(std::move(names)), adapter_(std::move(adapter)) {}

NamesTcpEntry::~NamesTcpEntry() { stop(); }

// Closing comes before letting go of the inbox, since the stack's task shares it and learns from
// the flag that it must end.
void NamesTcpEntry::stop() {
  if (inbox_) inbox_->close();
  inbox_.reset();
  task_.reset();
}

void NamesTcpEntry::take(Packet packet, const NameServerAddresses& addresses) {
  // An entry that never built a stack has no task, so the first packet takes this path too. A
  // rebuild starts with a new inbox and empty slots: open connections are lost, and late answers
  // land in the old inbox.
  if (!task_ || task_->size() == 0 || built_for_ != addresses) {
    stop();
    inbox_ = std::make_shared<NamesTcpInbox>();
    task_ = std::make_unique<TaskGroup>(io_);
    task_->spawn(serve_names_over_tcp(io_, names_, adapter_, inbox_), "names over TCP");
    built_for_ = addresses;
  }
  (void)inbox_->push_packet(std::move(packet));
}

}  // namespace quorvel::network
