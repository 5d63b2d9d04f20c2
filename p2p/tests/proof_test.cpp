/*
 * Tests the exchange in which two connected devices prove possession of their post-quantum keys,
 * from the bytes of a frame up to live connections. The first two tests need no network; the
 * others build a client and server on loopback with make_link, act on one or both ends, and finish
 * with close_link. A proof is a key and a signature over a message tied to the connection and the
 * prover, sent on a unidirectional stream behind a four-byte length. The refusal tests put
 * hand-made frames on the wire with send_raw and check the error on the server, and the table of
 * them also the close code that the client sees.
 */
#include "p2p/proof.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "crypto/contexts.hpp"
#include "p2p/tests/harness.hpp"

namespace quorvel::p2p {
namespace {

using testing::loopback_options;
using testing::must;
using testing::run;
using Bytes = std::vector<std::uint8_t>;

const std::string proto_a = "quorvel/test/1";

struct Link {
  SecretKey server_key = SecretKey::generate();
  SecretKey client_key = SecretKey::generate();
  std::shared_ptr<Endpoint> server;
  std::shared_ptr<Endpoint> client;
  std::shared_ptr<Connection> c;  // the client's end
  std::shared_ptr<Connection> s;  // the server's end
  // The ids that the opposite end would have on record; swapping them makes an honest proof fail.
  crypto::PqKeyId server_key_id;
  crypto::PqKeyId client_key_id;
};

// The server is bound first because the client needs its id and local address before it can dial.
// The client offers no protocols, since it only connects here. Connect finishes before accept is
// called, so the new connection waits at the server until it is taken.
Task<Link> make_link(boost::asio::any_io_executor ex) {
  Link l;
  l.server = must(Endpoint::bind(ex, l.server_key, {proto_a}, loopback_options()));
  l.client = must(Endpoint::bind(ex, l.client_key, {}, loopback_options()));
  l.client->add_addresses(l.server->id(), {l.server->local_addr()});
  l.c = must(co_await l.client->connect(l.server->id(), proto_a));
  l.s = must(co_await l.server->accept());
  // The post-quantum key comes from the device key, and tests derive it again from the same device
  // key, so both derivations must give the same id.
  l.server_key_id = crypto::pq_key_id(crypto::device_pq_key(l.server_key)->public_key());
  l.client_key_id = crypto::pq_key_id(crypto::device_pq_key(l.client_key)->public_key());
  co_return l;
}

Task<void> close_link(Link& l) {
  co_await l.client->close();
  co_await l.server->close();
}

// Takes the connection and bytes by value so that the coroutine's frame keeps them alive across
// its suspensions. Nothing is added to the bytes: callers supply the length prefix themselves,
// which lets them send a wrong or lone one.
Task<void> send_raw(std::shared_ptr<Connection> conn, Bytes bytes) {
  auto s = must(co_await conn->open_uni());
  must(co_await write_all(*s, bytes));
  must(co_await s->finish());
}

TEST(PqProof, FrameHasTheStandardLayout) {
  PqProof proof{Bytes(1952, 0x11), Bytes(3309, 0x22)};
  auto frame = pq_proof_frame(proof);
  ASSERT_EQ(frame.size(), 5269u);
  // The big-endian length 0x1491 is 5265: two length bytes and 1952 of key, then two length bytes
  // and 3309 of signature. The prefix does not count itself, hence 5269 in all. The key's length
  // is a varint, low seven bits first: 1952 = 15 * 128 + 32 gives 0xA0, 0x0F.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x00, 0x00, 0x14, 0x91, 0xA0, 0x0F}));
  EXPECT_EQ(frame[6], 0x11);
  EXPECT_EQ(frame[1957], 0x11);
  // The key fills bytes 6 to 1957, so the signature's varint follows: 3309 = 25 * 128 + 109 gives
  // 0xED, 0x19.
  EXPECT_EQ(frame[1958], 0xED);
  EXPECT_EQ(frame[1959], 0x19);
  EXPECT_EQ(frame[1960], 0x22);
  EXPECT_EQ(frame[5268], 0x22);

  auto body = Bytes(frame.begin() + 4, frame.end());
  body.push_back(0x99);  // trailing bytes inside the body are ignored
  EXPECT_EQ(must(decode_pq_proof(body)), proof);
}

TEST(PqProof, BodyDecodingFailures) {
  // In order: no key length at all, a key of five bytes with two present, an empty key with no
  // signature length after it, and a varint whose tenth byte sets a bit beyond 64.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "Hit the end of buffer, expected more data"},
      {{0x05, 1, 2}, "Hit the end of buffer, expected more data"},
      {{0x00}, "Hit the end of buffer, expected more data"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       "Found a varint that did not end within the bytes its width allows"},
  };
  for (const auto& [body, text] : cases) {
    auto r = decode_pq_proof(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), text);
  }
  // Two zero lengths decode well: the decoder leaves it to later checks to refuse an empty key or
  // signature.
  EXPECT_EQ(must(decode_pq_proof(Bytes{0x00, 0x00})), (PqProof{}));
}

