// The queue between a terminal pane and its shell's task has a bound, and
// typing beyond it waits in the pane, in order: nothing typed is dropped.
// A shell's error reaches the pane with the machine's id put back as its
// name, and only that machine's. A new shell in a pane starts with the
// character sets a fresh terminal has.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <boost/asio/io_context.hpp>

#include "crypto/encoding.hpp"
#include "desktop/terminal/shell_session.hpp"

namespace quorvel::desktop {
namespace {

TEST(ShellInput, AFullQueueKeepsWhatIsTypedInOrder) {
  Channel<proto::ShellInput> channel(shell_input_queue);
  ShellHandle handle(std::make_shared<ShellSession>(), channel, std::nullopt);
  std::string typed;
  for (std::size_t i = 0; i < shell_input_queue * 3; ++i) {
    const std::string key(1, static_cast<char>('a' + i % 26));
    typed += key;
    handle.send(key);
  }
  handle.send("");
  // The task takes items as it can; the pane hands over the rest every frame.
  std::string received;
  for (int frame = 0; frame < 10 && received.size() < typed.size(); ++frame) {
    while (auto item = channel.try_recv()) {
      const auto& data = std::get<proto::shell_input::Data>(*item);
      received.append(data.bytes.begin(), data.bytes.end());
    }
    handle.flush();
  }
  EXPECT_EQ(received, typed);
  EXPECT_FALSE(handle.flush()) << "nothing is left waiting";
  // Closing the pane's end closes the queue: the task ends the shell.
  handle.close();
  EXPECT_TRUE(channel.closed());
}

// "Start a new shell" after a program that left the line-drawing or the
// United Kingdom set chosen: the new shell's letters are letters again.
TEST(ShellInput, ANewShellStartsWithAsciiInBothCharacterSets) {
  boost::asio::io_context io;
  const p2p::EndpointId machine{};
  for (const std::string left : {"\x1b(0", "\x1b)0\x0e", "\x1b(A", "\x1b)A\x0e\x1b(0"}) {
    ShellHandle old(std::make_shared<ShellSession>(), Channel<proto::ShellInput>(16), std::nullopt);
    old.session().terminal.feed("$ prog\r\n" + left);
    old.session().output_generation = 1;
    ShellHandle fresh = new_shell_in_pane(io.get_executor(), {}, machine, old, false);
    TerminalScreen& t = fresh.session().terminal;
    t.feed("lqk#");
    EXPECT_EQ(t.row_text(t.cursor_row()), "lqk#") << left.substr(1);
    EXPECT_NE(t.screen_text().find("--- new shell ---"), std::string::npos) << left.substr(1);
  }
}

TEST(ShellNotices, AMachinesIdInAnErrorReadsAsItsName) {
  p2p::EndpointId machine{}, relay{};
  machine.fill(0xab);
  relay.fill(0x3c);
  const std::string id = crypto::to_hex(machine);  // lower case
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = crypto::to_hex(relay);
  struct Case {
    std::string error, detail;
  };
  const Case cases[] = {
      {"no route to " + id, "no route to nas"},
      {id + ": refused the shell", "nas: refused the shell"},
      {"peer (" + upper + ") closed", "peer (nas) closed"},
      {"relay " + other + " is full", "relay " + other + " is full"},
      {"key " + id + "00 is odd", "key " + id + "00 is odd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ShellStatus status{.state = ShellState::failed, .text = c.error};
    const auto notice = shell_notice(status, "nas", machine);
    ASSERT_TRUE(notice) << c.error;
    EXPECT_EQ(notice->detail, c.detail) << c.error;
    status = {.state = ShellState::lost, .text = c.error, .access_ended = true};
    EXPECT_EQ(shell_notice(status, "nas", machine)->detail, c.detail) << c.error;
  }
}

}  // namespace
}  // namespace quorvel::desktop
