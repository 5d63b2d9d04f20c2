// The queue between a terminal pane and its shell's task has a bound, and
// typing beyond it waits in the pane, in order: nothing typed is dropped.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quorvel::desktop
