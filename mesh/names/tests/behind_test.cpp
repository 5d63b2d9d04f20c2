// Hosts behind machines: real machine endpoints on loopback answering
// quorvel/behind/1 with fixed answers.

#include <gtest/gtest.h>

#include "base/timeout.hpp"
#include "mesh/names/behind.hpp"
#include "p2p/router.hpp"
#include "p2p/tests/harness.hpp"
#include "p2p/tests/stand_in.hpp"
#include "proto/forward.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::names {
namespace {

using p2p::testing::must;
using p2p::testing::run;

// Answers every Lookup with the same bytes.
class FixedAnswer final : public p2p::ProtocolHandler {
 public:
  explicit FixedAnswer(std::vector<std::uint8_t> body) : body_(std::move(body)) {}
  // Serves one stream of a connection and then returns. The request is read but not looked at, so
  // the answer does not depend on the name asked for.
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override {
    auto accepting = conn->accept_bi_stream();
    auto stream = co_await std::move(accepting);
    // A failed stream or frame ends the handler without a report; a test notices it only through
    // the outcome the client gets.
    if (!stream) co_return;
    auto reading = proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    auto request = co_await std::move(reading);
    if (!request) co_return;
    co_await p2p::testing::answer_and_linger(*conn, *stream->send, body_);
  }

 private:
  std::vector<std::uint8_t> body_;
};

// The two parts are kept together because the end of the test needs both: the router is shut down
// first, then the endpoint is closed.
struct Machine {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::unique_ptr<p2p::Router> router;
};

Machine machine(boost::asio::any_io_executor ex, const proto::BehindAnswer& answer) {
  Machine m;
  m.endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::string(behind_protocol_name)},
                                        p2p::testing::loopback_options()));
  m.router = std::make_unique<p2p::Router>(ex, m.endpoint);
  // The handler is added before the router starts, so no connection can arrive while the protocol
  // is still unknown. The answer is encoded once and stays the same for the machine's life.
  m.router->add(std::string(behind_protocol_name), std::make_shared<FixedAnswer>(proto::encode_body(answer)));
  m.router->start();
  return m;
}

// For literals that are known to parse: the result is dereferenced without a check.
proto::IpAddr ip(std::string_view text) { return *proto::IpAddr::parse(text); }

TEST(HostsBehind, OnlyAddressesInsideTheFindersApprovals) {
  run([](auto ex) -> Task<void> {
    namespace ba = proto::behind_answer;
    Machine loopback_and_lan = machine(ex, ba::Addresses{{ip("127.0.0.1"), ip("10.0.0.5"), ip("fd00::5")}});
    Machine lan_only = machine(ex, ba::Addresses{{ip("10.0.0.5")}});
    Machine refusing = machine(ex, ba::Refused{"no such name here"});
    Machine loopback_only = machine(ex, ba::Addresses{{ip("127.0.0.1")}});
    // Long enough to show, at the end of the test, that a machine's text is not copied whole into
    // the error.
    Machine too_long = machine(ex, ba::Refused{std::string(5000, 'x')});
    Link link;
    link.client.endpoint =
        must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    // The client is given each machine's local address, so that it can reach the machine by its id
    // alone.
    for (auto* m : {&loopback_and_lan, &lan_only, &refusing, &loopback_only, &too_long})
      link.client.endpoint->add_addresses(m->endpoint->id(), {m->endpoint->local_addr()});
    const auto id = [](const Machine& m) { return m.endpoint->id(); };
    const std::vector<rules::Approval> approvals{
        {1, id(loopback_and_lan), *proto::Subnet::parse("10.0.0.0/24")},
        {2, id(loopback_only), *proto::Subnet::parse("10.0.0.0/24")},
    };
    struct Case {
      const char* what;
      std::vector<proto::EndpointId> machines;
      std::string outcome;
    };
    const std::vector<Case> cases = {
        {"loopback dropped, IPv6 outside the IPv4 approval", {id(loopback_and_lan)}, "10.0.0.5"},
        {"no approval of the finder", {id(lan_only)}, "no machine finds nas in its network"},
        {"the last error follows",
         {id(lan_only), id(refusing)},
         "no machine finds nas in its network: no such name here"},
        {"nothing usable",
         {id(loopback_only)},
         "no machine finds nas in its network: the machine found nothing that can be reached through it"},
        {"the first that finds ends the search", {id(refusing), id(loopback_and_lan), id(too_long)}, "10.0.0.5"},
    };
    for (const auto& c : cases) {
      const std::vector<proto::EndpointId> asked = c.machines;
      std::string name = "nas";
      auto found = co_await find_host_behind(link, asked, approvals, std::move(name));
      // Addresses and errors are folded into one string, so a single comparison covers both
      // outcomes. An address too many would show up after a space and fail the case.
      std::string text;
      if (found) {
        for (const auto& a : *found) text += (text.empty() ? "" : " ") + a.to_string();
      } else {
        text = found.error().text();
      }
      EXPECT_EQ(text, c.outcome) << c.what;
    }
    const std::vector<proto::EndpointId> only_long{id(too_long)};
    std::string name = "nas";
    auto refused = co_await find_host_behind(link, only_long, approvals, std::move(name));
    CO_ASSERT_TRUE(!refused);
    // The sentence naming the host must remain, while not even four characters in a row of the
    // long refusal may appear.
    EXPECT_NE(refused.error().text().find("no machine finds nas in its network: "), std::string::npos);
    EXPECT_EQ(refused.error().text().find("xxxx"), std::string::npos);
    co_await link.client.endpoint->close();
    for (auto* m : {&loopback_and_lan, &lan_only, &refusing, &loopback_only, &too_long}) {
      // Each router gets up to two seconds to shut down before its endpoint is closed under it.
      auto down = m->router->shutdown(std::chrono::milliseconds(2000));
      (void)co_await std::move(down);
      co_await m->endpoint->close();
    }
  });
}

}  // namespace
}  // namespace quorvel::mesh::names
