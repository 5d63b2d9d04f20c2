// Shells of `quorveld run` as a process against the test world: a real
// pseudo-terminal and login shell behind a real peer endpoint, dropped and
// taken up again within the grace, and stopped by the reaper after it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "daemon/run/tests/served_machine.hpp"
#include "daemon/shells/tests/processes.hpp"
#include "proto/shell.hpp"

namespace quorvel::daemon::testing {
namespace {

using p2p::testing::run;

proto::AgentRequest default_shell_request() { return proto::agent_request::Shell{80, 24, std::nullopt, std::nullopt}; }

proto::AgentRequest resume(const proto::SessionId& id, std::uint64_t from) {
  return proto::agent_request::ShellResume{id, from, 80, 24};
}

Task<void> type(p2p::QuicBiStream& s, const std::string& text) {
  proto::ShellInput input = proto::shell_input::Data{std::vector<std::uint8_t>(text.begin(), text.end())};
  if (auto sent = co_await proto::send_frame(*s.send, input); !sent) throw std::runtime_error("input not sent");
}

// What the shell writes until `wanted` shows up or the shell ends.
struct Screen {
  std::string text;
  std::optional<std::optional<std::uint32_t>> exit;
  std::uint64_t bytes = 0;
};

Task<bool> read_until(p2p::QuicBiStream& s, Screen& screen, const std::string& wanted) {
  for (;;) {
    if (screen.text.find(wanted) != std::string::npos) co_return true;
    auto frame = co_await with_timeout(test_guard, proto::recv_frame<proto::ShellOutput>(*s.recv));
    if (!frame || !*frame) co_return false;
    if (auto* data = std::get_if<proto::shell_output::Data>(&**frame)) {
      EXPECT_LE(data->bytes.size(), 65'536u);
      screen.bytes += data->bytes.size();
      screen.text.append(data->bytes.begin(), data->bytes.end());
    } else {
      screen.exit = std::get<proto::shell_output::Exit>(**frame).status;
      co_return screen.text.find(wanted) != std::string::npos;
    }
  }
}

TEST(Shells, EchoComesBackAndADroppedShellIsTakenUpWithTheOutputItMissed) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& peer = served.peer;
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);

    auto opened = co_await open_request(*conn, default_shell_request());
    const auto* started = std::get_if<proto::agent_answer::ShellStarted>(&opened.answer);
    CO_ASSERT_TRUE(started != nullptr);
    EXPECT_EQ(started->program, "default shell");
    EXPECT_EQ(started->detach_grace_secs, 300u);
    const proto::SessionId id = started->session_id;
    Screen screen;
    co_await type(opened.stream, "echo hi; echo pid=$$ got-$((6*7))\n");
    CO_ASSERT_TRUE(co_await read_until(opened.stream, screen, "got-42"));
    EXPECT_NE(screen.text.find("hi\r\n"), std::string::npos);
    EXPECT_TRUE(machine.has_record("\"ShellStart\"", "\"Ok\""));

    // The connection goes while the shell still has something to say.
    co_await type(opened.stream, "sleep 1; echo later-$((2+3))\n");
    // The terminal's echo of the line shows that it reached the machine: a
    // connection closed at once may drop input still on its way.
    CO_ASSERT_TRUE(co_await read_until(opened.stream, screen, "later-$((2+3))"));
    const std::uint64_t received = screen.bytes;
    conn->close(0, "gone");
    const bool detached = co_await eventually(
        [&] { return machine.err().find("shell detached; resumable for 300s") != std::string::npos; });
    CO_ASSERT_TRUE(detached);
    co_await sleep_ms(1500);

    auto again = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(again != nullptr);
    auto resumed = co_await open_request(*again, resume(id, received));
    const auto* attached = std::get_if<proto::agent_answer::ShellAttached>(&resumed.answer);
    CO_ASSERT_TRUE(attached != nullptr);
    EXPECT_EQ(attached->program, "default shell");
    EXPECT_GE(attached->resumed_from, received);
    EXPECT_EQ(attached->lost_bytes, 0u);
    Screen missed;
    EXPECT_TRUE(co_await read_until(resumed.stream, missed, "later-5")) << missed.text;
    EXPECT_TRUE(machine.has_record("\"ShellAttach\""));