TEST(PqProof, MessageIsContextExportAndProver) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    auto a = must(pq_proof_message(*l.c, l.client->id()));
    auto b = must(pq_proof_message(*l.s, l.client->id()));
    // Both ends must compute the same bytes without sending them, or the checker could not verify
    // what the prover signed.
    EXPECT_EQ(a, b);
    const auto& ctx = crypto::contexts::pq_proof_signing;
    EXPECT_TRUE(std::equal(ctx.begin(), ctx.end(), a.begin()));
    // A zero byte follows the context, then 32 exported bytes at 19 to 50, then the prover's id
    // from 51.
    EXPECT_EQ(a[18], 0);
    EXPECT_TRUE(std::equal(l.client->id().begin(), l.client->id().end(), a.begin() + 51));
    auto other = must(pq_proof_message(*l.c, l.server->id()));
    // The export itself changes with the prover, not only the id after it, so the two directions
    // of one connection sign different exports.
    EXPECT_FALSE(std::equal(a.begin() + 19, a.begin() + 51, other.begin() + 19));
    co_await close_link(l);
  });
}

TEST(PqProof, BothSidesProveAndCheck) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    // Shared with the detached coroutine, which fills it when the server's half ends; the loop
    // below polls it.
    auto other_side = std::make_shared<std::optional<Result<void>>>();
    boost::asio::co_spawn(ex, [l, other_side]() -> Task<void> {
      other_side->emplace(co_await exchange_pq_proof(l.server_key, l.s, l.client_key_id));
    }, boost::asio::detached);
    auto mine = co_await exchange_pq_proof(l.client_key, l.c, l.server_key_id);
    EXPECT_TRUE(mine) << mine.error().text();
    while (!*other_side) co_await testing::sleep_ms(5);
    EXPECT_TRUE(**other_side);
    EXPECT_FALSE(l.c->close_reason());
    EXPECT_FALSE(l.s->close_reason());
    co_await close_link(l);
  });
}

TEST(PqProof, NothingRecordedSucceedsAtOnceAndStillSends) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    // With no id on record the call does not wait for the peer, which sends nothing here, yet its
    // own proof still goes out.
    must(co_await exchange_pq_proof(l.client_key, l.c, std::nullopt));
    auto proof = must(co_await read_pq_proof(*l.s));
    EXPECT_TRUE(crypto::pq_key_id_matches(proof.key, l.client_key_id));
    co_await close_link(l);
  });
}

struct Refusal {
  const char* name;
  // What the client does instead of an honest exchange; null: nothing.
  std::function<Task<void>(Link&)> client_does;
  bool wrong_recorded_id = false;
  std::string error;
};

