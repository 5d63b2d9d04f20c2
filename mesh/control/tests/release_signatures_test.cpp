/*
 * Pins down the bytes that release signatures cover, the limits on a release's fields, and the
 * separation between a release's plain signature and its signature for a channel. The tests need
 * no server and share no state: those that verify signatures make a fresh key, sign a known good
 * release or a changed copy of it, and check the verdict. Signing accepts malformed releases, so
 * the limits are enforced when a signature is verified. A channel record adds a second signature,
 * whose rules depend on the channel.
 */
#include "mesh/control/release_signatures.hpp"

#include <gtest/gtest.h>

#include "crypto/contexts.hpp"

namespace quorvel::mesh {
namespace {

using proto::Release;
using proto::SignedRelease;
using proto::UpdateChannel;

Release good_release() {
  Release r;
  r.target = "linux-x86_64";
  r.version = "0.5.0-beta";
  r.build = 314;
  r.size = 1000;
  r.sha256.fill(0x3f);
  return r;
}

TEST(ReleaseSignatures, MessageLayout) {
  Release r = good_release();
  r.target = "macos";
  r.version = "1.2";
  // Two different bytes make the byte order visible: the message must hold 2, 1 and then six
  // zeros, which is little-endian in eight bytes.
  r.build = 0x0102;
  r.size = 7;
  auto m = release_message(r);
  std::vector<std::uint8_t> want(crypto::contexts::release_signing.begin(), crypto::contexts::release_signing.end());
  // Each text is preceded by its length in eight bytes, 5 for "macos" and 3 for "1.2", so moving a
  // character from one text to the next changes the message. The numbers take eight bytes each,
  // and the hash goes last without a length because its size is fixed.
  for (auto part :
       {std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 'm', 'a', 'c', 'o', 's'},
        std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, '1', '.', '2'},
        std::vector<std::uint8_t>{2, 1, 0, 0, 0, 0, 0, 0}, std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  want.insert(want.end(), r.sha256.begin(), r.sha256.end());
  EXPECT_EQ(m, want);

  auto c = channel_release_message(r, UpdateChannel::Stable);
  std::vector<std::uint8_t> head(crypto::contexts::release_channel_signing.begin(),
                                 crypto::contexts::release_channel_signing.end());
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 's', 't', 'a', 'b', 'l', 'e'})
    head.push_back(b);
  // The channel's message is its own context, the channel's name with its length, and then the
  // complete plain message, including the context that one starts with.
  head.insert(head.end(), m.begin(), m.end());
  EXPECT_EQ(c, head);
}

TEST(ReleaseSignatures, MalformedReleasesFailWhateverTheirSignature) {
  auto key = crypto::SecretKey::generate();
  struct Case {
    const char* what;
    void (*change)(Release&);
  } cases[] = {
      {"size 0", [](Release& r) { r.size = 0; }},
      {"size over 400 MiB", [](Release& r) { r.size = 419'430'401; }},
      {"build 0", [](Release& r) { r.build = 0; }},
      {"upper-case target", [](Release& r) { r.target = "Linux-x86_64"; }},
      {"33-character target", [](Release& r) { r.target = std::string(33, 'a'); }},
      {"empty version", [](Release& r) { r.version.clear(); }},
      {"33-character version", [](Release& r) { r.version = std::string(33, '1'); }},
      {"version with a blank", [](Release& r) { r.version = "1 2"; }},
  };
  for (const auto& c : cases) {
    Release r = good_release();
    c.change(r);
    // The signature is made after the change and so fits the malformed release exactly; only the
    // check of the fields can turn it down.
    SignedRelease plain = sign_release(key, r);
    auto stable = sign_channel_release(key, r, UpdateChannel::Stable);
    // The channel signature is put into the ordinary `sig` field, where `verify_stable_signature`
    // looks for it.
    SignedRelease for_stable{r, {stable.begin(), stable.end()}};
    EXPECT_FALSE(verify_signed_release(key.public_key(), plain)) << c.what;
    EXPECT_FALSE(verify_stable_signature(key.public_key(), for_stable)) << c.what;
  }
  // The other side of the limits above: 400 * 1024 * 1024 = 419,430,400 bytes still pass and one
  // more fails, 32 characters pass and 33 fail. A capital is allowed in the version though not in
  // the target.
  Release edge = good_release();
  edge.size = 419'430'400;
  edge.target = std::string(32, 'z');
  edge.version = std::string(32, 'V');
  EXPECT_TRUE(verify_signed_release(key.public_key(), sign_release(key, edge)));
}

