// `quorvel-control email` beside a running server: the server signs people
// in as the settings are stored when a code is asked for, without a
// restart, as its relay doors and keys follow the commands; and it prints a
// code only while the stored settings name no mail server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/tests/program.hpp"
#include "control/cli/tests/running_server.hpp"
#include "control/signin/tests/mail_server.hpp"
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
    World world(ex, quorvel::testing::beside_the_program());
    const quorvel::testing::ControlFolder control{dir.path(), dir / "state"};
    // It names the control plane; the road there is the test's.
    auto to = quorvel::testing::ticket_of(control.command({"network", "create", "office"}));
    CO_ASSERT_TRUE(to);
    Program server = control.server();
    const std::uint16_t port = co_await quorvel::testing::serving_port(server);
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
        const auto ran = control.command(c.command);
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
    co_await quorvel::testing::stop_server(server);
    co_await world.stop();
  });
}

// Codes printed while `email set --log-codes` holds, then mailed once the
// settings name a mail server: from then on no code reaches the server's
// output, though the server started printing them. The server trusts the
// mail server's authority as it would a public one: in a mount namespace of
// its own, the system's list of authorities is the test's.
TEST(ControlRun, ACodeIsPrintedOnlyWhileTheStoredSettingsNameNoMailServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  quorvel::testing::TempDir dir;
  signin::testing::MailServer mail(dir.path());
  quorvel::testing::run([&](auto ex) -> Task<void> {
    World world(ex, quorvel::testing::beside_the_program());
    const quorvel::testing::ControlFolder control{dir.path(), dir / "state"};
    auto to = quorvel::testing::ticket_of(control.command({"network", "create", "office"}));
    CO_ASSERT_TRUE(to);
    const auto printing = control.command({"email", "set", "--log-codes", "--open"});
    CO_ASSERT_EQ(printing.status, 0);
    const std::string run_it = "mount --bind '" + mail.ca().string() + "' /etc/ssl/certs/ca-certificates.crt && " +
                               "exec '" + quorvel::testing::program_path("quorvel-control").string() +
                               "' --state-dir '" + control.state.string() + "' run";
    Program server(dir.path(), {"--mount", "sh", "-c", run_it}, {{"SPDLOG_LEVEL", "\x01unset"}}, "/usr/bin/unshare");
    const std::uint16_t port = co_await quorvel::testing::serving_port(server);
    CO_ASSERT_TRUE(port != 0);
    to->control_addrs = {{}, {p2p::SocketAddr::loopback_v4(port).text()}};
    const auto ask = [&](std::string address) -> Task<mesh::EmailStatus> {
      auto device = quorvel::testing::direct_device(world, dir / address);
      co_return co_await mesh::email_code_start(real_clock(), *device.endpoint, *to, address,
                                                quorvel::testing::info_of("olga-laptop"));
    };

    const std::string first = "olga@example.test";
    auto asked = co_await ask(first);
    EXPECT_TRUE(std::holds_alternative<mesh::email_status::CodeEntry>(asked));
    EXPECT_TRUE(co_await quorvel::testing::eventually(
        [&] { return server.out().find("sign-in code for " + first + ": ") != std::string::npos; }))
        << server.out();

    const auto mailing = control.command({"email", "set", "--smtp-host", "localhost", "--smtp-port",
                                          std::to_string(mail.starttls_port()), "--smtp-user",
                                          std::string(signin::testing::mail_user), "--smtp-password",
                                          std::string(signin::testing::mail_password), "--from",
                                          "Quorvel <sign-in@example.com>", "--open"});
    CO_ASSERT_EQ(mailing.status, 0);
    const std::string second = "nina@example.test";
    asked = co_await ask(second);
    const auto* failed = std::get_if<mesh::email_status::Failed>(&asked);
    EXPECT_FALSE(failed) << failed->error << "\n" << server.out();
    const std::string code = signin::testing::code_in_mail(mail.mail(1));
    CO_ASSERT_FALSE(code.empty());
    EXPECT_NE(mail.mail(1).find("RCPT: " + second), std::string::npos);
    co_await quorvel::testing::stop_server(server);
    for (const std::string& said : {server.out(), server.err()}) {
      EXPECT_EQ(said.find("sign-in code for " + second), std::string::npos) << said;
      EXPECT_EQ(said.find(code), std::string::npos) << said;
    }
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::control
