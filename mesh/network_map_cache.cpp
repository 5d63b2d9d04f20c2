/*
 * Keeps state on disk behind the id of the control plane it came from, so that a load under
 * another id finds nothing. The map functions add only the body encoding to the keyed pair. A load
 * that fails for whatever reason gives none, while a save reports its failure and leaves the
 * previous file in place.
 */
#include "mesh/network_map_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/private_file.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh {

namespace fs = std::filesystem;

std::optional<std::vector<std::uint8_t>> load_keyed_state(const fs::path& state_dir, std::string_view file,
                                                          const proto::EndpointId& control) {
  // A map of thousands of devices is some megabytes; nothing sane is more.
  constexpr std::size_t keyed_state_limit = 64 * 1024 * 1024;
  auto bytes = read_state_file(state_dir / file, keyed_state_limit);
  // The size is tested first because std::equal reads a whole id from the file's bytes. With a
  // 32-byte id, a file of 31 bytes gives none and one of exactly 32 gives an empty body.
  if (!bytes || bytes->size() < control.size() || !std::equal(control.begin(), control.end(), bytes->begin()))
    return std::nullopt;
  bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(control.size()));
  return std::move(*bytes);
}

Result<void> save_keyed_state(const fs::path& state_dir, std::string_view file, const proto::EndpointId& control,
                              std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> bytes(control.begin(), control.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  const fs::path path = state_dir / file;
  const fs::path temporary = fs::path(path.string() + ".new");
  std::error_code ec;
  fs::remove(temporary, ec);
  QV_TRY(write_private_file(temporary, bytes));
  // The rename sets ec anew and clears it on success, so an error left by the remove above does
  // not count. After a failed rename the temporary file stays until the next save removes it.
  fs::rename(temporary, path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("writing {}", path.string())));
  return {};
}

std::optional<proto::Map> read_network_map(const fs::path& state_dir, const proto::EndpointId& control) {
  auto body = load_keyed_state(state_dir, network_map_file, control);
  if (!body) return std::nullopt;
  auto map = proto::decode_body<proto::Map>(*body);
  if (!map) return std::nullopt;
  return std::move(*map);
}

Result<void> save_network_map(const fs::path& state_dir, const proto::EndpointId& control, const proto::Map& map) {
  return save_keyed_state(state_dir, network_map_file, control, proto::encode_body(map));
}

void forget_network_map(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / network_map_file, ec);
}

}  // namespace quorvel::mesh
