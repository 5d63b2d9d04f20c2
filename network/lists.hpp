#pragma once
// Block lists of the private network's name server: text files on web
// servers that name what the name server must not resolve. Each list is
// kept as two sorted sequences of keyed 64-bit name hashes (no names), and
// its downloaded text in the state folder:
//
//   <state>/block-lists/<first 32 hex digits of BLAKE3(address)>.txt
//
// so that a restart needs no network; a file younger than a day spares the
// download. Lists are fetched over HTTPS once an hour, ten minutes after a
// failure; a list that fails keeps the names it had and records why.
//
// Lines of a list, each trimmed, at most 500000 names a list:
//   0.0.0.0 a.example b.example   a hosts line: those names exactly
//   example.com, *.example.com    the name and every name below it
//   ||example.com^                the same, as a rule
//   # ...                         a comment
// Names without a dot and names under .quorvel are never blocked.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.hpp"
#include "base/watch.hpp"

namespace quorvel::network {

struct NameServerState;

inline constexpr std::size_t most_block_list_names = 500000;
inline constexpr std::size_t most_block_list_bytes = 16777216;
inline constexpr auto block_list_fresh_time = std::chrono::seconds(86400);
inline constexpr auto block_list_refresh = std::chrono::seconds(3600);
inline constexpr auto block_list_retry = std::chrono::seconds(600);
inline constexpr auto block_list_fetch_limit = std::chrono::seconds(120);
inline constexpr std::string_view block_lists_folder = "block-lists";

struct BlockListEntry {
  std::string url;
  std::vector<std::uint64_t> exact;
  std::vector<std::uint64_t> under;
  std::optional<std::string> problem;
};

struct BlockLists {
  BlockLists();
  std::array<std::uint8_t, 16> key{};
  mutable std::shared_mutex mutex;
  std::vector<BlockListEntry> entries;
};

struct BlockListSettings {
  std::vector<std::string> lists;
  bool servers_answer = false;
  bool operator==(const BlockListSettings&) const = default;
};

struct ParsedBlockList {
  std::vector<std::uint64_t> exact;
  std::vector<std::uint64_t> under;
};

std::uint64_t block_name_hash(const BlockLists& lists, std::string_view name);
ParsedBlockList parse_block_list(const BlockLists& lists, std::string_view text);
// `name` in the form normalize_dns_name gives.
bool is_blocked(const BlockLists& lists, std::string_view name);

std::filesystem::path block_list_file(const std::filesystem::path& folder, std::string_view url);

// The task that keeps the lists; it ends when the settings' writer is gone.
Task<void> keep_block_lists(std::optional<std::filesystem::path> state_dir, Watch<BlockListSettings>::Reader settings,
                            std::shared_ptr<NameServerState> names);

}  // namespace quorvel::network
