/*
 * Checks how control messages travel as frames, a 4-byte big-endian length followed by the body,
 * in both directions. Byte-level cases run over in-memory streams that record what was written or
 * how much was consumed, so a refusal can be told apart by how far it got. The timeout cases run
 * the exchange on a second thread against a TestClock, which the test moves by hand once the
 * exchange is asleep. Errors are told apart throughout as too large, codec, io or timed out.
 */
#include "control/wire/framed.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/memory_stream.hpp"
#include "base/runtime.hpp"
#include "control/wire/tests/wire_bytes.hpp"

namespace quorvel::wire {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::cat;
using testing::hex;

// The length is given apart from the body so that a test can announce more than it sends. For 4097
// the head is 00 00 10 01.
Bytes frame_of(std::size_t len, const Bytes& body) {
  Bytes head{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
             static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  return cat({head, body});
}

// The last code that decodes is 0a, WrongCode; the 00 after it is an empty text. A new code must
// raise this bound as well.
TEST(ControlErrorWire, StorageFailureIsCodeSixThenTheText) {
  Bytes expected = cat({hex("06"), testing::text(storage_error_message)});
  EXPECT_EQ(proto::encode_body(storage_failure()), expected);
  // Codes past WrongCode are refused.
  EXPECT_FALSE(proto::decode_body<proto::ControlError>(hex("0b 00")));
  auto back = proto::decode_body<proto::ControlError>(hex("0a 00"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->code, proto::ControlErrorCode::WrongCode);
}

TEST(SendAnswer, SixteenMebibytesGoOutOneMoreByteIsRefusedUnwritten) {
  TestClock clock;
  // A byte string of n bytes takes a 4-byte length varint at this size.
  const std::size_t largest = proto::MAX_FRAME_LEN - 4;
  // With 4 bytes of varint, the largest answer fills a body of exactly 16,777,216 bytes, whose
  // length reads 01 00 00 00, and 4 more bytes of head go out before it. One byte more must fail
  // before even the head is written, since a peer that had seen a length would wait for the body.
  for (std::size_t n : {largest, largest + 1}) {
    VectorSendStream out;
    std::vector<std::uint8_t> answer(n, 0x5a);
    auto sent = block_on(send_answer(out, answer, answer_send_limit, clock));
    if (n == largest) {
      ASSERT_TRUE(sent) << sent.error().text();
      EXPECT_EQ(out.bytes.size(), 4 + proto::MAX_FRAME_LEN);
      EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + 4), hex("01 00 00 00"));
    } else {
      ASSERT_FALSE(sent);
      ASSERT_NE(sent.error().frame(), nullptr);
      ASSERT_NE(sent.error().frame()->too_large(), nullptr);
      EXPECT_EQ(sent.error().frame()->too_large()->len, proto::MAX_FRAME_LEN + 1);
      EXPECT_TRUE(out.bytes.empty());
    }
  }
}

// A failure of the stream itself has to surface as the io kind of frame error, so that it is not
// mistaken for an answer that was too large.
TEST(SendAnswer, AWriteErrorIsIo) {
  TestClock clock;
  VectorSendStream out;
  out.fail_with = Error("stream stopped by peer");
  auto sent = block_on(send_answer(out, storage_failure(), answer_send_limit, clock));
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error().frame(), nullptr);
  EXPECT_NE(sent.error().frame()->io(), nullptr);
}

// A row with neither too_large nor codec set expects the read to succeed.
struct ReadCase {
  const char* what;
  bool console;  // else an update request
  Bytes stream;
  std::size_t too_large = 0;  // the length refused, 0 for none
  bool codec = false;
  std::size_t consumed = 0;  // bytes taken from the stream, 0 for all
};

