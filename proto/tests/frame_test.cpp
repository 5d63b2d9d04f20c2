/*
 * Runs the frame readers and writers over in-memory streams and compares bytes, error texts and
 * error kinds. A frame is a four-byte big-endian length followed by that many body bytes, and a
 * message is its encoded body in one frame. The helpers build frames by hand, so a test can
 * announce a length that the bytes after it do not match. Each coroutine is driven to its end by
 * block_on, and only the large transfer runs a sender and a reader side by side.
 */
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <limits>

#include "base/memory_stream.hpp"

namespace quorvel::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

template <class R>
std::string error_text(const R& r) {
  // The error may be read only from a failed result, so success gets a text of its own that no
  // expected error matches.
  return r ? std::string("(no error)") : r.error().text();
}

// The length is taken from the caller and not from the body, so prefixed(100, pattern(10)) is a
// frame that ends 90 bytes early.
Bytes prefixed(std::uint32_t len, Bytes body = {}) {
  Bytes out(4 + body.size());
  // The highest byte goes first: 300 becomes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // The shifted part changes the sequence every 512 bytes: index 0 gives 0 but index 512 gives 1.
  // With the low byte of i alone, blocks lost or swapped in multiples of 256 bytes would go
  // unnoticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  return b;
}

struct Note {
  std::string text;
  std::uint32_t number = 0;
  QV_RECORD(Note, text, number)
};

// Five kinds, as the control stream's events have.
struct K0 {
  std::uint32_t a = 0;
  QV_RECORD(K0, a)
};
// Has no fields, so its encoding is empty and a frame of length zero is a whole message.
struct K1 {
  QV_RECORD(K1)
};
struct K2 {
  std::string s;
  QV_RECORD(K2, s)
};
struct K3 {
  bool b = false;
  QV_RECORD(K3, b)
};
struct K4 {
  std::optional<std::uint16_t> o;
  QV_RECORD(K4, o)
};
using Event = std::variant<K0, K1, K2, K3, K4>;

// A receive half that remembers the largest buffer a read offered it: what a
// reader is ready to take before the bytes come.
class WatchedRecv final : public RecvStream {
 public:
  explicit WatchedRecv(Bytes bytes) : inner_(std::move(bytes), 4096) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Noted before the inner read, so an offer counts even when that read fails or brings nothing.
    largest_offer = std::max(largest_offer, buf.size());
    co_return co_await inner_.read_some(buf);
  }
  std::size_t largest_offer = 0;

 private:
  BytesRecvStream inner_;
};

TEST(ReadFrame, LimitsLengthsAndEnds) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t limit;
    std::string error;         // empty: the body is read
    std::size_t body_len = 0;  // when read
  };
  Bytes body4096 = pattern(4096);
  // The two end-of-stream texts tell where the stream stopped: "early eof" before the length is
  // complete, "unexpected end of file" once the body is due. The case with the largest size_t
  // shows that a caller's limit cannot raise the ceiling: 16777217 bytes are still refused.
  const Case cases[] = {
      {"stream ends where a frame begins", {}, MAX_FRAME_LEN, "stream i/o: early eof"},
      {"stream ends after 2 length bytes", {0, 0}, MAX_FRAME_LEN, "stream i/o: early eof"},
      {"stream ends inside the body", prefixed(100, pattern(10)), MAX_FRAME_LEN, "stream i/o: unexpected end of file"},
      {"length equal to the limit", prefixed(4096, body4096), 4096, "", 4096},
      {"length one over the limit", prefixed(4097, pattern(4097)), 4096, "a frame of 4097 bytes exceeds the limit"},
      {"limit above the largest frame", prefixed(16'777'217), std::numeric_limits<std::size_t>::max(),
       "a frame of 16777217 bytes exceeds the limit"},
      {"largest length announced, nothing sent", prefixed(16'777'216), MAX_FRAME_LEN,
       "stream i/o: unexpected end of file"},
      {"zero length", prefixed(0), MAX_FRAME_LEN, "", 0},
  };
  for (const auto& c : cases) {
    BytesRecvStream s(c.input, 3);
    auto r = block_on(read_frame(s, c.limit));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->size(), c.body_len) << c.name;
      // The first four bytes are the length and are not part of the returned body.
      EXPECT_EQ(*r, Bytes(c.input.begin() + 4, c.input.end())) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      // A refused length costs the 4 length bytes and nothing of the body.
      if (r.error().too_large()) {
        // The check comes between the length and the body. Reading on before refusing would raise
        // this count above 4.
        EXPECT_EQ(s.consumed(), 4u) << c.name;
      }
    }
  }
}

