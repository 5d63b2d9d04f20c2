#pragma once
// Installing a downloaded and checked release through the privileged
// helper, for any program of this computer that installs one (the daemon,
// the app):
//
//   the helper    quorvel-net's helper service on /run/quorvel-helper/pipe,
//                 one attempt a connection: InstallUpdate(signed release);
//                 SendFile -> the package's bytes, unframed; InstallerStarted;
//                 Done. "another update is being installed" is waited out
//                 (every 3 s, at most 900 s from the start); "this computer
//                 already has this version or a newer one" counts as installed
//                 after such a wait, or when the watched program's file was
//                 replaced.
//   its refusal   any other refusal before the installer started, and "already
//                 newer" without a wait or a replaced file, leave the install
//                 to the caller's road without the helper.
// When the helper's connection breaks after the installer started, the
// install counts as done if the watched file was replaced meanwhile.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/file_snapshot.hpp"
#include "base/stream.hpp"
#include "proto/release.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view helper_busy_text = "another update is being installed";
inline constexpr std::string_view helper_newer_text = "this computer already has this version or a newer one";

// Where the helper is, and how long the install waits for what.
struct HelperInstallPlaces {
  std::string helper_pipe;
  Duration pause = std::chrono::seconds(3);
  Duration busy_limit = std::chrono::seconds(900);
  Duration gone_limit = std::chrono::seconds(60);  // a helper that went away after a busy answer
  Duration answer_limit = std::chrono::seconds(60);
  Duration installer_limit = std::chrono::seconds(900);
  Duration piece_limit = std::chrono::seconds(60);
};

// The release, its downloaded file and the watched program's file at start;
// `without_helper` installs it where the helper does not.
Task<Result<void>> install_through_helper(const proto::SignedRelease& release, const std::filesystem::path& file,
                                          const std::optional<ProgramFile>& program, const HelperInstallPlaces& places,
                                          std::function<Task<Result<void>>()> without_helper);

}  // namespace quorvel::mesh
