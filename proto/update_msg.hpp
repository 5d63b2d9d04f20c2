#pragma once
// quorvel/update/1: the update service. One request per stream; answers are
// read with a limit of 4,096 bytes.
//
//   UpdateRequest  0 NewestForTarget(target) | 1 Download { target sha256(32) }
//                  | 2 Publish(SignedRelease) | 3 NewestInChannel(target)
//                  | 4 Stored(build) | 5 Promote(SignedRelease[])
//   UpdateAnswer   0 Latest(SignedRelease?) | 1 Sending | 2 Ready | 3 Published
//                  | 4 Refused(text) | 5 Offer(ChannelRelease?) | 6 Stored(SignedRelease[])
//
// The desktop sends only NewestForTarget and NewestInChannel; the other
// requests belong to the update commands and share this encoder.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/record.hpp"
#include "proto/release.hpp"

namespace quorvel::proto {

namespace update_request {
// The newest release for the target (answer Latest).
struct NewestForTarget {
  std::string target;
  QV_TUPLE(NewestForTarget, target)
};
// The release file whose hash is `sha256`.
struct Download {
  std::string target;
  std::array<std::uint8_t, 32> sha256{};
  QV_RECORD(Download, target, sha256)
};
// The file follows the frames once the service answers Ready.
struct Publish {
  SignedRelease release;
  QV_TUPLE(Publish, release)
};
// The newest release of the network's channel for the target (answer Offer).
struct NewestInChannel {
  std::string target;
  QV_TUPLE(NewestInChannel, target)
};
// The stored release of this build for each target.
struct Stored {
  std::uint64_t build = 0;
  QV_TUPLE(Stored, build)
};
// One build onto the stable channel for every target at once.
struct Promote {
  std::vector<SignedRelease> releases;
  QV_TUPLE(Promote, releases)
};
}  // namespace update_request
using UpdateRequest =
    std::variant<update_request::NewestForTarget, update_request::Download, update_request::Publish,
                 update_request::NewestInChannel, update_request::Stored, update_request::Promote>;

namespace update_answer {
struct Latest {
  std::optional<SignedRelease> release;
  QV_TUPLE(Latest, release)
};
struct Sending {
  QV_RECORD(Sending)
};
struct Ready {
  QV_RECORD(Ready)
};
struct Published {
  QV_RECORD(Published)
};
// The refusal in words for people.
struct Refused {
  std::string text;
  QV_TUPLE(Refused, text)
};
struct Offer {
  std::optional<ChannelRelease> release;
  QV_TUPLE(Offer, release)
};
struct Stored {
  std::vector<SignedRelease> releases;
  QV_TUPLE(Stored, releases)
};
}  // namespace update_answer
using UpdateAnswer = std::variant<update_answer::Latest, update_answer::Sending, update_answer::Ready,
                                  update_answer::Published, update_answer::Refused, update_answer::Offer,
                                  update_answer::Stored>;

}  // namespace quorvel::proto