TEST(ReadFrame, EarlyEndsKeepTheirKindsAndTheInnerText) {
  // Both ends of stream carry the kind unexpected_eof, so only the inner text tells a cut length
  // from a cut body.
  BytesRecvStream before({0, 0}, 8);
  auto e = block_on(read_frame(before, MAX_FRAME_LEN));
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().io());
  EXPECT_EQ(e.error().io()->error.text(), "early eof");
  EXPECT_EQ(e.error().to_error().kind(), ErrorKind::unexpected_eof);

  BytesRecvStream inside(prefixed(100, pattern(10)), 8);
  auto i = block_on(read_frame(inside, MAX_FRAME_LEN));
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().io()->error.kind(), ErrorKind::unexpected_eof);
  EXPECT_EQ(i.error().io()->error.text(), "unexpected end of file");

  // The stream gives its own error after its bytes instead of a plain end. The reader has to pass
  // on that text and kind, not turn them into an end of file.
  BytesRecvStream reset(prefixed(100, pattern(10)), 8, Error("stream reset by peer", ErrorKind::connection_reset));
  auto r = block_on(read_frame(reset, MAX_FRAME_LEN));
  EXPECT_EQ(error_text(r), "stream i/o: stream reset by peer");
  EXPECT_EQ(r.error().to_error().kind(), ErrorKind::connection_reset);
}

TEST(ReadFrame, AStreamOfFramesEndsCleanlyOnlyBetweenFrames) {
  BytesRecvStream empty({}, 8);
  auto none = block_on(read_frame_or_end(empty, MAX_FRAME_LEN));
  ASSERT_TRUE(none);
  // The result succeeded but holds no frame: the outer layer tells of errors, the inner one of a
  // clean end.
  EXPECT_FALSE(*none);

  BytesRecvStream one(prefixed(3, pattern(3)), 2);
  auto first = block_on(read_frame_or_end(one, MAX_FRAME_LEN));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, pattern(3));
  // The reads of 2 bytes at most do not line up with the 7 bytes of the frame, yet the first call
  // must leave the stream exactly at its end for this one to see a clean end.
  auto after = block_on(read_frame_or_end(one, MAX_FRAME_LEN));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);

  BytesRecvStream cut({0, 0}, 8);
  // Once part of a length has arrived, the end is an error here too, with the same texts as
  // read_frame.
  EXPECT_EQ(error_text(block_on(read_frame_or_end(cut, MAX_FRAME_LEN))), "stream i/o: early eof");
  BytesRecvStream inside(prefixed(100, pattern(10)), 8);
  EXPECT_EQ(error_text(block_on(read_frame_or_end(inside, MAX_FRAME_LEN))), "stream i/o: unexpected end of file");
  // An empty stream is no frame for a reader that wants one.
  BytesRecvStream wanted({}, 8);
  EXPECT_EQ(error_text(block_on(read_frame(wanted, MAX_FRAME_LEN))), "stream i/o: early eof");
}

TEST(ReadFrame, AHostileLengthCostsMemoryOnlyAsBytesArrive) {
  // The length announces 16 MiB but only 10 bytes follow. The read fails, and no buffer offered on
  // the way may be larger than first_reserve_bytes, whatever the length claimed.
  WatchedRecv announced_only(prefixed(16'777'216, pattern(10)));
  auto r = block_on(read_frame(announced_only, MAX_FRAME_LEN));
  EXPECT_FALSE(r);
  EXPECT_LE(announced_only.largest_offer, first_reserve_bytes);

  // A whole body still arrives, in a buffer that grows behind the bytes.
  WatchedRecv full(prefixed(300'000, pattern(300'000)));
  auto body = block_on(read_frame(full, MAX_FRAME_LEN));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, pattern(300'000));
}