    // A taker-up asking from beyond the end resumes at the end.
    auto beyond = co_await open_request(*again, resume(id, 1u << 30));
    const auto* at_end = std::get_if<proto::agent_answer::ShellAttached>(&beyond.answer);
    CO_ASSERT_TRUE(at_end != nullptr);
    EXPECT_LT(at_end->resumed_from, 1u << 30);
    EXPECT_EQ(at_end->lost_bytes, 0u);
    // The first stream lost the session to the second: it ends without an Exit.
    Screen superseded;
    EXPECT_FALSE(co_await read_until(resumed.stream, superseded, "never"));
    EXPECT_FALSE(superseded.exit.has_value());

    // More than the ring keeps, while nobody reads: the front is lost.
    co_await type(beyond.stream, "head -c 3000000 /dev/zero | tr '\\\\0' a; echo; echo big-$((1+1))\n");
    Screen big;
    CO_ASSERT_TRUE(co_await read_until(beyond.stream, big, "big-2"));
    auto from_zero = co_await open_request(*again, resume(id, 0));
    const auto* lossy = std::get_if<proto::agent_answer::ShellAttached>(&from_zero.answer);
    CO_ASSERT_TRUE(lossy != nullptr);
    EXPECT_GT(lossy->resumed_from, 0u);
    EXPECT_EQ(lossy->lost_bytes, lossy->resumed_from);

    // The shell's own end: its code, then the record.
    co_await type(from_zero.stream, "exit 7\n");
    Screen last;
    (void)co_await read_until(from_zero.stream, last, "never");
    CO_ASSERT_TRUE(last.exit.has_value());
    EXPECT_EQ(*last.exit, std::optional<std::uint32_t>(7));
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"ShellEnd\"", "\"exited\""); }));
    const int pid = number_after(screen.text, "pid=");
    EXPECT_TRUE(co_await eventually([&] { return process_gone(pid); })) << pid;

    auto ended = co_await open_request(*again, resume(id, 0));
    const auto* unknown = std::get_if<proto::agent_answer::Error>(&ended.answer);
    CO_ASSERT_TRUE(unknown != nullptr);
    EXPECT_EQ(unknown->body.message, "unknown or expired session");
    again->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// A stream whose output waits for its reader (who reads no more, as on a
// connection gone quiet) and whose shell another stream takes up lets go of
// the shell at once: the machine stops reading the old stream's input.
TEST(Shells, AStreamWhoseOutputWaitsLetsGoOnceAnotherTakesTheShellUp) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);

    auto old = co_await open_request(*conn, default_shell_request());
    const auto* started = std::get_if<proto::agent_answer::ShellStarted>(&old.answer);
    CO_ASSERT_TRUE(started != nullptr);
    co_await type(old.stream, "yes flooding-the-screen\n");
    Screen screen;
    CO_ASSERT_TRUE(co_await read_until(old.stream, screen, "flooding-the-screen\r\n"));
    // Nobody reads the old stream any more: its window and the shell's
    // read-ahead fill, and its output waits.
    co_await sleep_ms(1000);

    auto taken = co_await open_request(*conn, resume(started->session_id, 0));
    CO_ASSERT_TRUE(std::holds_alternative<proto::agent_answer::ShellAttached>(taken.answer));
    Screen flood;
    EXPECT_TRUE(co_await read_until(taken.stream, flood, "flooding-the-screen\r\n"));
    // The machine stops reading the old stream: what is typed there is
    // refused within moments (a write that finds the stream stopped fails).
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      const proto::ShellInput input = proto::shell_input::Data{std::vector<std::uint8_t>{' '}};
      refused = !co_await proto::send_frame(*old.stream.send, input);
      co_await sleep_ms(50);
    }
    EXPECT_TRUE(refused) << "the old stream still holds the shell";

    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

// Made outside a coroutine: g++ 12 cannot take a braced list of strings inside one.
std::vector<std::string> grace_of_one_second() { return {"--detach-grace", "1"}; }

