#pragma once
// The device key: the 32 raw secret bytes of an ed25519 key in `device.key`
// of a program's state folder (mode 0600, the folder 0700), made once when
// missing. Creation writes a uniquely named temporary file exclusively and
// hard-links it to `device.key`, so that of two processes starting together on
// an empty folder exactly one key wins and the other process reads it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"

namespace quorvel::crypto {

inline constexpr std::string_view device_key_file_name = "device.key";

// "<path> must contain exactly 32 bytes", the path shown as text (bytes that
// are not UTF-8 as replacement characters): an existing key file of another
// length, which is never replaced.
Error device_key_length_error(const std::filesystem::path& path);

// The key of the folder, creating the folder and the key when they are missing.
// An existing key file that is a link, belongs to another user or that others
// may write to is refused ("{path} is not safe to use: ..."); one that others
// may read is narrowed to 0600.
Result<SecretKey> load_device_key(const std::filesystem::path& dir);

// The folder's key when `device.key` is there (checked as load_device_key
// checks it), none when it is missing; never creates anything.
Result<std::optional<SecretKey>> own_device_key(const std::filesystem::path& dir);

// Makes `key` the folder's key when the folder has none yet (the folder is
// made when missing), as load_device_key makes a new one; gives the key the
// folder holds afterwards: `key`, or the one another process made first.
Result<SecretKey> keep_device_key(const std::filesystem::path& dir, const SecretKey& key);

// The key of another program's folder: nothing when `device.key` is not a
// regular file there; never creates or changes anything.
Result<std::optional<SecretKey>> find_device_key(const std::filesystem::path& dir);

// Creates a new file (it must not exist) with mode 0600, writes all bytes and
// flushes them to disk.
Result<void> write_new_file(const std::filesystem::path& path, ByteSpan bytes);

}  // namespace quorvel::crypto
