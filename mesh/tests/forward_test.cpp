/*
 * Runs ask_forward against a scripted server over an in-memory connection pair and checks what
 * each answer frame becomes for the caller. A case gives an optional host and an optional answer
 * frame; forward() plays both ends at once, and describe() turns the outcome into one string that
 * the table can compare. The request the server recorded is then checked against the encoding
 * expected for that host.
 */
#include "mesh/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/memory_stream.hpp"
#include "mesh/tests/serve_one.hpp"
#include "proto/forward.hpp"

namespace quorvel::mesh {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::frame_of;
using testing::serve_one;
using testing::Served;
using Bytes = std::vector<std::uint8_t>;

struct Asked {
  Served served;
  Result<ForwardOutcome> outcome;
};

Asked forward(std::optional<std::string> host, std::optional<Bytes> answer_frame) {
  auto [client, server] = memory_connection_pair();
  auto [served, outcome] = block_on([&]() -> Task<std::tuple<Served, Result<ForwardOutcome>>> {
    // The && awaits both ends together; awaited in turn, the first would wait for a peer that has
    // not started. The lambda is a temporary that lives until block_on returns, so its captured
    // references stay valid.
    co_return co_await (serve_one(*server, answer_frame) && ask_forward(*client, 8080, host));
  }());
  return {std::move(served), std::move(outcome)};
}

std::string describe(const Result<ForwardOutcome>& r) {
  if (!r) return "error: " + r.error().text();
  if (std::holds_alternative<ForwardAccepted>(*r)) return "accepted";
  return "refused: " + std::get<ForwardRefused>(*r).text;
}

TEST(AskForward, OutcomesOfBothProtocols) {
  const std::string codec =
      "error: decode: The value could not be decoded (the other side runs another version of Quorvel: one of the two "
      "needs an update)";
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<Bytes> answer_frame;
    std::string outcome;
  };
  // The same leading byte differs by protocol: 1 refuses a port request but accepts a behind
  // request, whose refusal is 2. A length and the text follow a refusal, so {1, 4, 'b', 'u', 's',
  // 'y'} gives "refused: busy".
  const Case cases[] = {
      {"port accepted", std::nullopt, frame_of({0}), "accepted"},
      {"port refused", std::nullopt, frame_of({1, 4, 'b', 'u', 's', 'y'}), "refused: busy"},
      {"port answer of no kind", std::nullopt, frame_of({2}), codec},
      {"behind accepted", "db.lan", frame_of({1}), "accepted"},
      {"behind refused", "db.lan", frame_of({2, 2, 'n', 'o'}), "refused: no"},
      {"behind lookup answer", "db.lan", frame_of({0, 0}), "refused: the machine answered something else"},
      {"behind answer of no kind", "db.lan", frame_of({3}), codec},
      {"no answer", std::nullopt, std::nullopt, "error: stream i/o: early eof"},
      {"answer over the limit", "db.lan", frame_of(Bytes(4097, 1)), "error: a frame of 4097 bytes exceeds the limit"},
  };
  for (const auto& c : cases) {
    auto asked = forward(c.host, c.answer_frame);
    EXPECT_EQ(describe(asked.outcome), c.outcome) << c.name;
    EXPECT_TRUE(asked.served.end_before_answer) << c.name;
    Bytes request = c.host ? proto::encode_body(proto::BehindRequest{proto::behind_request::Connect{*c.host, 8080}})
                           : proto::encode_body(proto::PortRequest{8080});
    EXPECT_EQ(asked.served.request, request) << c.name;
  }
}

TEST(AskForward, AClosedConnectionIsItsOwnError) {
  auto [client, server] = memory_connection_pair();
  // Closed before anything is asked, with no server running: the close reason itself must come
  // back.
  client->close(Error("closed by peer: done"));
  auto r = block_on(ask_forward(*client, 22, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "closed by peer: done");
}

}  // namespace
}  // namespace quorvel::mesh
