#pragma once
// The relay's access keys: the text file `access-keys` in its state folder,
// one key a line (blank lines and lines starting with "#" are comments). The
// relay makes the first key itself when the file is missing. A device gets
// in when the token it presents equals one of the keys; keys are compared by
// their BLAKE3 hashes, all of them every time, so that neither the time a
// check takes nor its result tells which key matched or where.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "p2p/relay/server.hpp"

namespace quorvel::relay {

inline constexpr std::string_view access_keys_file = "access-keys";
inline constexpr std::string_view refused_reason = "this relay needs its network's access key";

// 52 characters: the upper-case unpadded base32 of 32 random bytes.
Result<std::string> new_access_key();

// The keys in file order. The file is read as a state file of the relay's
// own (base/private_file.hpp): a link, a file of another user, one others
// may write to or one over 1 MiB is refused. Errors: "reading <path>:
// <cause>", "<path> is not safe to use: <why>", "<path> holds
// no access key; delete the file to get a new one", "access keys in <path>
// must be at least 20 letters and digits", or the error of writing the
// first key.
Result<std::vector<std::string>> load_access_keys(const std::filesystem::path& state_dir);

p2p::relay::AccessDecision check_access_key(const std::vector<std::string>& keys,
                                            const std::optional<std::string_view>& token);

class KeyAccess final : public p2p::relay::AccessPolicy {
 public:
  explicit KeyAccess(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  p2p::relay::AccessDecision check(const std::optional<std::string_view>& token) const override {
    return check_access_key(keys_, token);
  }
  // "KeyAccess(<n> keys)": never the keys.
  std::string debug_text() const;

 private:
  std::vector<std::string> keys_;
};

}  // namespace quorvel::relay
