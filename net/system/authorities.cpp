#include "net/system/authorities.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/journal.hpp"
#include "net/system_file.hpp"
#include "net/system_command.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const Logger log = log_for("quorvel_net::system::authorities");

constexpr std::string_view record_name = "authorities.json";
constexpr std::size_t pem_line_chars = 64;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::optional<crypto::AnchorStore> store_of(const std::vector<crypto::AnchorStore>& stores) {
  for (const auto& store : stores) {
    std::error_code ec;
    if (fs::is_directory(store.folder, ec)) return store;
  }
  return std::nullopt;
}

std::optional<std::string> authority_file_path(const std::vector<crypto::AnchorStore>& stores,
                                               const std::string& thumbprint) {
  auto store = store_of(stores);
  if (!store) return std::nullopt;
  return (store->folder / ("quorvel-" + lower(thumbprint) + ".crt")).string();
}

std::string pem_of(const std::vector<std::uint8_t>& der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(std::max(n, 0)));
  std::string out = "-----BEGIN CERTIFICATE-----\r\n";
  for (std::size_t at = 0; at < base64.size(); at += pem_line_chars) {
    out += base64.substr(at, pem_line_chars) + "\r\n";
  }
  out += "-----END CERTIFICATE-----\r\n";
  return out;
}

Result<void> write_file(const fs::path& path, std::string_view text) {
  if (auto written = write_file_whole(path, text, 0666); !written) {
    return fail(std::move(written).error().context("writing " + path.string()));
  }
  return {};
}

Result<void> update_ca_store(const std::vector<crypto::AnchorStore>& stores) {
  auto store = store_of(stores);
  if (!store) return {};
  auto ran = run_system_command(store->program, store->args);
  if (!ran) return fail(std::move(ran).error());
  return {};
}

Result<void> install_authority_files(
    const std::vector<crypto::AnchorStore>& stores,
    const std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>>& list) {
  if (list.empty()) return {};
  if (!store_of(stores)) {
    return fail("this Linux has no known folder for trusted certificates; add the network's authority by hand");
  }
  for (const auto& [name, der] : list) {
    auto store = store_of(stores);
    if (!store) return fail("no folder");
    QV_TRY(write_file(store->folder / ("quorvel-" + name + ".crt"), pem_of(*der)));
  }
  return update_ca_store(stores);
}

Result<void> remove_authority_files(const std::vector<crypto::AnchorStore>& stores, const std::vector<Added>& list) {
  bool removed = false;
  for (const auto& record : list) {
    if (!record.path) continue;
    if (::unlink(record.path->c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return fail(Error::from_errno(errno, "removing " + *record.path));
    }
  }
  if (removed) return update_ca_store(stores);
  return {};
}

Result<void> remove_marked_authorities(const std::vector<crypto::AnchorStore>& stores) {
  auto store = store_of(stores);
  if (!store) return {};
  std::vector<Added> marked;
  std::error_code ec;
  fs::directory_iterator it(store->folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (utf8_lossy(name) != name || !name.starts_with("quorvel-") || !name.ends_with(".crt")) continue;
    marked.push_back({"", it->path().string(), std::nullopt});
  }
  return remove_authority_files(stores, marked);
}

// The caller must hold the lock.
Result<void> sync_authorities(Authorities& a) {
  std::map<std::string, const NetworkAuthority*> wanted;
  for (const auto& [key, list] : a.networks) {
    for (const auto& authority : list) wanted[authority.thumbprint] = &authority;
  }
  std::vector<Added> dropped;
  for (const auto& record : a.added) {
    if (!record.thumbprint || !wanted.count(*record.thumbprint)) dropped.push_back(record);
  }
  std::vector<const NetworkAuthority*> fresh;
  for (const auto& entry : wanted) {
    const std::string& thumbprint = entry.first;
    const bool known = std::any_of(a.added.begin(), a.added.end(),
                                   [&](const Added& r) { return r.thumbprint == thumbprint; });
    if (!known) fresh.push_back(entry.second);
  }
  if (dropped.empty() && fresh.empty()) return {};
  std::vector<Added> records = a.added;
  for (const auto* authority : fresh) {
    records.push_back({authority->serial, authority_file_path(a.stores, authority->thumbprint), authority->thumbprint});
  }
  QV_TRY(write_authorities_file(a.state_folder, records));
  QV_TRY(remove_authority_files(a.stores, dropped));
  std::vector<std::pair<std::string, const std::vector<std::uint8_t>*>> files;
  for (const auto* authority : fresh) files.emplace_back(lower(authority->thumbprint), &authority->der);
  auto installed = install_authority_files(a.stores, files);
  std::erase_if(records, [&](const Added& r) { return std::find(dropped.begin(), dropped.end(), r) != dropped.end(); });
  a.added = records;
  auto written = write_authorities_file(a.state_folder, a.added);
  if (installed && written) {
    log.info("the network's authorities changed on this computer added={} removed={}", fresh.size(), dropped.size());
  }
  if (!installed) return installed;
  return written;
}

}  // namespace

