// The sign-in tasks against a real control server: a pasted ticket whose key
// a person copied with Unicode blanks around it, a control plane that only a
// relay reaches, an endpoint that cannot be built, and the two e-mail steps.

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "control/world/world.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/store/server_settings.hpp"
#include "mesh/control/join_network.hpp"
#include "mesh/control/sign_in_tasks.hpp"

namespace quorvel::mesh {
namespace {

using quorvel::testing::info_of;
using quorvel::testing::Route;
using quorvel::testing::World;

// The context of a test: the endpoint is the one given, and the fleet
// connection keeps the outcome. Every argument of a co_await is named: g++ 12
// destroys temporaries of a co_await expression twice.
struct Outcome {
  std::optional<SignInResult<Joined>> result;
  // What the pane shows, and how often it was written.
  SignInPane shown;
  int repaints = 0;
};

SignInContext context_for(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<Outcome> outcome) {
  SignInContext c;
  c.info = info_of("desk");
  c.show = [outcome](SignInPane state) {
    outcome->shown = std::move(state);
    ++outcome->repaints;
  };
  c.start_endpoint = [endpoint]() -> Task<Result<std::shared_ptr<p2p::Endpoint>>> { co_return endpoint; };
  c.finish = [outcome](std::shared_ptr<p2p::Endpoint>, proto::JoinTicket, SignInResult<Joined> r) -> Task<void> {
    outcome->result = std::move(r);
    co_return;
  };
  return c;
}

// An endpoint that knows nothing of the control plane or its relay but what
// the sign-in gives it; the world closes it with its devices.
std::shared_ptr<p2p::Endpoint> bare_endpoint(World& s) {
  auto endpoint = quorvel::testing::must(
      p2p::Endpoint::bind(s.executor(), crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
  s.adopt(endpoint);
  return endpoint;
}

TEST(SignInTasks, AJoinKeyCopiedWithUnicodeBlanksJoins) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    auto device = bare_endpoint(s);
    auto ticket = s.ticket(proto::DeviceKind::Client, proto::Role::Member);
    const std::string key = ticket.key;
    ticket.key = "\u00a0\u3000" + key + "\u2003\n";
    auto outcome = std::make_shared<Outcome>();
    const SignInContext c = context_for(device, outcome);
    co_await sign_in_client(c, ticket);
    CO_ASSERT_TRUE(outcome->result);
    EXPECT_TRUE(*outcome->result) << outcome->result->error().text();
    // The join road shows nothing on the pane.
    EXPECT_EQ(outcome->shown, SignInPane{});
    EXPECT_EQ(outcome->repaints, 0);
    co_await s.stop();
  });
}

TEST(SignInTasks, AControlPlaneThatOnlyARelayReachesIsReachedThroughTheTicketsRelay) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    World s(ex);
    // The control plane's home relay stands before anyone asks.
    co_await s.ready();
    auto device = bare_endpoint(s);
    auto ticket = s.ticket(proto::DeviceKind::Client, proto::Role::Member, false, Route::relay);
    CO_ASSERT_TRUE(ticket.control_addrs.direct.empty());
    const std::string url = s.relay_url();
    auto outcome = std::make_shared<Outcome>();
    const SignInContext c = context_for(device, outcome);
    co_await sign_in_client(c, ticket);
    CO_ASSERT_TRUE(outcome->result);
    EXPECT_TRUE(*outcome->result) << outcome->result->error().text();
    EXPECT_EQ(device->known_relay(ticket.control)->url, url);
    co_await s.stop();
  });
}

TEST(SignInTasks, AnEndpointThatCannotBeBuiltShowsOnThePaneAndGoesNoFurther) {
  quorvel::testing::run([](auto ex) -> Task<void> {
    auto outcome = std::make_shared<Outcome>();
    SignInContext c = context_for(nullptr, outcome);
    c.start_endpoint = []() -> Task<Result<std::shared_ptr<p2p::Endpoint>>> {
      co_return fail(Error("address in use").context("binding endpoint"));
    };
    const proto::JoinTicket nowhere{};
    co_await sign_in_client(c, nowhere);
    EXPECT_FALSE(outcome->result);
    EXPECT_EQ(outcome->shown, SignInPane(email_status::Failed{"binding endpoint: address in use"}));
    EXPECT_EQ(outcome->repaints, 1);
    const std::string ann = "ann@example.com";
    co_await email_code_start(c, nowhere, ann);
    EXPECT_EQ(outcome->repaints, 2);
    co_return;
  });
}

TEST(SignInTasks, TheEmailStepsShowCodeEntryAndAWrongCodeAsksAgain) {
  std::mutex mutex;
  std::string printed;
  quorvel::testing::run([&](auto ex) -> Task<void> {
    World s(ex);
    {
      store::EmailConfig config;
      config.open = true;
      auto locked = s.server().lock_store();
      CO_ASSERT_TRUE(store::store_set_email_config(locked, config));
    }
    signin::SignInOptions options;
    options.log_codes = true;
    options.print_code = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      printed += line;
    };
    signin::install_sign_in(s.server(), options);
    auto device = bare_endpoint(s);
    const proto::JoinTicket service = s.ticket_with("qvm-email");
    auto outcome = std::make_shared<Outcome>();
    const SignInContext c = context_for(device, outcome);

    const std::string typed = "\u2003ann@example.com ", ann = "ann@example.com";
    co_await email_code_start(c, service, typed);
    EXPECT_EQ(outcome->shown, SignInPane(email_status::CodeEntry{std::nullopt, typed}));
    std::string code;
    {
      std::lock_guard lock(mutex);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(printed, m, std::regex("sign-in code for ann@example.com: ([0-9 ]{9})\n")))
          << printed;
      if (m.size() > 1) code = m[1].str();
    }
    std::string wrong = code;
    wrong[0] = wrong[0] == '1' ? '2' : '1';
    co_await email_code_finish(c, device, service, wrong, ann);
    EXPECT_EQ(outcome->shown, SignInPane(email_status::CodeEntry{
                                   "that is not the code in the email; check it and try again", ann}));
    EXPECT_FALSE(outcome->result);

    const std::string padded = "\u00a0" + code + "\u3000";
    co_await email_code_finish(c, device, service, padded, ann);
    CO_ASSERT_TRUE(outcome->result);
    CO_ASSERT_TRUE(*outcome->result);
    EXPECT_EQ((*outcome->result)->device.role, proto::Role::Admin);
    co_await s.stop();
  });
}

}  // namespace
}  // namespace quorvel::mesh