// An oversized request is refused on its length alone: 4 bytes are consumed and the body stays in
// the stream. An empty body passes the length check and fails in decoding instead. A spare byte
// after a complete update request is consumed with the frame and does not spoil the decoded value.
TEST(ReadRequest, LimitsAndBodies) {
  const Bytes newest = cat({hex("00"), testing::text("linux-x86_64")});
  const Bytes with_rest = cat({newest, hex("ff")});
  const ReadCase cases[] = {
      {"update request of 4,097 bytes", false, frame_of(4097, Bytes(4097, 0)), 4097, false, 4},
      {"console request of 16,385 bytes", true, frame_of(16385, Bytes(16385, 0)), 16385, false, 4},
      {"empty update body", false, frame_of(0, {}), 0, true},
      {"empty console body", true, frame_of(0, {}), 0, true},
      {"update request with a byte after it", false, frame_of(with_rest.size(), with_rest)},
  };
  TestClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BytesRecvStream in(c.stream);
    std::optional<ExchangeError> error;
    if (c.console) {
      auto r = block_on(read_console_request(in, clock));
      if (!r) error = r.error();
    } else {
      auto r = block_on(read_update_request(in, clock));
      if (!r) error = r.error();
      else EXPECT_EQ(*r, *proto::decode_body<proto::UpdateRequest>(newest));
    }
    if (c.too_large) {
      ASSERT_TRUE(error && error->frame() && error->frame()->too_large());
      EXPECT_EQ(error->frame()->too_large()->len, c.too_large);
    } else if (c.codec) {
      ASSERT_TRUE(error && error->frame() && error->frame()->codec());
    } else {
      // The message after << is evaluated only if the expectation fails, which is when error holds
      // a value, so the empty optional is not dereferenced on success.
      EXPECT_FALSE(error) << error->text();
    }
    EXPECT_EQ(in.consumed(), c.consumed ? c.consumed : c.stream.size());
  }
}

TEST(ReadRequest, AnUpdateRequestOfExactlyTheLimitIsRead) {
  // A target text padded so that the body is 4,096 bytes: index, 2-byte length, text.
  std::string target(4096 - 3, 'a');
  // One byte of index, 2 of length and 4,093 of text make 4,096. The size is asserted below
  // because a change in the encoding would otherwise move this test off the limit unnoticed.
  proto::UpdateRequest request = proto::update_request::NewestForTarget{target};
  Bytes body = proto::encode_body(request);
  ASSERT_EQ(body.size(), 4096u);
  TestClock clock;
  BytesRecvStream in(frame_of(body.size(), body));
  auto r = block_on(read_update_request(in, clock));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, request);
}

// Ten bytes are announced and two arrive. The end of the stream is reported as io with
// unexpected_eof, not as a body that cannot be decoded.
TEST(ReadRequest, AStreamThatEndsInsideTheBodyIsIo) {
  TestClock clock;
  BytesRecvStream in(frame_of(10, hex("00 01")));
  auto r = block_on(read_console_request(in, clock));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().frame() && r.error().frame()->io());
  EXPECT_EQ(r.error().frame()->io()->error.kind(), ErrorKind::unexpected_eof);
}

// A peer that sends the length and then nothing: the read gives up when the
// 30 s pass on the test's clock, not before.
TEST(ReadRequest, APeerThatStopsAfterTheLengthTimesOut) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  TestClock clock;
  auto pair = memory_stream_pair();
  auto reading = std::async(std::launch::async, [&] {
    // The lambda captures nothing and takes references as parameters, because a coroutine's frame
    // does not keep its closure's captures alive. The referenced locals outlive the task, as the
    // test waits for the future.
    return rt.block_on([](BiStream& a, BiStream& b, TestClock& clock) -> Task<Exchanged<proto::ConsoleRequest>> {
      const Bytes length = hex("00 00 00 05");
      auto w = co_await write_all(*a.send, length);
      if (!w) throw std::runtime_error(w.error().text());
      co_return co_await read_console_request(*b.recv, clock);
    }(pair.a, pair.b, clock));
  });
  // Time may move only once the read is asleep on its deadline. Advanced earlier, the clock would
  // already stand past that point when the deadline was set, and the read would go on waiting.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(request_read_limit - 1ms);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_EQ(r.error().text(), "deadline has elapsed");
}

TEST(SendAnswer, AReaderThatNeverReadsTimesTheSendOut) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  TestClock clock;
  // The direction holds 16 bytes and the refusal text alone is 100, so the write has to wait for a
  // reader, and nothing in this test reads from the other end.
  auto pair = memory_stream_pair(MemoryDirection{.capacity_bytes = 16, .fault = {}});
  auto sending = std::async(std::launch::async, [&] {
    return rt.block_on([](BiStream& a, TestClock& clock) -> Task<Exchanged<void>> {
      proto::UpdateAnswer answer = proto::update_answer::Refused{std::string(100, 'x')};
      co_return co_await send_answer(*a.send, answer, update_answer_send_limit, clock);
    }(pair.a, clock));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(update_answer_send_limit);
  auto r = sending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out());
}

}  // namespace
}  // namespace quorvel::wire
