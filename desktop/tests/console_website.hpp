#pragma once
// The network's website as the console tests stand in for it: a device of
// the test world that asks this app's console over the console protocol.

#include <chrono>
#include <stdexcept>

#include "control/world/world.hpp"
#include "mesh/control/console_client.hpp"

namespace quorvel::desktop::testing {

// One question of the website's, on a connection of its own as the website
// program asks.
inline Task<proto::ConsoleAnswer> website_asks(quorvel::testing::World& world, quorvel::testing::WorldDevice website,
                                               proto::ConsoleRequest request) {
  auto connecting = world.connect(website, mesh::console_protocol_name);
  auto connection = co_await std::move(connecting);
  auto asking = mesh::ask_open_console(*connection, std::move(request), std::chrono::seconds(20));
  auto answer = co_await std::move(asking);
  connection->close(0, "done");
  if (!answer) throw std::runtime_error("the website's question: " + answer.error().text());
  co_return std::move(*answer);
}

}  // namespace quorvel::desktop::testing
