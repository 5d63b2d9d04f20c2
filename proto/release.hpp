#pragma once
// Published builds as the update service, the helper and the console carry them.
//
//   Release         target version build(u64) size(u64) sha256(32)
//   SignedRelease   release sig
//   ChannelRelease  channel signed channel_sig

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "proto/body.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

struct Release {
  // A platform name: "windows-x86_64", "macos", "linux-x86_64".
  std::string target;
  std::string version;
  std::uint64_t build = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
  QV_RECORD(Release, target, version, build, size, sha256)
};

struct SignedRelease {
  Release release;
  std::vector<std::uint8_t> sig;
  QV_RECORD(SignedRelease, release, sig)
};

struct ChannelRelease {
  UpdateChannel channel = UpdateChannel::Stable;
  SignedRelease signed_;  // "signed" in texts; the word is taken in C++
  // Signed for `channel` by the update service's channel key.
  std::vector<std::uint8_t> channel_sig;

  // QV_RECORD by hand, to give the second field its name.
  static constexpr std::string_view qv_name = "ChannelRelease";
  static constexpr bool qv_tuple = false;
  static constexpr std::array<std::string_view, 3> qv_field_names{"channel", "signed", "channel_sig"};
  constexpr auto qv_fields() noexcept { return std::tie(channel, signed_, channel_sig); }
  constexpr auto qv_fields() const noexcept { return std::tie(channel, signed_, channel_sig); }
  friend bool operator==(const ChannelRelease& a, const ChannelRelease& b) {
    return deep_equal(a.qv_fields(), b.qv_fields());
  }
};

}  // namespace quorvel::proto