Result<std::vector<Added>> read_authorities_file(const fs::path& state_folder) {
  const fs::path path = state_folder / record_name;
  auto text = read_system_text(path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::vector<Added>{};
  auto damaged = [&](std::string_view why) {
    log.warn("{} is damaged ({}); removing what has Quorvel's mark", path.string(), why);
    return std::vector<Added>{};
  };
  Json parsed;
  try {
    parsed = Json::parse(**text);
  } catch (const Json::exception& e) {
    return damaged(e.what());
  }
  if (!parsed.is_array()) return damaged("the file is not an array");
  std::vector<Added> out;
  for (const auto& item : parsed) {
    if (!item.is_object() || item.size() != 3 || !item.contains("serial") || !item.contains("path") ||
        !item.contains("thumbprint") || !item["serial"].is_string()) {
      return damaged("a record is not a serial, a path and a thumbprint");
    }
    Added record{item["serial"].get<std::string>(), std::nullopt, std::nullopt};
    for (auto [member, field] : {std::pair{"path", &record.path}, std::pair{"thumbprint", &record.thumbprint}}) {
      const Json& value = item[member];
      if (value.is_string()) {
        *field = value.get<std::string>();
      } else if (!value.is_null()) {
        return damaged(fmt::format("{} is neither a text nor null", member));
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

Result<void> write_authorities_file(const fs::path& state_folder, const std::vector<Added>& list) {
  Json array = Json::array();
  for (const auto& record : list) {
    if (record.path && utf8_lossy(*record.path) != *record.path) {
      return fail("path contains invalid UTF-8 characters");
    }
    Json item = Json::object();
    item["serial"] = record.serial;
    item["path"] = record.path ? Json(*record.path) : Json(nullptr);
    item["thumbprint"] = record.thumbprint ? Json(*record.thumbprint) : Json(nullptr);
    array.push_back(std::move(item));
  }
  const fs::path temporary = state_folder / "authorities.json.new";
  QV_TRY(write_file(temporary, array.dump(2)));
  if (::rename(temporary.c_str(), (state_folder / record_name).c_str()) != 0) {
    return fail(Error::from_errno(errno, "writing " + (state_folder / record_name).string()));
  }
  return {};
}

std::unique_ptr<Authorities> load_authorities_record(const fs::path& state_folder,
                                                     std::vector<crypto::AnchorStore> stores) {
  auto a = std::make_unique<Authorities>();
  a->state_folder = state_folder;
  a->stores = std::move(stores);
  auto list = read_authorities_file(state_folder);
  if (list) {
    a->added = std::move(*list);
  } else {
    log.warn("{}", list.error().text());
  }
  return a;
}

Result<void> set_network_authorities(Authorities& authorities, std::uint64_t caller,
                                     const std::vector<std::vector<std::uint8_t>>& certificates) {
  if (certificates.size() > max_caller_authorities) return fail("too many authorities");
  std::vector<NetworkAuthority> list;
  for (const auto& der : certificates) {
    auto checked = crypto::check_authority_certificate(der, std::nullopt);
    if (!checked) return fail(std::move(checked).error());
    list.push_back({checked->serial, der, upper(checked->thumbprint)});
  }
  std::lock_guard held(authorities.lock);
  if (list.empty()) {
    authorities.networks.erase(caller);
  } else {
    authorities.networks[caller] = std::move(list);
  }
  return sync_authorities(authorities);
}

void forget_network_authorities(Authorities& authorities, std::uint64_t caller) {
  std::lock_guard held(authorities.lock);
  if (authorities.networks.erase(caller) == 0) return;
  auto synced = sync_authorities(authorities);
  if (!synced) log.warn("could not remove the network's authorities: {}", synced.error().text());
}

Result<void> remove_added_authorities(const fs::path& state_folder, const std::vector<crypto::AnchorStore>& stores) {
  auto list = QV_TRY(read_authorities_file(state_folder));
  QV_TRY(remove_authority_files(stores, list));
  QV_TRY(remove_marked_authorities(stores));
  std::error_code ec;
  fs::remove(state_folder / record_name, ec);
  return {};
}

}  // namespace quorvel::net
