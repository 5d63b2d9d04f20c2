#include "desktop/terminal/shell_session.hpp"

#include <malloc.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/terminal/terminal_rewrap.hpp"
#include "mesh/session/agent_connection.hpp"
#include "mesh/session/agent_requests.hpp"
#include "p2p/connection_strand.hpp"

namespace quorvel::desktop {
namespace {

namespace session = mesh::session;
using Steady = std::chrono::steady_clock;

constexpr auto size_settle = std::chrono::milliseconds(80);
constexpr auto close_wait = std::chrono::milliseconds(500);
// A shell's connection asks the machine for a sign of life after a second
// of quiet; a running shell whose machine then sent nothing at all for
// `link_silence` counts as lost and is taken up again, so that a cut
// network shows as one long before the connection's idle time-out would
// end it, instead of as a shell that hangs.
constexpr auto link_keep_alive = std::chrono::seconds(1);
constexpr auto link_silence = std::chrono::seconds(5);
constexpr auto link_check = std::chrono::milliseconds(250);
// The shell's output is read no faster than the screen model takes it, and
// the machine may send only this far ahead of it: in a flood the output
// waiting when Ctrl+C stops the program is a fraction of a second's, not
// the many megabytes a window grown for file copies would hold. At 100 ms
// from the machine that still carries 5 MB/s.
constexpr std::uint64_t output_window_bytes = 512 << 10;
// In a flood the reader lets the strand's other work (what was typed, the
// connection's packets) go before its next chunk at least this often.
constexpr auto reader_turn = std::chrono::milliseconds(1);

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view not_in_network_text = "this computer is not connected to its network";

Task<void> sleep_for(Duration d) { co_await real_clock().sleep(d); }

struct Shell {
  std::shared_ptr<p2p::Connection> connection;
  session::ShellClient client;
};

Task<Result<Shell>> start_shell(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointId machine, std::uint16_t cols,
                                std::uint16_t rows, std::optional<std::string> run_as) {
  if (!endpoint) co_return fail(std::string(not_in_network_text));
  auto conn = co_await session::reach_agent(endpoint, machine, shell_start_limit, output_window_bytes);
  if (!conn) co_return fail(std::move(conn).error());
  auto client = co_await session::ShellClient::open(**conn, cols, rows, std::nullopt, std::string("xterm-256color"),
                                                    std::move(run_as));
  if (!client) {
    (*conn)->close(0, "done");
    co_return fail(std::move(client).error().context("starting the shell"));
  }
  co_return Shell{std::move(*conn), std::move(*client)};
}

// The machine's refusal of this device: it closes a connection with 403
// ("unauthorized") when the device holds no permission there any more, and
// resets a shell's stream with 403 when the shell permission went.
constexpr std::uint64_t refused_code = 403;

bool closed_as_refused(const p2p::Connection& connection) {
  const auto reason = connection.close_reason();
  return reason && reason->kind == p2p::CloseReason::Kind::application && reason->code == refused_code;
}

bool tells_of_refusal(const Error& error) {
  const std::string text = error.text();
  return text.find(fmt::format("reset by peer (code {})", refused_code)) != std::string::npos ||
         text.find("unauthorized") != std::string::npos;
}

struct Attached {
  std::optional<Shell> shell;
  // The agent no longer has the shell, or no longer lets this device in.
  std::optional<std::string> refused;
  bool access_ended = false;
};

Task<Attached> attach_shell(const EndpointSource& current, p2p::EndpointId machine, proto::SessionId id,
                            std::uint64_t offset, std::pair<std::uint16_t, std::uint16_t> size) {
  auto endpoint = current();
  if (!endpoint) co_return Attached{};
  auto conn = co_await session::reach_agent(std::move(endpoint), machine, shell_attach_limit, output_window_bytes);
  // Turned away while connecting: the machine closed the connection before
  // the request could be made.
  if (!conn) co_return Attached{{}, {}, tells_of_refusal(conn.error())};
  auto client = co_await session::ShellClient::resume(**conn, id, offset, size.first, size.second);
  if (client) co_return Attached{Shell{std::move(*conn), std::move(*client)}, std::nullopt, false};
  Attached out;
  if (const auto* refusal = session::refusal_of(client.error())) {
    out.refused = client.error().message();
    out.access_ended = refusal->code == proto::ErrorCode::Forbidden;
  } else if (closed_as_refused(**conn) || tells_of_refusal(client.error())) {
    out.access_ended = true;
  } else if (auto reason = (*conn)->close_reason(); reason && reason->text().find("unauthorized") != std::string::npos) {
    out.refused = client.error().text();
  }
  (*conn)->close(0, "done");
  co_return out;
}

enum class Ending : std::uint8_t { lost, exited, closed };
struct PumpEnd {
  Ending how = Ending::lost;
  std::optional<std::uint32_t> code;
  // Why the output stopped coming, when it was lost.
  std::optional<Error> error;
};

// The shell's output into the model. Replies to the shell's queries go
// through the input queue: one writer keeps the frames on the stream whole.
Task<void> read_output(session::ShellClient& client, ShellSession& s, Channel<proto::ShellInput> inputs,
                       std::uint64_t& received, PumpEnd& end) {
  auto turn = Steady::now();
  for (;;) {
    auto next = co_await client.next();
    if (!next || !*next) {
      end.how = Ending::lost;
      if (!next) end.error = next.error();
      co_return;
    }
    if (const auto* exit = std::get_if<proto::shell_output::Exit>(&**next)) {
      end = {Ending::exited, exit->status, std::nullopt};
      co_return;
    }
    const auto& bytes = std::get<proto::shell_output::Data>(**next).bytes;
    received += bytes.size();
    const std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string replies;
    {
      std::lock_guard lock(s.terminal_mutex);
      s.terminal.feed(chunk);
      replies = s.terminal.take_replies();
    }
    s.output_generation.fetch_add(1);
    s.repaint();
    if (!replies.empty()) {
      proto::ShellInput reply = proto::shell_input::Data{std::vector<std::uint8_t>(replies.begin(), replies.end())};
      (void)co_await inputs.send(std::move(reply));
    }
    // The next chunk waits behind what the strand has queued meanwhile: a
    // read of output that has arrived completes at once, so in a flood this
    // loop would hold the strand until the received output ran out, and a
    // Ctrl+C typed meanwhile (and the connection's own packets) with it.
    if (const auto now = Steady::now(); now - turn >= reader_turn) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      turn = Steady::now();
    }
  }
}

// What was typed before a lost connection showed as lost, and never
// reached the machine: it goes first, once the same shell is back.
using Unsent = std::vector<std::vector<std::uint8_t>>;

Task<void> write_input(session::ShellClient& client, Channel<proto::ShellInput> inputs, Unsent& unsent, PumpEnd& end) {
  // Each leaves the list once it is sent: one that fails is not sent again
  // (the client keeps it among what may not have arrived).
  while (!unsent.empty()) {
    const bool sent = (co_await client.type(unsent.front())).has_value();
    unsent.erase(unsent.begin());
    if (!sent) {
      end.how = Ending::lost;
      co_return;
    }
  }
  for (;;) {
    auto item = co_await inputs.recv();
    if (!item || std::holds_alternative<proto::shell_input::Close>(*item)) {
      end.how = Ending::closed;
      co_return;
    }
    Result<void> sent;
    if (const auto* data = std::get_if<proto::shell_input::Data>(&*item))
      sent = co_await client.type(data->bytes);
    else if (const auto* resize = std::get_if<proto::shell_input::Resize>(&*item))
      sent = co_await client.resize(resize->cols, resize->rows);
    if (!sent) {
      end.how = Ending::lost;
      co_return;
    }
  }
}

// Ends once nothing at all came from the machine for `link_silence`,
// with the keep-alive asking for an answer every second.
Task<void> watch_link(const p2p::Connection& connection, PumpEnd& end) {
  auto heard = connection.stats().packets_received;
  auto heard_at = Steady::now();
  for (;;) {
    co_await sleep_for(link_check);
    const auto now = connection.stats().packets_received;
    if (now != heard) {
      heard = now;
      heard_at = Steady::now();
    } else if (Steady::now() - heard_at >= link_silence) {
      end.how = Ending::lost;
      co_return;
    }
  }
}

Task<void> read_and_write(session::ShellClient& client, ShellSession& s, Channel<proto::ShellInput> inputs,
                          Unsent& unsent, std::uint64_t& received, PumpEnd& end) {
  (void)co_await detail::race_first(read_output(client, s, inputs, received, end),
                                    write_input(client, inputs, unsent, end));
}

Task<void> pump(const p2p::Connection& connection, session::ShellClient& client, ShellSession& s,
                Channel<proto::ShellInput> inputs, Unsent& unsent, std::uint64_t& received, PumpEnd& end) {
  (void)co_await detail::race_first(read_and_write(client, s, std::move(inputs), unsent, received, end),
                                    watch_link(connection, end));
}

// Typed while the pane still showed the shell running, and left in the
// queue when the connection was found lost: kept with what the machine
// never got. False when the pane was closed meanwhile.
bool keep_queued_typing(Channel<proto::ShellInput>& inputs, Unsent& unsent) {
  while (auto item = inputs.try_recv()) {
    if (std::holds_alternative<proto::shell_input::Close>(*item)) return false;
    if (auto* data = std::get_if<proto::shell_input::Data>(&*item)) unsent.push_back(std::move(data->bytes));
  }
  return !inputs.closed();
}

// While there is no shell: what is typed now goes nowhere, as the pane
// says; a close ends the wait.
Task<void> discard_until_close(Channel<proto::ShellInput> inputs) {
  for (;;) {
    auto item = co_await inputs.recv();
    if (!item || std::holds_alternative<proto::shell_input::Close>(*item)) co_return;
  }
}

ShellStatus access_ended_status() {
  ShellStatus status{ShellState::lost, 0, std::nullopt, std::string(shell_access_ended_text)};
  status.access_ended = true;
  return status;
}

// The machine turned the start away for want of the shell permission: it
// closed the connection with 403 ("unauthorized", a device that no rule
// lets in) or answered Forbidden.
bool start_refused(const Error& error) {
  const auto* refusal = session::refusal_of(error);
  return tells_of_refusal(error) || (refusal && refusal->code == proto::ErrorCode::Forbidden);
}

ShellStatus not_allowed_status() {
  ShellStatus status{ShellState::failed, 0, std::nullopt, std::string(shell_not_allowed_text)};
  status.access_ended = true;
  return status;
}

void set(ShellSession& s, ShellStatus status) {
  s.set_status(std::move(status));
  s.repaint();
}

}  // namespace