TEST(WriteFrame, LengthThenBodyThenFlushAndNothingForAnOversizedBody) {
  // A small frame is one write; a large body is written apart from its
  // length.
  VectorSendStream s;
  ASSERT_TRUE(block_on(write_frame(s, Bytes{7, 8, 9})));
  EXPECT_EQ(s.bytes, (Bytes{0, 0, 0, 3, 7, 8, 9}));
  // One write carries the length and the body together, and the single flush comes after it.
  EXPECT_EQ(s.writes, 1u);
  EXPECT_EQ(s.flushes, 1u);
  VectorSendStream large;
  ASSERT_TRUE(block_on(write_frame(large, pattern(100'000))));
  EXPECT_EQ(large.bytes, prefixed(100'000, pattern(100'000)));
  // The 4 length bytes are one write and the 100,000 body bytes the other.
  EXPECT_EQ(large.writes, 2u);

  VectorSendStream empty;
  ASSERT_TRUE(block_on(write_frame(empty, Bytes{})));
  EXPECT_EQ(empty.bytes, (Bytes{0, 0, 0, 0}));

  VectorSendStream big;
  // One byte over the largest body: 16,777,216 + 1.
  Bytes body(MAX_FRAME_LEN + 1);
  auto r = block_on(write_frame(big, body));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().too_large());
  EXPECT_EQ(r.error().too_large()->len, 16'777'217u);
  // The size is checked before anything is written. A length sent without its body would make the
  // peer take the next frame for the missing body.
  EXPECT_TRUE(big.bytes.empty());
  EXPECT_EQ(big.writes, 0u);
  // The stream stays usable.
  EXPECT_TRUE(block_on(write_frame(big, Bytes{1})));

  VectorSendStream broken;
  broken.fail_with = Error("connection lost", ErrorKind::connection_reset);
  EXPECT_EQ(error_text(block_on(write_frame(broken, Bytes{1}))), "stream i/o: connection lost");
}

TEST(Frames, TheLargestBodyCrossesABoundedStream) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The two ends must run together. The stream is bounded, so a sender awaited alone would wait
  // for room that only the reader can make.
  auto [a, b] = memory_stream_pair();
  Bytes body = pattern(MAX_FRAME_LEN);
  // The closure captures by reference and is called at once. It lives until the end of this full
  // expression, so it outlasts the coroutine that block_on runs.
  auto got = block_on([&]() -> Task<FrameResult<Bytes>> {
    auto send = [&]() -> Task<void> {
      EXPECT_TRUE(co_await write_frame(*a.send, body));
      EXPECT_TRUE(co_await a.send->finish());
    };
    // The operator runs both sides at once and completes when both have. The sender yields
    // nothing, so the value is the reader's alone.
    co_return co_await (send() && read_frame(*b.recv, MAX_FRAME_LEN));
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == body);
}

TEST(Frames, MessagesRoundTripAndTrailingBytesAreIgnored) {
  VectorSendStream s;
  Note note{"hello", 300};
  ASSERT_TRUE(block_on(send_frame(s, note)));
  BytesRecvStream r(s.bytes);
  auto back = block_on(recv_frame<Note>(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note);

  Bytes body = encode_body(note);
  // The three extra bytes count in the frame's length, so the frame is read whole, while decoding
  // stops after the last field it knows. That lets a message gain fields at its end.
  body.insert(body.end(), {0xFF, 0xFE, 0x00});
  BytesRecvStream trailing(prefixed(static_cast<std::uint32_t>(body.size()), body));
  auto t = block_on(recv_frame<Note>(trailing));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, note);

  // An empty body decodes only as a type whose encoding can be empty.
  BytesRecvStream empty1(prefixed(0)), empty2(prefixed(0));
  // K1 decodes from no bytes at all, while Note needs at least the length of its text.
  EXPECT_TRUE(block_on(recv_frame<K1>(empty1)));
  EXPECT_EQ(error_text(block_on(recv_frame<Note>(empty2))),
            "decode: Hit the end of buffer, expected more data (the other side runs another version of Quorvel: one "
            "of the two needs an update)");

  // The body is a text of length 4 and would need the number after it, but the limit of 4 refuses
  // the 5 bytes before any decoding.
  BytesRecvStream over(prefixed(5, Bytes{4, 'a', 'b', 'c', 'd'}));
  auto limited = block_on(recv_frame_limited<Note>(over, 4));
  EXPECT_EQ(error_text(limited), "a frame of 5 bytes exceeds the limit");
}

TEST(RecvKnownFrame, SkipsKindsOfNewerPeersOnly) {
  // This frame follows the first one in every case, so reading "next" proves that the skipped
  // frame was consumed exactly to its end.
  Bytes next = encode_body(Event{K2{"next"}});
  auto frame = [](Bytes body) { return prefixed(static_cast<std::uint32_t>(body.size()), body); };
  struct Case {
    const char* name;
    Bytes first_body;
    bool skipped;  // else: fails with Codec
  };
  // A kind is skipped only if it is a whole varint from 5 to 4294967295. A known kind with a bad
  // body fails, as in {2, 9, 'a'}, whose text claims 9 bytes and has 1. The last case is 0x10
  // shifted by 28 bits, which is 4294967296, one past the range.
  const Case cases[] = {
      {"kind 7", {7, 1, 2, 3}, true},
      {"kind 5, the first unknown", {5}, true},
      {"largest kind, 4294967295", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true},
      {"kind 2 that does not decode", {2, 9, 'a'}, false},
      {"empty body", {}, false},
      {"ten bytes with their top bit set", Bytes(10, 0x80), false},
      {"kind 4294967296", {0x80, 0x80, 0x80, 0x80, 0x10}, false},
  };
  for (const auto& c : cases) {
    Bytes input = frame(c.first_body);
    Bytes second = frame(next);
    input.insert(input.end(), second.begin(), second.end());
    BytesRecvStream s(input);
    auto r = block_on(recv_known_frame<Event>(s));
    if (c.skipped) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(std::get<K2>(*r).s, "next") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The failure must be the decoder's, not one of the stream: skipping the bad frame and
      // reading on would have hidden it.
      EXPECT_TRUE(r.error().codec()) << c.name;
    }
  }
}

TEST(RecvKnownFrame, TheNewerKindTestReadsOneVarint) {
  struct Case {
    Bytes body;
    std::size_t known;
    bool newer;
  };
  // With 5 known kinds, 0 to 4 are known and 5 is the first newer one. A number that is cut short,
  // too large for 64 bits or beyond 32 bits is not newer, so its frame goes on to the decoder and
  // fails there.
  const Case cases[] = {
      {{5}, 5, true},
      {{4}, 5, false},
      {{0x85, 0x00}, 5, true},  // 5 written long
      {{0x85, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 5, true},  // ends in the tenth byte
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x07}, 5, false},  // 7 * 2^63
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, 5, false},  // 2^56
      {{0x80}, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_kind(c.body, c.known), c.newer);
}

