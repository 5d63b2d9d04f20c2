#pragma once
// What every one-shot command starts from: the state directory, the control
// plane's device key (its 32 secret bytes are wiped when the context goes)
// and the database path, and the store each command opens for itself.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "control/store/store.hpp"
#include "crypto/ed25519.hpp"
#include "proto/member.hpp"

namespace quorvel::control {

struct CommandContext {
  std::filesystem::path state_dir;
  crypto::SecretKey key;
  std::filesystem::path db_path;

  proto::EndpointId control_id() const { return key.public_key(); }
};

// Unix milliseconds of the system clock: 0 before 1970.
std::uint64_t command_now_ms();

Result<std::unique_ptr<store::Store>> open_command_store(const CommandContext& ctx);

// The control plane's device key from `device.key` in the state directory,
// made when missing, as every program makes its own (crypto/device_key.hpp);
// but not beside a registry that holds networks or devices: they know the
// control plane by the key it had, so a new one would quietly be another
// control plane. That is refused ("{key} is missing, but the registry {db}
// holds ...: put it back from a backup ...").
Result<crypto::SecretKey> load_control_key(const std::filesystem::path& state_dir);

}  // namespace quorvel::control
