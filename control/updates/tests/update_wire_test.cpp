// The wire forms of the update protocol's requests and answers.

#include <gtest/gtest.h>

#include "proto/body.hpp"
#include "proto/update_msg.hpp"

namespace quorvel::updates {
namespace {

namespace ua = proto::update_answer;
namespace ur = proto::update_request;
using Bytes = std::vector<std::uint8_t>;

// An answer starts with the index of its variant, followed by its fields. An empty option or list
// is a single 0, and an answer without fields is the index alone.
TEST(UpdateWire, AnswerBytes) {
  // Index 4 is the refusal, and 14 is the length of "no such target", whose characters follow.
  Bytes no_such_target{4, 14};
  for (char c : std::string_view("no such target")) no_such_target.push_back(static_cast<std::uint8_t>(c));
  struct Case {
    proto::UpdateAnswer answer;
    Bytes bytes;
  } cases[] = {
      {ua::Latest{}, {0, 0}},
      {ua::Sending{}, {1}},
      {ua::Ready{}, {2}},
      {ua::Published{}, {3}},
      {ua::Refused{"no such target"}, no_such_target},
      {ua::Offer{}, {5, 0}},
      {ua::Stored{}, {6, 0}},
  };
  // Both directions are checked against the fixed bytes; a round trip alone would not notice a
  // change made to encoding and decoding together.
  for (const auto& c : cases) {
    EXPECT_EQ(proto::encode_body(c.answer), c.bytes) << c.answer.index();
    auto back = proto::decode_body<proto::UpdateAnswer>(c.bytes);
    ASSERT_TRUE(back) << c.answer.index();
    EXPECT_EQ(*back, c.answer);
  }
}

TEST(UpdateWire, MalformedBodiesFail) {
  using K = proto::DecodeErrorKind;
  // The flag picks the type to decode as. The refusal cut short promises 3 bytes and has 2; the
  // offer says that a release is present and then names channel 2, which fails before any release
  // is read.
  struct Case {
    const char* what;
    Bytes bytes;
    bool request;
    K kind;
  } cases[] = {
      {"answer with option byte 2", {0, 2}, false, K::BadOption},
      {"answer index 7", {7}, false, K::UnknownVariant},
      {"refusal text cut short", {4, 3, 'a', 'b'}, false, K::EndOfInput},
      {"offer with channel 2", {5, 1, 2}, false, K::UnknownVariant},
      {"request index 6", {6}, true, K::UnknownVariant},
      {"download hash of 31 bytes",
       [] {
         // Index 1, a name of 5 letters, then 31 of the 32 hash bytes.
         Bytes b{1, 5, 'm', 'a', 'c', 'o', 's'};
         b.resize(b.size() + 31, 7);
         return b;
       }(),
       true, K::EndOfInput},
  };
  for (const auto& c : cases) {
    // Both branches give an empty option when decoding succeeds, so a body wrongly accepted
    // differs from every expected kind.
    auto kind = c.request ? [&] {
      auto r = proto::decode_body<proto::UpdateRequest>(c.bytes);
      return r ? std::optional<K>() : std::optional<K>(r.error().kind);
    }()
                          : [&] {
                              auto r = proto::decode_body<proto::UpdateAnswer>(c.bytes);
                              return r ? std::optional<K>() : std::optional<K>(r.error().kind);
                            }();
    EXPECT_EQ(kind, std::optional<K>(c.kind)) << c.what;
  }
}

TEST(UpdateWire, RequestsRoundTrip) {
  // The value 300 does not fit in one byte, and build 1 << 40 below does not fit in 32 bits.
  proto::SignedRelease s{proto::Release{"macos", "1.0", 300, 12, {}}, Bytes(64, 9)};
  s.release.sha256.fill(0xab);
  proto::UpdateRequest requests[] = {
      ur::NewestForTarget{"macos"},
      ur::Download{"macos", s.release.sha256},
      ur::Publish{s},
      ur::NewestInChannel{"notes"},
      ur::Stored{1ull << 40},
      ur::Promote{{s, s}},
  };
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    auto bytes = proto::encode_body(requests[i]);
    // The array is in the order of the request variants, so the position is also the expected
    // first byte. A new request has to be added at its own index.
    EXPECT_EQ(bytes[0], i);
    auto back = proto::decode_body<proto::UpdateRequest>(bytes);
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(*back, requests[i]);
  }
}

}  // namespace
}  // namespace quorvel::updates
