// The first phase of both OpenID Connect flows: sign-in tickets and the
// request limits, refused before any provider is asked.

#include "control/signin/sign_in_service.hpp"
#include "control/signin/sign_in_state.hpp"
#include "control/signin/ticket_sign_in.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/store/networks.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::signin::testing;

// Runs the ticket phase to its end and folds the outcome into one string, "started" or the error's
// code name and message, so one comparison checks both.
std::string phase(const server::ControlServer& server, const proto::EndpointId& id, std::string ticket) {
  std::string out;
  auto body = [&]() -> Task<void> {
    auto r = co_await start_ticket_sign_in(server, id, ticket, SignInOptions{});
    out = r ? std::string("started") : std::string(proto::enum_name(r.error().code)) + ": " + r.error().message;
  };
  // The coroutine writes out through the lambda's captures, so the named lambda must stay alive
  // until block_on returns.
  block_on(body());
  return out;
}

TEST(SignInTickets, TicketTextsAndTheDeviceLimit) {
  quorvel::testing::TempDir dir;
  auto server = make_server(dir.path());
  {
    auto s = server.lock_store();
    ASSERT_TRUE(store::store_create_network(s, "office", store::InitialPolicy::AdminOnly, std::nullopt, 1));
  }
  // Both store locks sit in their own blocks: start_ticket_sign_in locks the store itself, so none
  // may be held when phase runs.
  std::string office;
  {
    auto s = server.lock_store();
    office = *store::store_network_id(s, "office");
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QVL-" + office, "InvalidKey: not a sign-in ticket"},
      {"qvl" + office, "InvalidKey: not a sign-in ticket"},
      {"qvl-", "InvalidKey: unknown network"},
      {"  qvl-" + office + "\n", "Invalid: sign-in is not set up for office; ask for an invite"},
  };
  // Each ticket comes from its own peer, 1 to 4, so the per-device limit never hides the answer
  // under test.
  std::uint8_t n = 0;
  for (const auto& [ticket, want] : cases) EXPECT_EQ(phase(server, peer(++n), ticket), want) << ticket;
  // One device: five at once, then the sixth is refused.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(phase(server, peer(50), "x"), "InvalidKey: not a sign-in ticket");
  // The five malformed tickets used up the allowance, which shows that requests are counted before
  // the ticket is read.
  EXPECT_EQ(phase(server, peer(50), "x"), "Busy: too many requests; try again in a minute");
}

TEST(SignInTickets, CodesForOneAddressAreLimited) {
  quorvel::testing::TempDir dir;
  auto server = make_server(dir.path());
  {
    store::EmailConfig config;
    config.open = true;
    auto s = server.lock_store();
    ASSERT_TRUE(store::store_set_email_config(s, config));
  }
  SignInOptions options;
  options.log_codes = true;
  options.print_code = [](std::string_view) {};
  SignInService service(options);
  auto start = [&](std::uint8_t device) {
    VectorSendStream send;
    BytesRecvStream recv({});
    proto::control_request::EmailStart request{"ann@example.com", {"pc", "linux", "x86_64", "1"}};
    auto body = [&]() -> Task<void> { (void)co_await service.email_start(server, peer(device), request, send, recv); };
    block_on(body());
    auto answers = answers_of(send);
    // No answer at all becomes an empty string, so the comparison fails plainly instead of reading
    // answers[0] out of range.
    return answers.empty() ? std::string() : describe(answers[0]);
  };
  // Six different devices ask once each for the same address, so the refusal of the sixth comes
  // from the count per address.
  for (std::uint8_t d = 1; d <= 5; ++d) EXPECT_EQ(start(d), "EmailSent") << int(d);
  EXPECT_EQ(start(6), "Busy: too many codes were sent; wait a while, or use the last one");
  // The refused sixth start must leave no code behind.
  EXPECT_EQ(sign_in_state(server).codes.size(), 5u);
}

}  // namespace
}  // namespace quorvel::signin
