/*
 * Tests a stream layer that carries bytes in blocks, each a 4-byte big-endian header and a body.
 * The header's top bit says that the body is a piece of a zstd stream; the other 31 bits are the
 * body's length. The receiving side is fed wire bytes built by hand, good and broken, while the
 * sending side's output is split into blocks again to see which went packed and which raw. Further
 * tests join both sides, over memory streams and over QUIC on loopback. Test data comes from a
 * repeated text or from seeded noise, so runs are repeatable.
 */
#include "mesh/packed_stream.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "base/memory_stream.hpp"
#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/tests/harness.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Text that repeats after 21 bytes and so packs well. The index stays below 21 and never reaches
// the literal's closing zero byte.
Bytes compressible(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("packed agent streams "[i % 21]);
  return b;
}

// Bytes that zstd cannot shrink, the same ones for the same seed. Tests that send several such
// blocks change the seed, because a repeat inside one zstd stream would be found in its window and
// pack well.
Bytes noise(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// The header is written as given and not checked against the body, so a case can announce a length
// that it does not send.
Bytes block(std::uint32_t header, const Bytes& body) {
  Bytes out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(header >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pieces of one zstd frame, each ending at a flush, as a sender makes them.
class Packer {
 public:
  Packer() : c_(ZSTD_createCCtx()) { ZSTD_CCtx_setParameter(c_, ZSTD_c_windowLog, 20); }
  ~Packer() { ZSTD_freeCCtx(c_); }
  // The context lives on between calls and its frame is not ended, so a later piece may refer back
  // to earlier data: pieces must be unpacked in the order they were made.
  Bytes piece(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    // zstd returns 0 once nothing is left to flush; before that the piece may lack its last bytes.
    while (ZSTD_compressStream2(c_, &o, &in, ZSTD_e_flush) != 0) {
    }
    out.resize(o.pos);
    return out;
  }

 private:
  ZSTD_CCtx* c_;
};

struct WireBlock {
  bool packed;
  Bytes body;
};

// Walks from header to header. With 80 00 00 09 at offset 0 the block is packed, the mask leaves
// length 9, and the next header is at 13. The wire has to end where a block ends.
std::vector<WireBlock> split_blocks(const Bytes& wire) {
  std::vector<WireBlock> out;
  std::size_t at = 0;
  while (at < wire.size()) {
    EXPECT_GE(wire.size() - at, 4u);
    std::uint32_t h = (std::uint32_t{wire[at]} << 24) | (std::uint32_t{wire[at + 1]} << 16) |
                      (std::uint32_t{wire[at + 2]} << 8) | wire[at + 3];
    std::size_t len = h & ~packed_block_bit;
    EXPECT_LE(at + 4 + len, wire.size());
    out.push_back({(h & packed_block_bit) != 0, Bytes(wire.begin() + at + 4, wire.begin() + at + 4 + len)});
    at += 4 + len;
  }
  return out;
}

// Reads everything until the end or an error; the error text, or "" at a clean end.
std::string read_all(RecvStream& s, Bytes& got, std::size_t chunk = 100'000) {
  // The lambda is a temporary that lives until block_on returns. The coroutine needs that, since
  // captures stay in the lambda and not in the coroutine's frame.
  return block_on([&]() -> Task<std::string> {
    Bytes buf(chunk);
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (!n) co_return n.error().text();
      if (*n == 0) co_return "";
      // Bytes that came before an error stay in got, so a caller can check how much was delivered
      // ahead of it.
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }());
}

// A sender over a kept vector: the wire bytes stay readable after the writes.
struct Sender {
  // Points to the stream that send owns, so it is valid as long as send is. It has to be declared
  // before send: members are initialised in this order, and v must be read before it is moved
  // from.
  VectorSendStream* wire;
  PackedSend send;
  Sender() : Sender(std::make_unique<VectorSendStream>()) {}
  explicit Sender(std::unique_ptr<VectorSendStream> v) : wire(v.get()), send(std::move(v), true) {}
  // The flush ends the block, so data of up to 65536 bytes makes one block on the wire.
  void block_of(const Bytes& data) {
    ASSERT_TRUE(block_on(write_all(send, data)));
    ASSERT_TRUE(block_on(send.flush()));
  }
  std::vector<bool> packed_flags() const {
    std::vector<bool> out;
    for (const auto& b : split_blocks(wire->bytes)) out.push_back(b.packed);
    return out;
  }
};

Bytes packed_block(const Bytes& body) {
  return block(packed_block_bit | static_cast<std::uint32_t>(body.size()), body);
}

TEST(PackedRecv, BlockSizesBodiesAndEnds) {
  // One packer a case: a new receiver reads each case and its first packed block has to start a
  // zstd frame, while a second piece from the same packer would continue the first.
  Packer full, over, tail;
  const struct Case {
    const char* name;
    Bytes wire;
    std::string error;  // "" when the whole input reads to a clean end
    std::size_t data_bytes = 0;
  } cases[] = {
      {"raw L = 0", block(0, {}), "a block has an impossible size"},
      {"packed L = 0", block(packed_block_bit, {}), "a block has an impossible size"},
      {"raw L = 65888", block(65888, noise(65888)), "", 65888},
      {"raw L = 65889", block(65889, noise(65889)), "a block has an impossible size"},
      {"packed L = 65889", block(packed_block_bit | 65889, noise(65889)), "a block has an impossible size"},
      {"largest length field", block(0x7FFF'FFFF, {}), "a block has an impossible size"},
      {"packed body decoding to 65536", packed_block(full.piece(compressible(65536))), "", 65536},
      {"packed body decoding to 65537", packed_block(over.piece(compressible(65537))),
       "a block holds more than it may"},
      {"packed garbage", packed_block(noise(100)), "a block cannot be unpacked"},
      {"packed piece with bytes after it", packed_block(cat({tail.piece(compressible(1000)), Bytes{0xFF, 0xFF, 0xFF}})),
       "a block cannot be unpacked"},
      {"end between two blocks", cat({block(3, {1, 2, 3}), block(2, {4, 5})}), "", 5},
      {"end after 2 header bytes", cat({block(3, {1, 2, 3}), {0, 0}}), "early eof", 3},
      {"end inside a raw body", Bytes{0, 0, 0, 9, 1, 2}, "early eof"},
      {"end inside a packed body", Bytes{0x80, 0, 0, 9, 0x28, 0xB5}, "early eof"},
  };
  for (const Case& c : cases) {
    // With 1 byte at a time a header is spread over four reads, with 7 a read can hold a header
    // and the start of its body. The outcome must not depend on it.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      PackedRecv r(std::make_unique<BytesRecvStream>(c.wire, chunk), true);
      Bytes got;
      EXPECT_EQ(read_all(r, got), c.error) << c.name << ", chunk " << chunk;
      // Counts what was handed out before an error too. A header cut short after a 3-byte block
      // leaves those 3 readable, while a body that is cut short or decodes to 65537 bytes gives
      // none of its own.
      EXPECT_EQ(got.size(), c.data_bytes) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(PackedRecv, ErrorKindsAndTheStreamsOwnError) {
  PackedRecv impossible(std::make_unique<BytesRecvStream>(block(0, {})), true);
  Bytes buf(10);
  auto e = block_on(impossible.read_some(buf));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::invalid_data);

  // The end comes after two of four header bytes, which is an error, unlike an end between two
  // blocks.
  PackedRecv early(std::make_unique<BytesRecvStream>(Bytes{0, 0}), true);
  auto eof = block_on(early.read_some(buf));
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), ErrorKind::unexpected_eof);

  // The header promises 5 body bytes, one comes, then the stream fails. The caller must get the
  // stream's own error and not an early end.
  PackedRecv reset(std::make_unique<BytesRecvStream>(Bytes{0, 0, 0, 5, 1}, 64,
                                                     Error("stream reset by peer", ErrorKind::connection_reset)),
                   true);
  auto r = block_on(reset.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stream reset by peer");
}

TEST(PackedRecv, ABlockThatDecodesToNothingIsPassedOverAndReadsStayInOneBlock) {
  // A whole zstd frame of no bytes, then the next frame begins.
  Bytes empty(64);
  empty.resize(ZSTD_compress(empty.data(), empty.size(), nullptr, 0, 3));
  // The empty frame above is complete, so this packer's first piece starts a second frame and the
  // receiver has to carry on past the end of the first.
  Packer packer;
  Bytes first = packer.piece(compressible(10));
  Bytes wire = cat({block(packed_block_bit | static_cast<std::uint32_t>(empty.size()), empty),
                    block(packed_block_bit | static_cast<std::uint32_t>(first.size()), first), block(3, {7, 8, 9})});
  PackedRecv r(std::make_unique<BytesRecvStream>(wire), true);
  Bytes buf(100);
  // A read of 0 bytes means the end of the stream, so the empty block must not show as one. The
  // buffer has room for all 13 bytes, yet only the 10 of one block come.
  auto n = block_on(r.read_some(buf));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), compressible(10));
  n = block_on(r.read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{7, 8, 9}));
  n = block_on(r.read_some(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(PackedSend, WhatIsTriedAndWhatGoesRaw) {
  // 63 bytes are never tried; 64 are.
  Sender s;
  s.block_of(compressible(63));
  s.block_of(compressible(64));
  EXPECT_EQ(s.packed_flags(), (std::vector<bool>{false, true}));

  for (Bytes start :
       {Bytes{0xFF, 0xD8, 0xFF}, Bytes{0x89, 'P', 'N', 'G'}, Bytes{0x28, 0xB5, 0x2F, 0xFD},
        Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, Bytes{0, 0, 0, 0x20, 'f', 't', 'y', 'p'},
        Bytes{0xFD, '7', 'z', 'X', 'Z', 0}, Bytes{'B', 'Z', 'h'}}) {
    Sender sig;
    Bytes data = cat({start, compressible(200)});
    // At least 203 bytes with a tail that packs well, so the start alone is what sends this block
    // raw.
    sig.block_of(data);
    // The next 64 blocks of at least 64 bytes go raw whatever they hold;
    // smaller blocks do not count.
    for (int i = 0; i < 64; ++i) {
      sig.block_of(compressible(64));
      if (i % 10 == 0) sig.block_of(compressible(10));
    }
    // The 65th block of at least 64 bytes after the marked one is the first to be tried again.
    sig.block_of(compressible(64));
    auto flags = sig.packed_flags();
    // The marked block, 64 skipped ones, 7 small ones (at i = 0, 10, up to 60) and the last one.
    ASSERT_EQ(flags.size(), 1u + 64 + 7 + 1);
    EXPECT_EQ(std::count(flags.begin(), flags.end() - 1, true), 0) << int(start[0]);
    EXPECT_TRUE(flags.back()) << int(start[0]);
  }

  // "RIFF" alone is not WebP.
  Sender riff;
  riff.block_of(cat({Bytes{'R', 'I', 'F', 'F'}, compressible(100)}));
  EXPECT_EQ(riff.packed_flags(), std::vector<bool>{true});
}

TEST(PackedSend, PoorResultsBackOffFourToSixtyFourBlocks) {
  Sender s;
  unsigned seed = 1;
  std::vector<bool> expected;
  // Each pass sends one block that is tried and gains too little, then the blocks that go raw
  // until the next try. The wait doubles from 4 and stays at 64.
  for (int skip : {4, 8, 16, 32, 64, 64}) {
    s.block_of(noise(1000, seed++));
    // A tried block goes out packed even when it saved nothing: it is already part of the zstd
    // stream, and later pieces may refer back to it.
    expected.push_back(true);
    for (int i = 0; i < skip; ++i) {
      s.block_of(noise(1000, seed++));
      expected.push_back(false);
    }
  }
  // A try that saves enough ends the back-off.
  s.block_of(compressible(1000));
  s.block_of(noise(1000, seed++));
  s.block_of(compressible(1000));
  // A good try, a poor try, then a wait of 4 again and not 64: the last block sent and three of
  // the next four go raw, and the two after those are packed.
  expected.insert(expected.end(), {true, true, false, false, false, false, true, true});
  for (int i = 0; i < 4; ++i) s.block_of(compressible(1000));
  s.block_of(compressible(1000));
  EXPECT_EQ(s.packed_flags(), expected);
}

TEST(PackedSend, TheFirstPackedBlockSetsTheLevel) {
  for (auto [first, level] : {std::pair{32767, 3}, std::pair{32768, 1}}) {
    Sender s;
    s.block_of(compressible(10));  // raw: does not decide
    EXPECT_EQ(s.send.level(), std::nullopt);
    s.block_of(compressible(static_cast<std::size_t>(first)));
    EXPECT_EQ(s.send.level(), level);
    // This block lies on the other side of the limit: as the first packed one, 40000 bytes would
    // have chosen level 1 and 100 bytes level 3. The level has to stay.
    s.block_of(compressible(first == 32767 ? 40000 : 100));
    EXPECT_EQ(s.send.level(), level);
  }
}

TEST(PackedSend, WritesWithoutAFrameSendFullBlocksAndKeepTheRest) {
  Sender s;
  Bytes data = noise(200'000);
  ASSERT_TRUE(block_on(write_all(s.send, data)));
  auto blocks = split_blocks(s.wire->bytes);
  ASSERT_EQ(blocks.size(), 3u);
  // Three blocks of 65536 take 196608 of the 200000 bytes; the other 3392 wait for more data or a
  // flush.
  EXPECT_EQ(s.send.pending_bytes(), 3392u);
  // The frame writer's flush sends the rest, and finishing sends what a
  // flush did not.
  ASSERT_TRUE(block_on(s.send.write_some(Bytes{1, 2, 3})));
  // Sends the 3392 waiting bytes and the 3 just written before it ends the stream below.
  ASSERT_TRUE(block_on(s.send.finish()));
  EXPECT_TRUE(s.wire->finished);
  PackedRecv r(std::make_unique<BytesRecvStream>(s.wire->bytes), true);
  Bytes got;
  EXPECT_EQ(read_all(r, got), "");
  EXPECT_EQ(got, cat({data, Bytes{1, 2, 3}}));
}

TEST(PackedSend, ASmallRawBlockGoesInOneWriteWithItsHeader) {
  // Written apart, the header of a keystroke's block could leave in a packet
  // of its own, ahead of its body. A large raw body still goes behind it.
  const Bytes jpeg = cat({Bytes{0xFF, 0xD8, 0xFF}, compressible(20'000)});
  for (const Bytes& data : {compressible(1), compressible(63), jpeg}) {
    Sender s;
    s.block_of(data);
    // The header is the plain length with the top bit clear, and the data follows untouched.
    EXPECT_EQ(s.wire->bytes, block(static_cast<std::uint32_t>(data.size()), data)) << data.size();
    if (data.size() < 64) {
      EXPECT_EQ(s.wire->writes, 1u) << data.size();
    }
  }
}

// Takes no bytes and reports no error. A sender that just tried again would loop for ever, so a
// write of 0 has to count as a failure.
class ZeroWrites final : public SendStream {
 public:
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t>) override { co_return std::size_t{0}; }
  Task<Result<void>> finish() override { co_return Result<void>{}; }
};

TEST(PackedSend, StreamFailuresComeBack) {
  PackedSend zero(std::make_unique<ZeroWrites>(), true);
  // Succeeds although the stream below takes nothing: one byte is only kept until the flush, where
  // the failure shows.
  ASSERT_TRUE(block_on(zero.write_some(Bytes{1})));
  auto r = block_on(zero.flush());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::write_zero);

  auto broken = std::make_unique<VectorSendStream>();
  broken->fail_with = Error("stream stopped by peer", ErrorKind::connection_reset);
  PackedSend lost(std::move(broken), true);
  ASSERT_TRUE(block_on(lost.write_some(Bytes{1})));
  EXPECT_EQ(block_on(lost.flush()).error().text(), "stream stopped by peer");
}

struct Note {
  std::string text;
  std::vector<std::uint8_t> data;
  QV_RECORD(Note, text, data)
};

TEST(PackedStreams, FramesCrossBothWaysOverAStreamPair) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pair = memory_stream_pair();
  BiStream a = pack_streams(packed_agent_protocol, std::move(pair.a));
  BiStream b = pack_streams(packed_agent_protocol, std::move(pair.b));
  std::vector<Note> notes;
  // Sizes around 64, where packing starts to be tried, and around 65536, the most a block holds.
  // Odd sizes are noise and even ones text, so the stream mixes data that packs well with data
  // that does not.
  for (std::size_t n : {0, 1, 63, 64, 1000, 65536, 65537, 300'000})
    notes.push_back({"note " + std::to_string(n), n % 2 ? noise(n, static_cast<unsigned>(n)) : compressible(n)});
  notes.push_back({"jpeg", cat({Bytes{0xFF, 0xD8, 0xFF}, compressible(5000)})});

  auto echo = [&]() -> Task<void> {
    for (std::size_t i = 0; i < notes.size(); ++i) {
      auto got = co_await proto::recv_frame<Note>(*b.recv);
      // Not an ASSERT_ macro: those leave with a plain return, which a coroutine may not contain.
      EXPECT_TRUE(got) << i;
      if (!got) co_return;
      EXPECT_TRUE(co_await proto::send_frame(*b.send, *got));
    }
    EXPECT_TRUE(co_await b.send->finish());
  };
  auto ask = [&]() -> Task<void> {
    for (const auto& n : notes) EXPECT_TRUE(co_await proto::send_frame(*a.send, n));
    EXPECT_TRUE(co_await a.send->finish());
  };
  auto collect = [&]() -> Task<std::vector<Note>> {
    std::vector<Note> back;
    while (back.size() < notes.size()) {
      auto got = co_await proto::recv_frame<Note>(*a.recv);
      EXPECT_TRUE(got) << (got ? "" : got.error().text());
      if (!got) break;
      back.push_back(std::move(*got));
    }
    // After the last note the next read has to report the end that echo's finish sent, with no
    // stray bytes before it.
    Bytes one(1);
    auto end = co_await a.recv->read_some(one);
    EXPECT_TRUE(end && *end == 0);
    co_return back;
  };
  // All three run at once, so echoes are collected while later notes are still being sent. The &&
  // passes on collect's result alone, as the other two return nothing.
  auto back = block_on([&]() -> Task<std::vector<Note>> { co_return co_await (collect() && (ask() && echo())); }());
  EXPECT_EQ(back, notes);
}

// Blocks that a QUIC stream holds until they are acknowledged, between bytes
// written the ordinary way, through a send buffer smaller than the data to a
// peer that reads slowly: they arrive whole and in order, raw or packed, into
// read buffers that hold a whole block and ones that do not, and the stream
// lets each go. The writer takes a block again as soon as the stream let it
// go and writes new bytes into it (as downloads do), so one let go before
// it was sent would arrive changed.
TEST(PackedStreams, BlocksHeldByAQuicStreamArriveWholeAndInOrderAtASlowReader) {
  const struct Case {
    bool packed;
    std::size_t read_bytes;
  } cases[] = {{true, 70'000}, {true, 1000}, {false, 70'000}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.packed ? "packed" : "plain") + ", reads of " + std::to_string(c.read_bytes);
    p2p::testing::run([&c, &name](boost::asio::any_io_executor ex) -> Task<void> {
      using p2p::testing::must;
      auto client_opts = p2p::testing::loopback_options();
      // 131072 bytes, while a case writes about 1.6 million, so the writer has to wait for the
      // slow reader again and again.
      client_opts.send_buffer_bytes = 128 * 1024;
      auto server = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {"test/1"},
                                             p2p::testing::loopback_options()));
      auto client = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, client_opts));
      client->add_addresses(server->id(), {server->local_addr()});
      auto conn = must(co_await client->connect(server->id(), "test/1"));
      auto incoming = must(co_await server->accept());

      auto received = std::make_shared<Bytes>();
      // Unset while the reader runs, empty after a clean end, otherwise the error's text.
      auto ended = std::make_shared<std::optional<std::string>>();
      const bool packed = c.packed;
      const std::size_t read_bytes = c.read_bytes;
      // Nobody awaits this reader, so it may outlast the locals around it. It therefore holds
      // copies and shared pointers, no references.
      boost::asio::co_spawn(ex, [incoming, received, ended, packed, read_bytes]() -> Task<void> {
        auto quic = co_await incoming->accept_uni();
        if (!quic) {
          *ended = quic.error().text();
          co_return;
        }
        PackedRecv recv(std::move(*quic), packed);
        Bytes buf(read_bytes);
        for (std::size_t since_pause = 0;;) {
          auto n = co_await recv.read_some(buf);
          if (!n || *n == 0) {
            *ended = n ? "" : n.error().text();
            co_return;
          }
          received->insert(received->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          if ((since_pause += *n) >= 64 * 1024) {
            since_pause = 0;
            co_await p2p::testing::sleep_ms(2);
          }
        }
      }, boost::asio::detached);

      auto uni = must(co_await conn->open_uni());
      PackedSend send(std::move(uni), packed);
      std::vector<std::shared_ptr<Bytes>> pool;
      // A count of 1 means that only the pool holds the block, so the stream has let it go. The
      // returned copy raises the count, which keeps a block in use from being taken twice.
      auto take = [&pool] {
        for (auto& b : pool)
          if (b.use_count() == 1) return b;
        return pool.emplace_back(std::make_shared<Bytes>());
      };
      const std::size_t sizes[] = {65536, 65536, 10'000, 20'000, 1, 65536, 65535};
      Bytes expected;
      for (unsigned i = 0; i < 40; ++i) {
        // At i = 3, 11, 19, 27 and 35, between 8 and 40 ordinary bytes go in without a flush.
        // write_block then has to keep them ahead of its own block.
        if (i % 8 == 3) {
          const Bytes own = noise(5 + i, 1000 + i);
          must(co_await write_all(send, own));
          expected.insert(expected.end(), own.begin(), own.end());
        }
        auto block = take();
        const std::size_t n = sizes[i % std::size(sizes)];
        const Bytes fresh = i % 7 == 1 ? compressible(n) : noise(n, i);
        block->assign(fresh.begin(), fresh.end());  // into the same storage when it was taken again
        // Copied before the block is handed over, so that reusing its storage later cannot change
        // what is expected.
        expected.insert(expected.end(), block->begin(), block->end());
        const std::shared_ptr<const Bytes> held = block;
        must(co_await send.write_block(held));
      }
      must(co_await send.finish());
      // Gives up after about 10 seconds, so a reader that never ends fails the check below and
      // does not hang the test.
      for (int i = 0; i < 2000 && !ended->has_value(); ++i) co_await p2p::testing::sleep_ms(5);
      EXPECT_EQ(ended->value_or("no end"), "") << name;
      EXPECT_EQ(received->size(), expected.size()) << name;
      EXPECT_TRUE(*received == expected) << name;
      auto let_go = [&pool] {
        return std::all_of(pool.begin(), pool.end(), [](const auto& b) { return b.use_count() == 1; });
      };
      // A block is held until it is acknowledged, which may be after the reader has seen the end,
      // hence the wait. It comes before the close, so the blocks have to be let go while the
      // connection is still open.
      for (int i = 0; i < 1000 && !let_go(); ++i) co_await p2p::testing::sleep_ms(5);
      EXPECT_TRUE(let_go()) << name;
      conn->close(0, "done");
      co_await client->close();
      co_await server->close();
    });
  }
}

TEST(PackedStreams, OtherProtocolsCarryTheFramesUnchanged) {
  for (std::string_view protocol : {agent_protocol, std::string_view("quorvel/agent/4/packed2")}) {
    auto wire = std::make_unique<VectorSendStream>();
    // Taken before wire is moved from; the stream object stays where it is, now owned by s.
    auto* bytes = &wire->bytes;
    BiStream s = pack_streams(protocol, BiStream{std::move(wire), std::make_unique<BytesRecvStream>(Bytes{})});
    Note n{"plain", compressible(1000)};
    ASSERT_TRUE(block_on(proto::send_frame(*s.send, n)));
    VectorSendStream direct;
    ASSERT_TRUE(block_on(proto::send_frame(direct, n)));
    // The same bytes as without pack_streams: no block headers and no packing, though 1000
    // repeating bytes would shrink well.
    EXPECT_EQ(*bytes, direct.bytes) << protocol;
  }
}

}  // namespace
}  // namespace quorvel::mesh
