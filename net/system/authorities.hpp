#pragma once
// The network's HTTPS authorities in the computer's trust store. Callers of
// the network server hand over the authorities of their network; each sound
// one (crypto/authority_check.hpp: it can sign nothing but .quorvel names)
// becomes a PEM file "quorvel-<thumbprint>.crt" in the store's anchor folder,
// and the store is rebuilt. What was added is recorded in authorities.json
// before the files are written and kept until they are gone, so that the
// next start, `restore` and uninstall take exactly those out again:
//
//   [
//     {
//       "serial": "0102...",
//       "path": "/usr/local/share/ca-certificates/quorvel-ab12....crt",   or null
//       "thumbprint": "AB12..."                                           or null
//     }
//   ]

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crypto/authority_check.hpp"

namespace quorvel::net {

inline constexpr std::size_t max_caller_authorities = 16;

struct Added {
  std::string serial;
  std::optional<std::string> path;
  std::optional<std::string> thumbprint;
  bool operator==(const Added&) const = default;
};

struct NetworkAuthority {
  std::string serial;
  std::vector<std::uint8_t> der;
  // Upper-case hex, as the record keeps it.
  std::string thumbprint;
};

struct Authorities {
  std::filesystem::path state_folder;
  // Where the store is looked for, first match wins (the system's table).
  std::vector<crypto::AnchorStore> stores = crypto::system_anchor_stores();
  std::mutex lock;
  std::vector<Added> added;
  std::map<std::uint64_t, std::vector<NetworkAuthority>> networks;
};

Result<std::vector<Added>> read_authorities_file(const std::filesystem::path& state_folder);
Result<void> write_authorities_file(const std::filesystem::path& state_folder, const std::vector<Added>& list);

// A record read from authorities.json (an unreadable one logged and empty).
std::unique_ptr<Authorities> load_authorities_record(const std::filesystem::path& state_folder,
                                                     std::vector<crypto::AnchorStore> stores =
                                                         crypto::system_anchor_stores());

// A caller's authorities (at most 16, each checked); an empty list drops
// its entry. Blocking: the server runs it on the blocking pool.
Result<void> set_network_authorities(Authorities& authorities, std::uint64_t caller,
                                     const std::vector<std::vector<std::uint8_t>>& certificates);
// The caller is gone; a failure is only logged.
void forget_network_authorities(Authorities& authorities, std::uint64_t caller);

// Takes out every recorded file and every file with the helper's mark.
Result<void> remove_added_authorities(const std::filesystem::path& state_folder,
                                      const std::vector<crypto::AnchorStore>& stores = crypto::system_anchor_stores());

}  // namespace quorvel::net
