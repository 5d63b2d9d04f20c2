#include "mesh/network_map_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/private_file.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh {

namespace fs = std::filesystem;

std::optional<proto::Map> read_network_map(const fs::path& state_dir, const proto::EndpointId& control) {
  auto bytes = read_file(state_dir / network_map_file);
  if (!bytes || bytes->size() < control.size() || !std::equal(control.begin(), control.end(), bytes->begin()))
    return std::nullopt;
  auto map = proto::decode_body<proto::Map>(std::span(*bytes).subspan(control.size()));
  if (!map) return std::nullopt;
  return std::move(*map);
}

Result<void> save_network_map(const fs::path& state_dir, const proto::EndpointId& control, const proto::Map& map) {
  std::vector<std::uint8_t> bytes(control.begin(), control.end());
  const auto body = proto::encode_body(map);
  bytes.insert(bytes.end(), body.begin(), body.end());
  const fs::path path = state_dir / network_map_file;
  const fs::path temporary = fs::path(path.string() + ".new");
  std::error_code ec;
  fs::remove(temporary, ec);
  QV_TRY(write_private_file(temporary, bytes));
  fs::rename(temporary, path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("writing {}", path.string())));
  return {};
}

void forget_network_map(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / network_map_file, ec);
}

}  // namespace quorvel::mesh
