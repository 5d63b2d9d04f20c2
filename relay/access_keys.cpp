#include "relay/access_keys.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "crypto/random.hpp"

namespace quorvel::relay {
namespace {

constexpr std::size_t min_key_chars = 20;

bool key_rule(std::string_view key) {
  return key.size() >= min_key_chars && std::all_of(key.begin(), key.end(), [](unsigned char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

Result<std::string> new_access_key() {
  auto text = crypto::to_base32(QV_TRY(crypto::random_array<32>()));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

Result<std::vector<std::string>> load_access_keys(const std::filesystem::path& state_dir) {
  const auto path = state_dir / access_keys_file;
  std::string text;
  // Read as the relay's own state: a link, a file of another user or one
  // anybody may write to could hand the relay keys that are not its own.
  auto read = read_state_text(path);
  if (read) {
    text = std::move(*read);
  } else if (read.error().kind() == ErrorKind::not_found) {
    text = QV_TRY(new_access_key()) + "\n";
    auto written = write_private_file(path, text);
    if (!written) return fail(std::move(written).error());
  } else {
    // Its words name the path already ("reading {path}: ...", "{path} is
    // not safe to use: ...").
    return fail(std::move(read).error());
  }
  if (!is_utf8(text)) return fail(Error("the file is not UTF-8 text").context("reading " + path.string()));
  std::vector<std::string> keys;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  if (keys.empty()) return fail(path.string() + " holds no access key; delete the file to get a new one");
  if (!std::all_of(keys.begin(), keys.end(), [](const auto& k) { return key_rule(k); }))
    return fail("access keys in " + path.string() + " must be at least 20 letters and digits");
  return keys;
}

p2p::relay::AccessDecision check_access_key(const std::vector<std::string>& keys,
                                            const std::optional<std::string_view>& token) {
  if (!token) return {false, std::string(refused_reason)};
  const auto presented = crypto::blake3(crypto::as_bytes(*token));
  bool match = false;
  for (const auto& key : keys) {
    // Every key is hashed and compared, whether or not one matched already.
    const auto h = crypto::blake3(crypto::as_bytes(key));
    match |= crypto::equal_constant_time(h, presented);
  }
  if (match) return {true, {}};
  return {false, std::string(refused_reason)};
}

std::string KeyAccess::debug_text() const { return fmt::format("KeyAccess({} keys)", keys_.size()); }

}  // namespace quorvel::relay
