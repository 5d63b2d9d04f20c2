/*
 * Tests three routines that put one question to the other side of a connection: open a stream,
 * send a framed request, end the sending half, read one framed answer. An enum picks the routine,
 * so shared cases can run against each; they differ in the words put before an error and in how
 * large an answer may be. Asker and server run together over an in-memory connection pair, since
 * each waits for the other. Servers and connections written for one test cover requests at the
 * size limit, a stream that cannot be finished and two questions at once.
 */
#include "mesh/question.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/memory_stream.hpp"
#include "mesh/tests/serve_one.hpp"

namespace quorvel::mesh {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::frame_of;
using testing::serve_one;
using testing::Served;
using Bytes = std::vector<std::uint8_t>;

// Gives text for a success too, so a case that wrongly succeeds fails its comparison in readable
// words.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("(no error)") : r.error().text();
}

struct Ask {
  std::string what;
  QV_RECORD(Ask, what)
};
struct Reply {
  std::string text;
  std::uint32_t n = 0;
  QV_RECORD(Reply, text, n)
};

enum class Routine { topic, control, update };

// Not a coroutine itself: it passes on the chosen routine's task. Both c and ask come by
// reference, so callers keep them alive until that task is done.
Task<Result<Reply>> ask_with(Routine routine, StreamConnection& c, const Ask& ask) {
  switch (routine) {
    case Routine::topic: return ask_over_stream<Reply>(c, ask);
    case Routine::control: return control_round_trip<Reply>(c, ask);
    case Routine::update: break;
  }
  return ask_update_service<Reply>(c, ask);
}

struct Outcome {
  Served served;
  Result<Reply> answer;
};

Outcome run_question(Routine routine, std::optional<Bytes> answer_frame) {
  auto [client, server] = memory_connection_pair();
  Ask ask{"status"};
  auto [served, answer] = block_on([&]() -> Task<std::tuple<Served, Result<Reply>>> {
    // Both have to run together: the server needs the request before it answers, and the asker
    // waits for that answer.
    co_return co_await (serve_one(*server, answer_frame) && ask_with(routine, *client, ask));
  }());
  return {std::move(served), std::move(answer)};
}

TEST(Question, OneRequestOneAnswerWithTheRequestEndedFirst) {
  Reply reply{"fine", 7};
  Bytes answer = proto::encode_body(reply);
  answer.push_back(0xEE);  // trailing bytes inside the frame are ignored
  for (Routine routine : {Routine::topic, Routine::control, Routine::update}) {
    auto out = run_question(routine, frame_of(answer));
    ASSERT_TRUE(out.answer) << out.answer.error().text();
    EXPECT_EQ(*out.answer, reply);
    EXPECT_EQ(out.served.request, proto::encode_body(Ask{"status"}));
    // The request's end has to arrive before the answer is sent, or a server that reads to the end
    // first would wait for ever.
    EXPECT_TRUE(out.served.end_before_answer);
  }
}

TEST(Question, FailuresCarryTheWordsOfTheirRoutine) {
  const std::string codec =
      "decode: Hit the end of buffer, expected more data (the other side runs another version of Quorvel: one of the "
      "two needs an update)";
  struct Case {
    Routine routine;
    std::optional<Bytes> answer_frame;
    std::string error;
  };
  // An answer that never starts reads as early eof, one cut inside its body (9 bytes announced, 1
  // sent) as an unexpected end of file, and an empty frame arrives whole but cannot be decoded.
  // The update routine puts no words of its own in front.
  const Case cases[] = {
      {Routine::topic, std::nullopt, "reading the control plane's answer: stream i/o: early eof"},
      {Routine::control, std::nullopt, "reading control response: stream i/o: early eof"},
      {Routine::update, std::nullopt, "stream i/o: early eof"},
      {Routine::topic, Bytes{0, 0, 0, 9, 1}, "reading the control plane's answer: stream i/o: unexpected end of file"},
      {Routine::topic, frame_of({}), "reading the control plane's answer: " + codec},
      {Routine::update, frame_of({}), codec},
      {Routine::update, frame_of(Bytes(4097)), "a frame of 4097 bytes exceeds the limit"},
  };
  for (const auto& c : cases) {
    auto out = run_question(c.routine, c.answer_frame);
    EXPECT_EQ(error_text(out.answer), c.error);
  }

  // 4096 bytes are the most an update answer may hold; other answers may hold more.
  Bytes largest = proto::encode_body(Reply{std::string(4093, 'u'), 1});
  // 4093 letters, 2 bytes for their length and 1 for the number make 4096. One letter more gives
  // 4097, the size the update routine refuses above.
  ASSERT_EQ(largest.size(), 4096u);
  EXPECT_TRUE(run_question(Routine::update, frame_of(largest)).answer);
  Bytes larger = proto::encode_body(Reply{std::string(4094, 'u'), 1});
  EXPECT_TRUE(run_question(Routine::topic, frame_of(larger)).answer);
}