TEST(Shells, ADetachedShellPastTheGraceIsStoppedAndReapedAndAClosedOneEndsAtOnce) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world, grace_of_one_second());
    auto& peer = served.peer;
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);

    // A shell that ignores SIGHUP's default would linger; this one does not.
    auto opened = co_await open_request(*conn, default_shell_request());
    const auto* started = std::get_if<proto::agent_answer::ShellStarted>(&opened.answer);
    CO_ASSERT_TRUE(started != nullptr);
    EXPECT_EQ(started->detach_grace_secs, 1u);
    Screen screen;
    co_await type(opened.stream, "echo pid=$$ up-$((1+1))\n");
    CO_ASSERT_TRUE(co_await read_until(opened.stream, screen, "up-2"));
    const int pid = number_after(screen.text, "pid=");
    CO_ASSERT_TRUE(pid > 0);
    conn->close(0, "gone");
    const bool expired = co_await eventually([&] { return machine.has_record("\"ShellEnd\"", "\"expired\""); });
    CO_ASSERT_TRUE(expired);
    EXPECT_TRUE(co_await eventually([&] { return process_gone(pid); })) << pid;
    EXPECT_NE(machine.err().find("detached session expired; stopping it"), std::string::npos);

    auto again = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(again != nullptr);
    auto late = co_await open_request(*again, resume(started->session_id, 0));
    const auto* gone = std::get_if<proto::agent_answer::Error>(&late.answer);
    CO_ASSERT_TRUE(gone != nullptr);
    EXPECT_EQ(gone->body.code, proto::ErrorCode::InvalidRequest);
    EXPECT_EQ(gone->body.message, "unknown or expired session");

    // Close ends the shell at once, without waiting for the grace.
    auto second = co_await open_request(*again, default_shell_request());
    CO_ASSERT_TRUE(std::holds_alternative<proto::agent_answer::ShellStarted>(second.answer));
    proto::ShellInput close = proto::shell_input::Close{};
    auto closing = co_await proto::send_frame(*second.stream.send, close);
    CO_ASSERT_TRUE(closing.has_value());
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"ShellEnd\"", "\"closed\""); }));
    again->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

proto::AgentRequest shell_of(std::vector<std::string> argv, std::uint16_t cols, std::uint16_t rows,
                             std::optional<std::string> term = std::nullopt) {
  return proto::agent_request::Shell{cols, rows, std::move(argv), std::move(term)};
}

// About 190 KiB of numbered lines: less than the machine reads ahead of what
// its stream sent, so that the shell ends while nobody reads, and more than
// a window of 16 KiB takes, so that the rest waits on the machine.
constexpr long first_line = 1'000'000;
constexpr long last_line = 1'022'000;
constexpr std::uint64_t small_window_bytes = 16 << 10;
proto::AgentRequest counting_shell() {
  return shell_of({"seq", std::to_string(first_line), std::to_string(last_line)}, 80, 24);
}

// The lines as numbers; false when one is not a number (a frame cut apart,
// or output that came twice over a cut).
bool line_numbers(const std::string& text, std::vector<long>& numbers) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos || end == at) return false;
    const std::string line = text.substr(at, end - at);
    if (line.find_first_not_of("0123456789") != std::string::npos) return false;
    numbers.push_back(std::stol(line));
    at = end + 2;
  }
  return true;
}

TEST(Shells, OutputLeftWhenTheInputEndsAfterTheShellEndedComesOnceWholeAndWithTheEnd) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    CO_ASSERT_TRUE(served.conn != nullptr);
    served.conn->close(0, "done");
    p2p::ConnectOptions small_window;
    small_window.stream_window_bytes = small_window_bytes;
    auto conn = co_await served.peer.endpoint->connect(machine.id(), "quorvel/agent/4", small_window);
    CO_ASSERT_TRUE(conn.has_value());
    auto opened = co_await open_request(**conn, counting_shell());
    CO_ASSERT_TRUE(std::holds_alternative<proto::agent_answer::ShellStarted>(opened.answer));
    // Nothing is read while the shell writes and ends, so that the machine
    // still has output to send, waiting for room; then the input ends.
    co_await sleep_ms(2500);
    auto finished = co_await opened.stream.send->finish();
    CO_ASSERT_TRUE(finished.has_value());
    Screen screen;
    (void)co_await read_until(opened.stream, screen, "never");
    CO_ASSERT_TRUE(screen.exit.has_value());
    EXPECT_EQ(*screen.exit, std::optional<std::uint32_t>(0));
    std::vector<long> numbers;
    EXPECT_TRUE(line_numbers(screen.text, numbers)) << screen.text.size() << " bytes";
    CO_ASSERT_FALSE(numbers.empty());
    std::vector<long> wanted;
    for (long n = first_line; n <= last_line; ++n) wanted.push_back(n);
    EXPECT_TRUE(numbers == wanted) << numbers.size() << " lines, from " << numbers.front();
    EXPECT_TRUE(co_await eventually([&] { return machine.has_record("\"ShellEnd\"", "\"exited\""); }));
    (*conn)->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