ShellSession::~ShellSession() {
  // A full history is thousands of rows of a few KiB each (25 MB at 150
  // columns), which the allocator keeps for itself once they are free, as
  // they lie among the app's other blocks: a closed pane would keep its
  // memory until the app ends.
  terminal = TerminalScreen(1, 1, 0);
  ::malloc_trim(0);
}

void ShellSession::set_status(ShellStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

ShellHandle& ShellHandle::operator=(ShellHandle&& other) noexcept {
  if (this == &other) return *this;
  close();
  run_as_ = std::move(other.run_as_);
  session_ = std::move(other.session_);
  input_ = std::move(other.input_);
  other.input_.reset();
  held_ = std::move(other.held_);
  pending_size_ = other.pending_size_;
  pending_since_ = other.pending_since_;
  return *this;
}

bool ShellHandle::reconnecting() const { return session_ && session_->status().state == ShellState::reconnecting; }

void ShellHandle::queue(proto::ShellInput item) {
  if (!input_) return;
  // While the shell is taken up again, what comes now goes to the task,
  // which drops it, as the pane says; what waits from before stays behind.
  if (reconnecting()) {
    (void)input_->try_send(std::move(item));
    return;
  }
  flush();
  if (held_.empty()) {
    const auto sent = input_->try_send(std::move(item));
    if (sent != TrySend::full) return;
  }
  held_.push_back(std::move(item));
}

bool ShellHandle::flush() {
  // What waited for room when the connection was lost was typed while the
  // pane showed the shell running: it goes once the shell is back, after
  // what the task kept from its queue, rather than into the queue that the
  // task empties meanwhile. Nothing goes until then, and the change of
  // status brings the frame that sends it: no frame is needed before.
  if (reconnecting()) return false;
  while (input_ && !held_.empty()) {
    const auto sent = input_->try_send(std::move(held_.front()));
    if (sent == TrySend::full) return true;
    held_.pop_front();
  }
  return !held_.empty();
}

void ShellHandle::send(std::string_view bytes) {
  if (bytes.empty()) return;
  queue(proto::shell_input::Data{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

std::optional<std::chrono::milliseconds> ShellHandle::request_size(std::uint16_t cols, std::uint16_t rows) {
  if (!session_) return std::nullopt;
  const std::pair<std::uint16_t, std::uint16_t> want{cols, rows};
  if (session_->wanted_size() == want) {
    pending_size_.reset();
    return std::nullopt;
  }
  const auto now = Steady::now();
  if (session_->output_generation.load() != 0) {
    if (pending_size_ != want) {
      pending_size_ = want;
      pending_since_ = now;
    }
    const auto waited = now - pending_since_;
    if (waited < size_settle)
      return std::chrono::ceil<std::chrono::milliseconds>(size_settle - waited);
  }
  pending_size_.reset();
  session_->set_wanted_size(cols, rows);
  {
    std::lock_guard lock(session_->terminal_mutex);
    resize_terminal_screen(session_->terminal, cols, rows);
  }
  queue(proto::shell_input::Resize{cols, rows});
  return std::nullopt;
}

void ShellHandle::close() {
  if (input_) input_->close();
  input_.reset();
  held_.clear();
}

namespace {

// The session's task; the shell starts as `run_as` when one is given
// (re-attaching needs none).
Task<void> run_shell(EndpointSource endpoint, std::shared_ptr<ShellSession> s, p2p::EndpointId machine,
                     std::optional<std::string> run_as, Channel<proto::ShellInput> inputs);

// Starts the session's task on `executor`, or marks it failed at once
// without an endpoint.
ShellHandle start_shell(boost::asio::any_io_executor executor, EndpointSource endpoint,
                        std::shared_ptr<ShellSession> s, const p2p::EndpointId& machine,
                        std::optional<std::string> run_as) {
  Channel<proto::ShellInput> input(shell_input_queue);
  if (endpoint && endpoint())
    boost::asio::co_spawn(executor, run_shell(std::move(endpoint), s, machine, run_as, input), boost::asio::detached);
  else
    s->set_status({ShellState::failed, 0, std::nullopt, std::string(not_in_network_text)});
  return ShellHandle(std::move(s), std::move(input), std::move(run_as));
}

}  // namespace

ShellHandle new_shell_session(boost::asio::any_io_executor executor, EndpointSource endpoint,
                              const p2p::EndpointId& machine, std::optional<std::string> run_as,
                              std::shared_ptr<Repainter> repainter) {
  auto s = std::make_shared<ShellSession>();
  s->repainter = std::move(repainter);
  return start_shell(executor, std::move(endpoint), std::move(s), machine, std::move(run_as));
}

ShellHandle new_shell_in_pane(boost::asio::any_io_executor executor, EndpointSource endpoint,
                              const p2p::EndpointId& machine, ShellHandle& old, bool clean_screen) {
  auto s = std::make_shared<ShellSession>();
  ShellSession& was = old.session();
  s->repainter = was.repainter;
  const auto [cols, rows] = was.wanted_size();
  s->set_wanted_size(cols, rows);
  {
    std::lock_guard lock(was.terminal_mutex);
    std::swap(s->terminal, was.terminal);
    was.terminal = TerminalScreen(1, 1, 0);
    if (was.output_generation.load() != 0) {
      TerminalScreen& t = s->terminal;
      t.feed("\x1b[?1049l\x1b[?47l\x1b[r\x1b[m\x1b[?25h\x1b[?1l\x1b>\x1b[?6l\x1b[?2004l\x1b[0 q");
      t.feed("\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l");
      // ASCII in G0 and G1, G0 shifted in: letters are letters again.
      t.feed("\x1b(B\x1b)B\x0f");
      int used = 0;
      for (int r = 0; r < t.rows(); ++r)
        if (!t.row_text(r).empty()) used = r + 1;
      t.feed(fmt::format("\x1b[{}H\r\n\x1b[2m--- new shell ---\x1b[m\r\n", used));
      if (clean_screen)
        t.feed(fmt::format("\x1b[{}H{}\x1b[H", t.rows(), std::string(std::min<int>(used, t.rows()) + 2, '\n')));
    }
  }
  std::optional<std::string> run_as = old.run_as();
  old.close();
  return start_shell(executor, std::move(endpoint), std::move(s), machine, std::move(run_as));
}

namespace {

Task<void> run_shell(EndpointSource endpoint, std::shared_ptr<ShellSession> s, p2p::EndpointId machine,
                     std::optional<std::string> run_as, Channel<proto::ShellInput> inputs) {
  const auto sent_size = s->wanted_size();
  auto started = co_await with_timeout(
      shell_start_limit, start_shell(endpoint(), machine, sent_size.first, sent_size.second, std::move(run_as)));
  if (!started) {
    if (start_refused(started.error())) {
      set(*s, not_allowed_status());
      co_return;
    }
    const bool timed_out = started.error().kind() == ErrorKind::timed_out;
    set(*s, {ShellState::failed, 0, std::nullopt,
             timed_out ? "timed out starting a shell on " + crypto::format_endpoint_id(machine) : started.error().text()});
    co_return;
  }
  Shell shell = std::move(*started);
  const proto::SessionId id = shell.client.session_id.value_or(proto::SessionId{});
  const auto grace = std::chrono::seconds(shell.client.detach_grace_secs);
  std::uint64_t received = 0;
  if (const auto now = s->wanted_size(); now != sent_size) (void)co_await shell.client.resize(now.first, now.second);
  s->has_run = true;
  set(*s, {ShellState::running});

  Unsent unsent;
  for (;;) {
    PumpEnd end;
    shell.connection->set_keep_alive(link_keep_alive);
    co_await p2p::on_connection_strand(*shell.connection,
                                       pump(*shell.connection, shell.client, *s, inputs, unsent, received, end));
    if (end.how == Ending::exited) {
      shell.connection->close(0, "done");
      set(*s, {ShellState::exited, 0, end.code, {}});
      co_return;
    }
    if (end.how == Ending::closed) {
      (void)co_await with_timeout(close_wait, shell.client.close());
      shell.connection->close(0, "closed");
      co_return;
    }
    // The machine turned this device away: no re-attach would be let in.
    if (closed_as_refused(*shell.connection) || (end.error && tells_of_refusal(*end.error))) {
      shell.connection->close(0, "done");
      set(*s, access_ended_status());
      co_return;
    }
    // Lost: take the same shell up again while the machine keeps it. The
    // lost connection stays open until then: what was typed into it while
    // the pane still showed the shell running may yet arrive (a relay's
    // connection holds it through a cut and delivers it first once the
    // network is back) and be acknowledged. What was typed and still
    // waited in the pane's queue goes once the shell is back, on the new
    // stream.
    struct Closing {
      Shell shell;
      ~Closing() { shell.connection->close(0, "done"); }
    } was{std::move(shell)};
    const auto deadline = Steady::now() + grace + std::chrono::seconds(5);
    for (std::uint32_t n = 0;;) {
      set(*s, {ShellState::reconnecting, n + 1, std::nullopt, {}});
      if (n == 0 && !keep_queued_typing(inputs, unsent)) co_return;
      if (Steady::now() >= deadline) {
        set(*s, {ShellState::lost, 0, std::nullopt, std::string(shell_out_of_reach_text)});
        co_return;
      }
      const auto wait = std::chrono::milliseconds(500) * (1 << std::min<std::uint32_t>(n, 4));
      if (!co_await detail::race_first(sleep_for(wait), discard_until_close(inputs))) co_return;
      ++n;
      // The pane still says that what is typed is not sent while the
      // attempt runs, and so it is: dropped as it comes, not left in the
      // queue for the shell that comes back.
      const auto size = s->wanted_size();
      std::optional<Result<Attached>> outcome;
      if (!co_await detail::race_first(
              detail::store_into(with_timeout(shell_attach_limit, attach_shell(endpoint, machine, id, received, size)),
                                 outcome),
              discard_until_close(inputs)))
        co_return;
      auto& attached = *outcome;
      if (!attached) continue;
      if (attached->access_ended) {
        set(*s, access_ended_status());
        co_return;
      }
      if (attached->refused) {
        set(*s, {ShellState::lost, 0, std::nullopt,
                 fmt::format("The machine no longer has this shell ({}).", *attached->refused)});
        co_return;
      }
      if (!attached->shell) continue;
      // What went out on the lost connection and was never acknowledged
      // may have reached the shell all the same (the acknowledgement lost
      // in the cut, or a relay that held it delivering it before the shell
      // was taken up again): sent again, a command could run twice, so the
      // pane says that it may not have arrived instead.
      std::uint64_t uncertain = 0;
      for (const auto& bytes : was.shell.client.unacknowledged_input()) uncertain += bytes.size();
      shell = std::move(*attached->shell);
      received = shell.client.resumed_from;
      // A new size asked for during the attempt went with the typing.
      if (const auto now = s->wanted_size(); now != size) (void)co_await shell.client.resize(now.first, now.second);
      {
        std::lock_guard lock(s->terminal_mutex);
        if (const auto lost = shell.client.lost_bytes; lost != 0)
          s->terminal.feed(
              fmt::format("\r\n\x1b[33m[quorvel] {} bytes of output lost while reconnecting\x1b[0m\r\n", lost));
        if (uncertain != 0)
          s->terminal.feed(fmt::format("\r\n\x1b[33m[quorvel] {}\x1b[0m\r\n", typed_may_be_lost_text(uncertain)));
      }
      set(*s, {ShellState::running});
      break;
    }
  }
}

// One word of an error text: when it is the machine's endpoint id in hex
// (either case), with punctuation such as a colon around it, the id becomes
// `name` and the punctuation stays; any other word comes back as it was.
std::string replace_id_with_name(std::string_view word, const p2p::EndpointId& machine, std::string_view name) {
  const auto edge = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isspace(u) || std::ispunct(u));
  };
  std::size_t from = 0, to = word.size();
  while (from < to && edge(word[from])) ++from;
  while (to > from && edge(word[to - 1])) --to;
  const std::string_view id = word.substr(from, to - from);
  // Only this machine's own id: an error may name another device (a relay,
  // the network's server), which must not be passed off as this machine.
  if (id.size() != 64 || !std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::string(word);
  std::string lower(id);
  std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != crypto::to_hex(machine)) return std::string(word);
  return fmt::format("{}{}{}", word.substr(0, from), name, word.substr(to));
}

// The error split at blanks, each word given its name, joined by single blanks.
std::string with_names(std::string_view text, const p2p::EndpointId& machine, std::string_view name) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto blank = std::min(text.find(' ', at), text.size());
    if (!out.empty() || at != 0) out += ' ';
    out += replace_id_with_name(text.substr(at, blank - at), machine, name);
    at = blank + 1;
  }
  return out;
}

}  // namespace