TEST(Question, AClosedConnectionFailsTheOpening) {
  for (auto [routine, text] : {std::pair{Routine::topic, "opening stream: connection closed"},
                               std::pair{Routine::control, "opening stream: connection closed"},
                               std::pair{Routine::update, "connection closed"}}) {
    auto [client, server] = memory_connection_pair();
    client->close(Error("connection closed"));
    Ask ask{"x"};
    EXPECT_EQ(error_text(block_on(ask_with(routine, *client, ask))), text);
  }
}

TEST(Question, TheLargestRequestIsSentAndOneByteMoreNothingIs) {
  // A byte string of 16,777,212 bytes takes a 4-byte length: 16,777,216 in all.
  for (std::size_t payload : {std::size_t{16'777'212}, std::size_t{16'777'213}}) {
    auto [client, server] = memory_connection_pair();
    Bytes request(payload, 0x42);
    Reply reply{"ok", 1};
    Bytes answer = frame_of(proto::encode_body(reply));
    bool fits = payload == 16'777'212;
    auto result = block_on([&]() -> Task<std::tuple<std::size_t, Result<Reply>>> {
      auto serve = [&]() -> Task<std::size_t> {
        auto stream = co_await server->accept_bi();
        if (!stream) co_return 0;
        // For the request that is too large no frame arrives, so size stays 0 and no answer is
        // written.
        auto got = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
        std::size_t size = got ? got->size() : 0;
        if (got) {
          EXPECT_TRUE(co_await write_all(*stream->send, answer));
        }
        co_return size;
      };
      co_return co_await (serve() && ask_over_stream<Reply>(*client, request));
    }());
    auto& [received, answered] = result;
    if (fits) {
      EXPECT_EQ(received, proto::MAX_FRAME_LEN);
      EXPECT_TRUE(answered) << error_text(answered);
    } else {
      EXPECT_EQ(received, 0u);
      // 16,777,213 bytes and their 4-byte length make 16,777,217, one more than MAX_FRAME_LEN.
      EXPECT_EQ(error_text(answered), "a frame of 16777217 bytes exceeds the limit");
    }
  }
}

// A connection whose streams cannot be finished.
class UnfinishableConnection final : public StreamConnection {
  // Writes take everything, so the request goes out and finishing is the first step to fail.
  class Send final : public SendStream {
   public:
    Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> d) override { co_return d.size(); }
    Task<Result<void>> finish() override { co_return fail("stream was reset"); }
  };

 public:
  Task<Result<BiStream>> open_bi() override {
    co_return BiStream{std::make_unique<Send>(), std::make_unique<BytesRecvStream>(Bytes{})};
  }
  Task<Result<BiStream>> accept_bi() override { co_return fail("not served"); }
};

TEST(Question, ASendHalfThatCannotBeFinishedIsAClosedStream) {
  UnfinishableConnection c;
  Ask ask{"x"};
  // The text of the failed finish, stream was reset, does not reach the caller.
  EXPECT_EQ(error_text(block_on(ask_over_stream<Reply>(c, ask))), "closed stream");
}

TEST(Question, TwoQuestionsAtOnceOnOneConnection) {
  auto [client, server] = memory_connection_pair();
  // The server answers the second question first.
  auto serve = [&]() -> Task<void> {
    auto first = co_await server->accept_bi();
    auto second = co_await server->accept_bi();
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    // Answering in reverse order shows that an answer belongs to its stream and not to the order
    // of asking.
    for (auto* s : {&*second, &*first}) {
      auto asked = co_await proto::recv_frame<Ask>(*s->recv);
      EXPECT_TRUE(asked);
      if (!asked) co_return;
      // Echoes the question, so an answer that reached the wrong asker would show as the wrong
      // text.
      Reply reply{asked->what, 0};
      EXPECT_TRUE(co_await proto::send_frame(*s->send, reply));
      EXPECT_TRUE(co_await s->send->finish());
    }
  };
  Ask one{"one"}, two{"two"};
  auto [a, b] = block_on([&]() -> Task<std::tuple<Result<Reply>, Result<Reply>>> {
    co_return co_await (ask_over_stream<Reply>(*client, one) &&
                        (serve() && ask_over_stream<Reply>(*client, two)));
  }());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, "one");
  EXPECT_EQ(b->text, "two");
}

}  // namespace
}  // namespace quorvel::mesh
