#pragma once
// An update, as the helper service takes it: the release record must be
// signed by the release key (proto/release_signatures.hpp), be for this kind
// of system and newer than this program, before a byte of the package is
// taken; the package must then be exactly the file the record describes
// before the package manager sees it.
//
//   verify_update        "the update is not signed by Quorvel"
//                        "the update is for another system"
//                        "this computer already has this version or a newer one"
//   receive_update_file  streamed through one 64 KiB buffer into the file and
//                        SHA-256: "the file ended early",
//                        "the file is not the one that was signed"
//   run_update_installer apt-get with its output in log.txt beside the package:
//                        "the installer failed (exit status: 100): <its last line>"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "proto/release.hpp"

namespace quorvel::net {

inline constexpr std::string_view this_target = "linux-x86_64";

// The built-in release key, or "not a release key".
Result<crypto::EndpointId> parse_release_key(std::string_view hex);

Result<void> verify_update(const proto::SignedRelease& signed_release, const crypto::EndpointId& key,
                           std::uint64_t build);

Task<Result<void>> receive_update_file(RecvStream& connection, const std::filesystem::path& package,
                                       const proto::Release& release);

// The installer, running in `folder` with its output in log.txt there.
struct StartedInstaller {
  std::uint32_t pid = 0;
  std::filesystem::path log;
  std::uint64_t build = 0;
};
Result<StartedInstaller> start_update_installer(const std::filesystem::path& folder,
                                                const std::filesystem::path& package, std::uint64_t build,
                                                const std::function<Command(const std::filesystem::path&)>& installer);
// Waits, without a time limit, for its end.
Task<Result<void>> finish_update_installer(const StartedInstaller& installer);

}  // namespace quorvel::net