std::optional<ShellNotice> shell_notice(const ShellStatus& status, std::string_view name,
                                        const p2p::EndpointId& machine) {
  auto detail_of = [&](const std::string& text) {
    if (text.find("timed out") != std::string::npos || text.find("time-out") != std::string::npos)
      return std::string("It did not answer. Check that it is switched on and online, then try again.");
    return with_names(text, machine, name);
  };
  switch (status.state) {
    case ShellState::running: return std::nullopt;
    case ShellState::connecting:
      return ShellNotice{fmt::format("Starting a new shell on {}…", name), {}, ShellNotice::Tone::accent, true};
    case ShellState::reconnecting:
      return ShellNotice{fmt::format("Connection to {} lost", name),
                         status.attempt <= 2
                             ? std::string("Reconnecting. What you type now is not sent.")
                             : fmt::format("Reconnecting, attempt {}. What you type now is not sent.", status.attempt),
                         ShellNotice::Tone::amber, true};
    case ShellState::exited:
      return ShellNotice{status.exit_code && *status.exit_code != 0
                             ? fmt::format("The shell ended with code {}", *status.exit_code)
                             : std::string("The shell has ended"),
                         {}, ShellNotice::Tone::muted, false};
    case ShellState::failed:
      if (status.access_ended)
        return ShellNotice{fmt::format("You may not open shells on {}", name), status.text, ShellNotice::Tone::red,
                           false, false};
      return ShellNotice{fmt::format("Could not open a shell on {}", name), detail_of(status.text),
                         ShellNotice::Tone::red, false};
    case ShellState::lost:
      if (status.access_ended)
        return ShellNotice{fmt::format("Your access to {} ended", name), with_names(status.text, machine, name),
                           ShellNotice::Tone::red, false, false};
      return ShellNotice{fmt::format("The shell on {} is gone", name), detail_of(status.text), ShellNotice::Tone::red,
                         false};
  }
  return std::nullopt;
}

}  // namespace quorvel::desktop