TEST(FrameError, TextsDebugFormsAndErrors) {
  // A frame error has three texts: debug_text names the case, text is the sentence to show, and an
  // Error made from it takes on that sentence.
  FrameError too_large = FrameError::TooLarge{16'777'217};
  EXPECT_EQ(too_large.debug_text(), "TooLarge(16777217)");
  EXPECT_EQ(too_large.text(), "a frame of 16777217 bytes exceeds the limit");
  EXPECT_EQ(Error(too_large).context("reading").text(), "reading: a frame of 16777217 bytes exceeds the limit");

  FrameError io = FrameError::Io{Error("early eof", ErrorKind::unexpected_eof)};
  EXPECT_EQ(io.debug_text(), "Io(\"early eof\")");
  Error e = io;
  EXPECT_EQ(e.text(), "stream i/o: early eof");
  // The "stream i/o" prefix belongs to the outer text. The inner error stays apart as a cause, and
  // its kind becomes the kind of the whole.
  EXPECT_EQ(e.causes(), std::vector<std::string>{"early eof"});
  EXPECT_EQ(e.kind(), ErrorKind::unexpected_eof);

  FrameError codec = FrameError::Codec{DecodeError{DecodeErrorKind::BadUtf8}};
  EXPECT_EQ(codec.debug_text(), "Codec(BadUtf8)");
  EXPECT_EQ(codec.text(),
            "decode: Tried to parse invalid utf-8 (the other side runs another version of Quorvel: one of the two "
            "needs an update)");
  EXPECT_EQ(closed_stream_error().text(), "closed stream");
}

TEST(RecvFrameWithTimeout, DeliversAFrameThatIsThereAndGivesUpOnSilence) {
  VectorSendStream s;
  ASSERT_TRUE(block_on(send_frame(s, Note{"x", 1})));
  BytesRecvStream ready(s.bytes);
  // A frame complete when the deadline passes is still delivered.
  auto r = block_on(recv_frame_with_timeout(0s, recv_frame<Note>(ready)));
  ASSERT_TRUE(r);
  // Two layers again: the outer result tells whether the deadline passed, the inner one whether
  // the frame was read.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->text, "x");

  auto [a, b] = memory_stream_pair();
  // The sending end stays open and silent, so the read can neither finish nor see an end of
  // stream, and only the deadline completes the call.
  auto silent = block_on(recv_frame_with_timeout(1ms, recv_frame<Note>(*b.recv)));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "deadline has elapsed");
  EXPECT_EQ(silent.error().kind(), ErrorKind::timed_out);
}

}  // namespace
}  // namespace quorvel::proto
