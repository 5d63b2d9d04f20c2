// `quorvel-control email` beside a running server: the server signs people
// in as the settings are stored when a code is asked for, without a
// restart, as its relay doors and keys follow the commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "control/cli/tests/running_server.hpp"
#include "control/world/world.hpp"
#include "mesh/control/email_sign_in_client.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::control {
namespace {

using quorvel::testing::Program;
using quorvel::testing::World;

TEST(ControlRun, EmailSignInFollowsTheEmailCommandsWhileTheServerRuns) {
  quorvel::testing::TempDir dir;
  quorvel::testing::run([&](auto ex) -> Task<void> {
    quorvel::testing::WorldOptions options;
    options.network = "";
    options.relay = false;
    World world(ex, options);
    const auto state = dir / "state";
    auto control = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--state-dir", state.string()});
      return quorvel::testing::run(dir.path(), std::move(args), {{"SPDLOG_LEVEL", "\x01unset"}});
    };
    const auto created = control({"network", "create", "office"});
    CO_ASSERT_EQ(created.status, 0);
    // It names the control plane; the road there is the test's.
    auto to = mesh::decode_join_ticket(created.out.substr(0, created.out.find('\n')));
    CO_ASSERT_TRUE(to);
    Program server(dir.path(), {"--state-dir", state.string(), "run"}, {{"SPDLOG_LEVEL", "\x01unset"}});
    if (!server.wait_for_lines(3)) ADD_FAILURE() << server.out() << server.err();
    CO_ASSERT_TRUE(server.running());
    const std::uint16_t port = co_await quorvel::testing::udp_port_of(server);
    CO_ASSERT_TRUE(port != 0);
    to->control_addrs = {{}, {p2p::SocketAddr::loopback_v4(port).text()}};

    struct Case {
      std::vector<std::string> command;  // none: nothing is set up yet
      std::string refusal;               // empty: the code is sent
    };
    const std::string not_set_up = "signing in with an email address is not set up here";
    const std::vector<Case> cases{
        {{}, not_set_up},
        {{"email", "set", "--log-codes", "--open"}, ""},
        {{"email", "clear"}, not_set_up},
    };
    int asked = 0;
    for (const auto& c : cases) {
      // No SCOPED_TRACE: the body goes on on other threads after a wait.
      const std::string what = c.command.empty() ? "before any email command" : "after email " + c.command[1];
      if (!c.command.empty()) {
        const auto ran = control(c.command);
        EXPECT_EQ(ran.status, 0) << what << ": " << ran.err;
        // `email set` says what it did and prints the app's ticket.
        if (c.command[1] == "set") {
          const std::string said = "people can sign in with their email address; give the app this ticket:\n";
          EXPECT_TRUE(ran.out.starts_with(said)) << ran.out;
          const auto rest = ran.out.substr(std::min(ran.out.size(), said.size()));
          auto printed = mesh::decode_join_ticket(rest.substr(0, rest.find('\n')));
          EXPECT_TRUE(printed && printed->key == "qvm-email") << ran.out;
        }
      }
      auto device = quorvel::testing::direct_device(world, dir / ("laptop-" + std::to_string(++asked)));
      const std::string address = "olga" + std::to_string(asked) + "@example.test";
      auto status = co_await mesh::email_code_start(real_clock(), *device.endpoint, *to, address,
                                                   quorvel::testing::info_of("olga-laptop"));
      if (c.refusal.empty()) {
        EXPECT_TRUE(std::holds_alternative<mesh::email_status::CodeEntry>(status))
            << what << ": " << std::get<mesh::email_status::Failed>(status).error;
        const bool printed = co_await quorvel::testing::eventually(
            [&] { return server.out().find("sign-in code for " + address + ": ") != std::string::npos; });
        EXPECT_TRUE(printed) << what << ": " << server.out();
      } else {
        const auto* failed = std::get_if<mesh::email_status::Failed>(&status);
        EXPECT_TRUE(failed);
        EXPECT_EQ(failed ? failed->error : std::string(), c.refusal) << what;
      }
    }
    server.signal(SIGTERM);
    const bool ended = co_await quorvel::testing::eventually([&] { return !server.running(); });
    EXPECT_TRUE(ended);
    EXPECT_EQ(server.wait(), 0) << server.err();
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::control
