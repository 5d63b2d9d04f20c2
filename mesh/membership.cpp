/*
 * Keeps a device's network membership as a TOML file in the state directory. Changes to a stored
 * membership are read-modify-write: store_own_routes and save_membership_relays load the file,
 * compare, and rewrite it whole through save_membership when a value differs. A missing file loads
 * as an empty optional, not as an error, and these two then write nothing. As membership_toml
 * writes just the fields it knows, keys that load_membership skipped are gone after the next save.
 */
#include "mesh/membership.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "crypto/encoding.hpp"
#include "p2p/node.hpp"
#include "proto/toml_read.hpp"

namespace quorvel::mesh {

namespace fs = std::filesystem;

namespace {

// A TOML basic string.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\u{:04X}", u);
        else
          out += c;
    }
  }
  return out + "\"";
}

std::string toml_strings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_string(texts[i]);
  }
  return out + "]";
}

Result<void> remove_if_there(const fs::path& path) {
  if (::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(Error::from_errno(errno, fmt::format("removing {}", path.string())));
}

}  // namespace

fs::path membership_path(const fs::path& state_dir) { return state_dir / membership_file_name; }

proto::EndpointId rules_network_id(std::string_view network, const proto::EndpointId& otherwise) {
  proto::EndpointId id{};
  // 64 hex digits make the 32 bytes of an id. A text of another length or with another character
  // gives `otherwise`, never a half-filled id.
  if (network.size() == 64 && crypto::from_hex_into(network, id)) return id;
  return otherwise;
}

Result<std::optional<Membership>> load_membership(const fs::path& state_dir) {
  const fs::path path = membership_path(state_dir);
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<Membership>{};
  auto text = read_state_text(path);
  if (!text) return fail(std::move(text).error());
  auto document = proto::parse_toml_document(*text);
  if (!document) return fail(std::move(document).error().context(fmt::format("parsing {}", path.string())));
  // A misspelt key is named, also where it makes a field missing.
  std::string skipped;
  for (const auto& key : proto::toml_read::skipped_keys<Membership>(*document))
    skipped += (skipped.empty() ? "" : ", ") + proto::toml_read::skipped_key_text(key);
  auto membership = proto::membership_from_toml(*document);
  if (!membership) {
    Error error = std::move(membership).error();
    // The skipped keys join the inner text before the path is added as context; the kind is handed
    // on so that rebuilding the error does not lose it.
    if (!skipped.empty()) error = Error(fmt::format("{} ({})", error.text(), skipped), error.kind());
    return fail(std::move(error).context(fmt::format("parsing {}", path.string())));
  }
  // The file is read again on every change of the network: each key is told
  // once a process.
  if (!skipped.empty()) {
    static const Logger log = log_for("quorvel_mesh::membership");
    static std::mutex told_mutex;
    static std::set<std::string> told;
    const std::string line = fmt::format("{}: {}, which is left out", path.string(), skipped);
    std::lock_guard lock(told_mutex);
    // The whole line is remembered, so another path or another set of skipped keys is told anew.
    if (told.insert(line).second) log.warn("{}", line);
  }
  return std::optional<Membership>(std::move(*membership));
}

std::string membership_toml(const Membership& m) {
  std::string out;
  out += "control = " + toml_string(m.control) + "\n";
  out += "network = " + toml_string(m.network) + "\n";
  out += "name = " + toml_string(m.name) + "\n";
  out += "relays = " + toml_strings(m.relays) + "\n";
  if (!m.fallback.empty()) out += "fallback = " + toml_strings(m.fallback) + "\n";
  if (m.own_routes) out += "own_routes = true\n";
  // A table header takes in the keys below it, so top-level keys must be written above this line:
  // own_routes after it would be read as control_addrs.own_routes.
  out += "\n[control_addrs]\n";
  out += "relays = " + toml_strings(m.control_addrs.relays) + "\n";
  out += "direct = " + toml_strings(m.control_addrs.direct) + "\n";
  return out;
}

Result<void> save_membership(const Membership& membership, const fs::path& state_dir) {
  const fs::path path = membership_path(state_dir);
  // On a first save the directory may not exist yet; that gives ENOENT too, which counts as
  // removed, so this step can come before make_private_dir.
  QV_TRY(remove_if_there(path.string() + ".tmp"));
  if (auto made = make_private_dir(state_dir); !made) {
    return fail(Error(made.error().chain().back()).context(fmt::format("creating {}", state_dir.string())));
  }
  return write_private_file(path, membership_toml(membership));
}

Result<void> remove_membership(const fs::path& state_dir) {
  QV_TRY(remove_if_there(membership_path(state_dir)));
  // Reached once the file is gone or was never there; when removing it fails, the flag stays as it
  // is.
  p2p::forget_pq_only();
  return {};
}

Result<void> store_own_routes(const fs::path& state_dir, bool own_routes) {
  auto loaded = load_membership(state_dir);
  if (!loaded) return fail(std::move(loaded).error());
  if (!*loaded || (*loaded)->own_routes == own_routes) return {};
  Membership changed = std::move(**loaded);
  changed.own_routes = own_routes;
  return save_membership(changed, state_dir);
}

Result<bool> save_membership_relays(const fs::path& state_dir, const std::vector<std::string>& relays,
                                    const std::vector<std::string>& fallback) {
  auto loaded = load_membership(state_dir);
  if (!loaded) return fail(std::move(loaded).error());
  // False covers both no membership and equal lists. Order counts: a, b against b, a is a change
  // and rewrites the file.
  if (!*loaded || ((*loaded)->relays == relays && (*loaded)->fallback == fallback)) return false;
  Membership changed = std::move(**loaded);
  changed.relays = relays;
  changed.fallback = fallback;
  if (auto saved = save_membership(changed, state_dir); !saved) return fail(std::move(saved).error());
  return true;
}

void save_pq_only_flag(bool on, const std::optional<fs::path>& state_dir) {
  // Set in the process first, so the choice holds there even when the file cannot be written; that
  // failure is logged and not returned.
  p2p::set_pq_only(on);
  if (!state_dir) return;
  if (auto stored = store_own_routes(*state_dir, on); !stored) {
    static const Logger log = log_for(p2p::net_log_target);
    log.warn("{}{}", own_routes_not_saved, stored.error().text());
  }
}

}  // namespace quorvel::mesh
