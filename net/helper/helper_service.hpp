#pragma once
// The helper service, `quorvel-net helper run`, on /run/quorvel-helper/pipe:
// one request a connection, in stream frames (a 4-byte length, then the
// body; the request at most 4096 bytes, within 10 seconds):
//
//   InstallUpdate(SignedRelease)   -> SendFile, then the caller sends the package's
//                                     raw bytes; InstallerStarted(pid); Done
//   SetUpNetwork(user number)      -> ProveIdentity(n): the caller connects within 10 s
//                                     to "<pipe>-<n>", where only that user (or root)
//                                     is admitted; then the set-up runs; Done
//   KeepAwake                      -> Failed("only a Mac needs this")
//   any failure                    -> Failed(the error with its causes)
//
// At most 32 callers at a time; one update or set-up at a time (a second is
// told so at once). Left-over "update-*" folders go at start and before each
// update. The service ends on the stop signal, or when an update replaced its
// program file (systemd then starts the new one) and that update was answered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::net {

struct HelperConfig {
  std::filesystem::path pipe;
  std::filesystem::path state_folder;
  // The package installer's command for a package file.
  std::function<Command(const std::filesystem::path&)> installer;
  // The set-up of the network service for a person (user number as text).
  std::function<Result<void>(const std::string&)> set_up;
  // Releases are taken when this key signed them; programs use the built-in one.
  crypto::EndpointId release_key{};
  std::uint64_t build = 0;
  Watch<bool> stop{false};
  std::chrono::milliseconds request_limit = std::chrono::seconds(10);
  std::chrono::milliseconds identity_limit = std::chrono::seconds(10);
  std::chrono::milliseconds file_limit = std::chrono::seconds(600);
  std::chrono::milliseconds replacement_check = std::chrono::seconds(5);
  // The file whose replacement ends the service: this program's own when empty.
  std::filesystem::path program;
};

Task<Result<void>> run_helper(HelperConfig config);

// Removes every entry of the folder whose name begins with "update-"; a link
// goes itself, never what it points to. Failures pass in silence.
void remove_update_folders(const std::filesystem::path& state_folder);

}  // namespace quorvel::net
