#include "mesh/port_forward.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvel::mesh {
namespace {

using boost::asio::ip::tcp;
using Kind = ForwardError::Kind;

TEST(ExplainForwardClose, TheMachinesCloseReadsAsARefusalOrAFailure) {
  using K = p2p::CloseReason::Kind;
  struct Case {
    p2p::CloseReason reason;
    ForwardError expected;
  };
  const std::vector<Case> cases = {
      {{K::application, 403, "unauthorized"},
       {Kind::refusal, "you may not use port 8080 of this machine; an admin can allow it with a rule"}},
      {{K::application, 429, "too many connections"}, {Kind::failure, "too many connections to this machine are open"}},
      {{K::application, 408, "idle"}, {Kind::failure, "lost the machine: closed by peer: idle (code 408)"}},
      // Only the machine's own close is a refusal: a code of the transport is not.
      {{K::transport, 403, "bad"}, {Kind::failure, "lost the machine: connection error: bad (code 0x193)"}},
      {{K::timed_out, 0, ""}, {Kind::failure, "lost the machine: timed out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(explain_forward_close(8080, c.reason), c.expected) << c.reason.text();
}

// Runs `task` on `io` until it ends; what it started (a forward's listener)
// stays with `io`.
Result<ForwardHandle> listen_on(boost::asio::io_context& io, std::uint16_t port, std::optional<std::uint16_t> local) {
  std::optional<Result<ForwardHandle>> out;
  boost::asio::co_spawn(io, listen_local_port(nullptr, {}, std::nullopt, port, local),
                        [&](std::exception_ptr e, Result<ForwardHandle> r) {
                          if (e) std::rethrow_exception(e);
                          out.emplace(std::move(r));
                        });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

struct Taken {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  Taken() { acceptor.listen(); }
};

TEST(ListenLocalPort, APortAnotherProgramHoldsIsRefusedInWordsAndTheMachinesPortGivesWayToAnother) {
  Taken taken;
  // One context a listener: a forward that listens goes on to ask for the
  // machine, which these forwards without a network must never get to.
  boost::asio::io_context io, io_chosen, io_same;
  auto named = listen_on(io, 80, taken.port());
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().text(), fmt::format("port {} on this computer is used by another program", taken.port()));

  auto chosen = listen_on(io_chosen, taken.port(), std::nullopt);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
  EXPECT_NE(chosen->local().port(), taken.port());
  EXPECT_EQ(chosen->local().text().rfind("127.0.0.1:", 0), 0u) << chosen->local().text();

  // A free machine's port is taken as it is.
  const std::uint16_t free_port = [] {
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
  }();
  auto same = listen_on(io_same, free_port, std::nullopt);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->local().port(), free_port);
}

}  // namespace
}  // namespace quorvel::mesh