proto::AgentRequest cat_shell() { return shell_of({"cat"}, 80, 24); }

// Keys typed one at a time, each waited for, as a person types: the
// terminal's echo is taken on the input's side right after the write, or a
// turn later, or by the output task; whichever takes it, every key comes back
// once and in order.
TEST(Shells, KeysTypedOneAtATimeComeBackOnceAndInOrder) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);
    auto opened = co_await open_request(*conn, cat_shell());
    CO_ASSERT_TRUE(std::holds_alternative<proto::agent_answer::ShellStarted>(opened.answer));
    std::string typed;
    Screen screen;
    for (int i = 0; i < 300; ++i) {
      const std::string key(1, static_cast<char>('a' + i % 26));
      typed += key;
      co_await type(opened.stream, key);
      // Until as many bytes came as were typed: a key lost on the way never
      // gets there (the guard ends the wait).
      while (screen.text.size() < typed.size()) {
        auto frame = co_await with_timeout(test_guard, proto::recv_frame<proto::ShellOutput>(*opened.stream.recv));
        CO_ASSERT_TRUE(frame && *frame);
        const auto* data = std::get_if<proto::shell_output::Data>(&**frame);
        CO_ASSERT_TRUE(data != nullptr);
        screen.text.append(data->bytes.begin(), data->bytes.end());
      }
    }
    EXPECT_EQ(screen.text, typed);
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

struct BadStart {
  proto::AgentRequest request;
  std::string message;
  std::string audited;
};

std::vector<BadStart> bad_starts() {
  std::vector<BadStart> cases;
  cases.push_back({shell_of({"bash", "-l"}, 0, 24), "cols must be 1..=1000", "\"program\":\"bash -l\""});
  cases.push_back({shell_of({"bash"}, 1000, 1001), "rows must be 1..=1000", "\"program\":\"bash\""});
  cases.push_back({shell_of({"  "}, 80, 24), "argv must name a program", ""});
  cases.push_back({shell_of({"bash"}, 80, 24, "xterm 256"), "invalid TERM value", ""});
  cases.push_back(
      {shell_of({"/nonexistent/shell"}, 80, 24), "starting /nonexistent/shell: No such file or directory", ""});
  cases.push_back({proto::agent_request::Shell{0, 24, std::nullopt, std::nullopt}, "cols must be 1..=1000",
                   "\"program\":\"default shell\""});
  return cases;
}

TEST(Shells, BadStartsAreRefusedWithTheirTextsAndAudited) {
  run([](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    auto served = co_await serve_and_connect(world);
    auto& machine = served.machine;
    auto& conn = served.conn;
    CO_ASSERT_TRUE(conn != nullptr);
    std::vector<BadStart> cases = bad_starts();
    for (auto& c : cases) {
      auto opened = co_await open_request(*conn, std::move(c.request));
      const auto* error = std::get_if<proto::agent_answer::Error>(&opened.answer);
      CO_ASSERT_TRUE(error != nullptr);
      EXPECT_EQ(error->body.code, proto::ErrorCode::SpawnFailed);
      EXPECT_EQ(error->body.message, c.message);
      EXPECT_TRUE(machine.has_record("\"ShellStart\"", c.audited + ",\"outcome\":{\"Failed\":\"" + c.message))
          << c.message;
    }
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
