/*
 * Keeps the trusted list as one encoded file in the state folder. Reading folds every failure into
 * an empty list, so a caller cannot tell a damaged file from none; only writing reports an error.
 * Leaving clears the list first, then checks that it went.
 */
#include "mesh/https/trusted.hpp"

#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/https_client.hpp"
#include "proto/body.hpp"

namespace quorvel::mesh::https {

namespace fs = std::filesystem;

TrustedList read_https_trusted(const fs::path& state_dir) {
  auto bytes = read_state_file(state_dir / https_trusted_file);
  if (!bytes) return {};
  auto list = proto::decode_body<TrustedList>(*bytes);
  if (!list) return {};
  return std::move(*list);
}

Result<void> write_https_trusted(const fs::path& state_dir, const TrustedList& list) {
  const fs::path path = state_dir / https_trusted_file;
  if (list.empty()) {
    clear_https_trusted(state_dir);
    return {};
  }
  // Its errors read "writing {path}: " and the cause.
  return write_private_file(path, proto::encode_body(list));
}

void clear_https_trusted(const fs::path& state_dir) {
  std::error_code ignored;
  fs::remove(state_dir / https_trusted_file, ignored);
}

void forget_https_state(const fs::path& state_dir) {
  clear_https_trusted(state_dir);
  std::error_code ec;
  // The removal hides its error, so the path is looked at again. symlink_status does not follow
  // links: a dangling one still counts as left behind. A status that fails logs nothing.
  if (fs::symlink_status(state_dir / https_trusted_file, ec).type() != fs::file_type::not_found && !ec) {
    log_for(https_log_target)
        .warn("the network's authorities are still trusted on this computer: {} could not be removed",
              (state_dir / https_trusted_file).string());
  }
  std::error_code ignored;
  fs::remove(state_dir / authority_key_file, ignored);
  fs::remove_all(state_dir / https_folder, ignored);
}

}  // namespace quorvel::mesh::https
