#pragma once
// The updates folder: every published build as plain files, read back with
// every check each time, so that a damaged or tampered folder reads as a
// folder without that release.
//
//   <target>.release            current dev release         SignedRelease
//   <target>.b<build>.release   archived record of a build  SignedRelease
//   <target>.stable             current stable release      ChannelRelease (Stable)
//   <target>.<sha256 hex>       the payload
//   incoming                    a payload being received    (during a publish)
//   incoming.release            a record being written      (during every record write)
//
// A record file holds the record's body encoding and nothing else. Only one
// writer works at a time (the update service's publishing place); readers
// run beside it and see each record switch whole through a rename.
//
// Every operation is synchronous file work: the service runs it on the
// blocking pool.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "proto/release.hpp"

namespace quorvel::updates {

// The platforms, always handled in this order.
inline constexpr std::array<std::string_view, 3> platform_targets{"windows-x86_64", "macos", "linux-x86_64"};
// Release notes: published like a platform, never promoted.
inline constexpr std::string_view notes_target = "notes";
inline constexpr std::string_view incoming_name = "incoming";
inline constexpr std::string_view incoming_record_name = "incoming.release";
// How many archived builds a pruning looks at, newest first.
inline constexpr std::size_t kept_archived_builds = 10;

bool is_platform_target(std::string_view target);
// Whether a release of this target would write over the folder's own
// temporary files ("incoming.release" is also the current record of a
// target called "incoming").
bool is_reserved_target(std::string_view target);

// Equal text, or equal component by component (so "a//b/" equals "a/b",
// while "/a" differs from "a").
bool path_in_list(const std::filesystem::path& path, std::span<const std::filesystem::path> list);

class ReleaseStore {
 public:
  ReleaseStore(std::filesystem::path dir, crypto::EndpointId key) : dir_(std::move(dir)), key_(key) {}

  const std::filesystem::path& dir() const { return dir_; }
  const crypto::EndpointId& key() const { return key_; }

  static std::string payload_name(const proto::Release& release);
  std::filesystem::path payload_path(const proto::Release& release) const { return dir_ / payload_name(release); }
  static std::string archive_name(std::string_view target, std::uint64_t build);

  // The record at `path` when it decodes, names `target`, verifies with the
  // key and its payload is a regular file; otherwise none. Never fails.
  std::optional<proto::SignedRelease> read_release_file(const std::filesystem::path& path,
                                                        std::string_view target) const;
  std::optional<proto::SignedRelease> current_release(std::string_view target) const;
  // The stable record when its channel is Stable, it names `target`, both
  // signatures verify and its payload is a regular file.
  std::optional<proto::ChannelRelease> stable_release(std::string_view target) const;
  // The current record when it has that build, else the archived one.
  std::optional<proto::SignedRelease> release_of_build(std::string_view target, std::uint64_t build) const;
  // What a device of the channel is offered: on stable the stable record (or,
  // for the notes only, the current notes as a Dev record); on dev the
  // current record as a Dev record with an empty channel signature.
  std::optional<proto::ChannelRelease> release_for_channel(std::string_view target, bool stable) const;

  // Replaces `name` in the folder with exactly `bytes`, through
  // "incoming.release", fsync and rename.
  Result<void> write_release_file(std::string_view name, std::span<const std::uint8_t> bytes) const;
  // Removes the target's files that no kept release needs; never fails.
  void prune_target_files(std::string_view target) const;

 private:
  bool payload_present(const proto::Release& release) const;

  std::filesystem::path dir_;
  crypto::EndpointId key_;
};

}  // namespace quorvel::updates