TEST(PqProof, RefusalsCloseWith4033) {
  const std::string wrong = "the other device's post-quantum proof is wrong";
  std::vector<Refusal> cases(5);
  cases[0].name = "silence";
  cases[0].error = "the other device did not prove that it has its post-quantum key";
  cases[1].name = "another key id";
  cases[1].client_does = [](Link& l) -> Task<void> {
    auto key = crypto::device_pq_key(l.client_key);
    must(co_await send_pq_proof(*key, l.client->id(), *l.c));
  };
  // The client's proof is honest; the server is given its own key's id as the recorded one, so
  // only the comparison of ids can fail.
  cases[1].wrong_recorded_id = true;
  cases[1].error = "the other device proved another post-quantum key than its rules record";
  cases[2].name = "too large";
  cases[2].client_does = [](Link& l) -> Task<void> {
    // One more than the largest body allowed. No body follows, so this error shows that the length
    // is refused before the body is read.
    Bytes header = {0x00, 0x00, 0x29, 0x1b};  // 10523
    co_await send_raw(l.c, header);
  };
  cases[2].error = "the post-quantum proof is too large";
  cases[3].name = "signed for another prover";
  cases[3].client_does = [](Link& l) -> Task<void> {
    auto key = crypto::device_pq_key(l.client_key);
    // The signature is genuine, but over the message that names the server as prover.
    auto message = must(pq_proof_message(*l.c, l.server->id()));
    auto sig = key->sign(message);
    PqProof proof;
    proof.key.assign(key->public_key().begin(), key->public_key().end());
    proof.sig.assign(sig.begin(), sig.end());
    auto frame = pq_proof_frame(proof);
    co_await send_raw(l.c, frame);
  };
  cases[3].error = wrong;
  cases[4].name = "short signature";
  cases[4].client_does = [](Link& l) -> Task<void> {
    auto key = crypto::device_pq_key(l.client_key);
    auto message = must(pq_proof_message(*l.c, l.client->id()));
    auto sig = key->sign(message);
    PqProof proof;
    proof.key.assign(key->public_key().begin(), key->public_key().end());
    proof.sig.assign(sig.begin(), sig.end() - 1);
    auto frame = pq_proof_frame(proof);
    co_await send_raw(l.c, frame);
  };
  cases[4].error = wrong;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](auto ex) -> Task<void> {
      auto l = co_await make_link(ex);
      if (c.client_does) co_await c.client_does(l);
      auto recorded = c.wrong_recorded_id ? l.server_key_id : l.client_key_id;
      auto r = co_await exchange_pq_proof(l.server_key, l.s, recorded, std::chrono::milliseconds(300));
      // CO_ASSERT is used because gtest's own ASSERT macros contain a plain return, which a
      // coroutine may not have.
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      auto seen = co_await l.c->closed();
      const CloseReason expected{CloseReason::Kind::application, 4033, "no post-quantum proof"};
      EXPECT_EQ(seen, expected);
      co_await close_link(l);
    });
  }
}

TEST(PqProof, ProofCopiedFromAnotherConnectionIsRefused) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    // A first connection between the same two devices, and its honest proof.
    auto first = must(co_await l.client->connect(l.server->id(), proto_a));
    auto first_s = must(co_await l.server->accept());
    must(co_await send_pq_proof(*crypto::device_pq_key(l.client_key), l.client->id(), *first));
    auto honest = must(co_await read_pq_proof(*first_s));
    // Key, signature and prover are all right; only the connection differs, so the export that was
    // signed does not match the one the server computes here.
    co_await send_raw(l.c, pq_proof_frame(honest));
    auto r = co_await exchange_pq_proof(l.server_key, l.s, l.client_key_id, std::chrono::milliseconds(2000));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the other device's post-quantum proof is wrong");
    co_await close_link(l);
  });
}

TEST(PqProof, LargestBodyIsRead) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    Bytes frame{0x00, 0x00, 0x29, 0x1a};  // 10522
    frame.resize(4 + 10522, 0);
    co_await send_raw(l.c, frame);
    auto proof = must(co_await read_pq_proof(*l.s));
    // The first two zero bytes are the empty key and signature; the other 10520 are trailing
    // bytes, which decoding ignores.
    EXPECT_TRUE(proof.key.empty() && proof.sig.empty());
    co_await close_link(l);
  });
}

TEST(PqProof, PeerThatClosesWhileWaitedForLeavesItsReason) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    l.c->close(403, "unauthorized");
    auto r = co_await exchange_pq_proof(l.server_key, l.s, l.client_key_id, std::chrono::milliseconds(5000));
    // Success here does not mean that a proof was checked: the peer's own close is kept rather
    // than replaced by 4033, and close_reason tells the two apart.
    EXPECT_TRUE(r);
    auto reason = l.s->close_reason();
    CO_ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text(), "closed by peer: unauthorized (code 403)");
    co_await close_link(l);
  });
}

TEST(PqProof, BidirectionalStreamsAreNotTakenForTheProof) {
  run([](auto ex) -> Task<void> {
    auto l = co_await make_link(ex);
    auto bi = must(co_await l.c->open_bi_stream());
    PqProof fake;
    fake.key.assign(1952, 1);
    fake.sig.assign(3309, 2);
    auto frame = pq_proof_frame(fake);
    must(co_await write_all(*bi.send, frame));
    auto r = co_await exchange_pq_proof(l.server_key, l.s, l.client_key_id, std::chrono::milliseconds(300));
    CO_ASSERT_FALSE(r);
    // The time-out's error, not one about a wrong proof or key, shows that the frame on the
    // bidirectional stream was not read as a proof.
    EXPECT_EQ(r.error().text(), "the other device did not prove that it has its post-quantum key");
    co_await close_link(l);
  });
}

}  // namespace
}  // namespace quorvel::p2p