TEST(ReleaseSignatures, EachSignatureFitsItsOwnMessageOnly) {
  auto key = crypto::SecretKey::generate();
  Release r = good_release();
  SignedRelease plain = sign_release(key, r);
  auto stable = sign_channel_release(key, r, UpdateChannel::Stable);
  SignedRelease for_stable{r, {stable.begin(), stable.end()}};

  EXPECT_TRUE(verify_signed_release(key.public_key(), plain));
  EXPECT_TRUE(verify_stable_signature(key.public_key(), for_stable));
  // The channel's message wraps the plain one, so the two differ in their bytes and neither
  // signature can stand in for the other.
  EXPECT_FALSE(verify_stable_signature(key.public_key(), plain));
  EXPECT_FALSE(verify_signed_release(key.public_key(), for_stable));
  EXPECT_FALSE(verify_signed_release(crypto::SecretKey::generate().public_key(), plain));
  EXPECT_EQ(sign_release(key, r).sig, plain.sig);  // deterministic

  // One byte to either side of the 64 of a real signature. Growing to 65 keeps the valid 64 bytes
  // in front, so the length itself has to be refused.
  for (std::size_t len : {63u, 65u}) {
    SignedRelease cut = plain;
    cut.sig.resize(len);
    EXPECT_FALSE(check_release_signature(key.public_key(), cut)) << len;
  }
  Release other = r;
  // A single bit in the last byte of the hash, the very end of the message, must be enough to
  // break the signature.
  other.sha256[31] ^= 1;
  EXPECT_FALSE(verify_signed_release(key.public_key(), SignedRelease{other, plain.sig}));
}

TEST(ReleaseSignatures, ChannelRecords) {
  auto key = crypto::SecretKey::generate();
  Release r = good_release();
  SignedRelease plain = sign_release(key, r);
  auto sig_of = [&](UpdateChannel ch) {
    auto s = sign_channel_release(key, r, ch);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // The table's rule: Dev may come without a channel signature, Stable may not. One that is
  // present must be made for the record's own channel, so a wrong one fails on Dev too, where
  // leaving it out would pass.
  struct Case {
    UpdateChannel channel;
    std::vector<std::uint8_t> channel_sig;
    bool valid;
  } cases[] = {
      {UpdateChannel::Dev, {}, true},
      {UpdateChannel::Stable, {}, false},
      {UpdateChannel::Stable, sig_of(UpdateChannel::Stable), true},
      {UpdateChannel::Dev, sig_of(UpdateChannel::Dev), true},
      {UpdateChannel::Dev, sig_of(UpdateChannel::Stable), false},
      {UpdateChannel::Stable, sig_of(UpdateChannel::Dev), false},
      {UpdateChannel::Dev, std::vector<std::uint8_t>(63, 1), false},
  };
  for (const auto& c : cases) {
    proto::ChannelRelease record{c.channel, plain, c.channel_sig};
    EXPECT_EQ(check_channel_signature(key.public_key(), record), c.valid)
        << channel_name(c.channel) << " " << c.channel_sig.size();
  }
  // An empty channel signature is accepted for Dev, as the first case above shows, so this refusal
  // has to come from the release's own signature, which has the right length but was not made by
  // the key.
  proto::ChannelRelease forged{UpdateChannel::Dev, SignedRelease{r, std::vector<std::uint8_t>(64, 0)}, {}};
  EXPECT_FALSE(channel_release_valid(key.public_key(), forged));
}

}  // namespace
}  // namespace quorvel::mesh
