/*
 * Turns the app's settings records into TOML and back, and loads and saves their files. Each
 * loader fetches the text, has read_document check and parse it, then answers a failure in its own
 * way: preferences fall back to defaults with a warning, hosts return the error, ports give a
 * message beside an empty list, and report names come back empty. A missing file is not an error
 * in any of them. Nothing is cached, so each load reads the disk again.
 */
#include "desktop/state/settings.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "proto/toml_read.hpp"
#include "proto/toml_records.hpp"
#include "proto/toml_write.hpp"

namespace quorvel::proto::toml_read {

// These specialisations must stand in the template's own namespace and ahead of the code below
// that reads the records: C++ does not allow one to be declared after its first implicit
// instantiation.
template <>
struct Shape<desktop::Website> {
  static constexpr std::size_t defaults_from = 2;
};
template <>
struct Shape<desktop::Prefs> {
  static constexpr std::size_t defaults_from = 0;
};
template <>
struct Shape<desktop::Saved> {
  static constexpr std::size_t defaults_from = 7;
};
template <>
struct Shape<desktop::PortsFile> {
  static constexpr std::size_t defaults_from = 0;
};
template <>
struct Shape<desktop::Host> {
  static constexpr std::size_t defaults_from = 2;
};
template <>
struct Shape<desktop::HostsFile> {
  static constexpr std::size_t defaults_from = 0;
};
template <>
struct Shape<desktop::NamesFile> {
  static constexpr std::size_t defaults_from = 1;
};
template <>
struct Shape<desktop::TerminalSettings> {
  static constexpr std::size_t defaults_from = 0;
};

}  // namespace quorvel::proto::toml_read

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {


// With `skipped`, the keys that the record does not name go there.
template <class T>
Result<T> read_document(std::string_view content, std::vector<proto::toml_read::SkippedKey>* skipped = nullptr) {
  // The lossy conversion replaces malformed bytes, so a text that differs from its converted form
  // was not valid UTF-8.
  if (utf8_lossy(content) != content) return fail("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  auto table = proto::parse_toml_document(content);
  if (!table) return fail(std::move(table).error());
  // Collected before the record is read, so the caller has the unknown keys even when read_top
  // then fails. If parsing fails, the list stays as it was passed in.
  if (skipped) *skipped = proto::toml_read::skipped_keys<T>(*table);
  return proto::toml_read::read_top<T>(*table);
}

const Logger& settings_log() {
  static const Logger logger = log_for("quorvel::app");
  return logger;
}

// A file that is not there reads as none.
Result<std::optional<std::string>> read_optional(const fs::path& path) {
  auto text = read_text_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only not_found becomes an empty optional. Other failures, such as a denied permission, stay
  // errors, so callers can tell "no file yet" from "a file that cannot be read".
  if (text.error().kind() == ErrorKind::not_found) return std::optional<std::string>();
  return fail(std::move(text).error().context("reading " + path.string()));
}

}  // namespace

// The reading wrappers pass no list, so unknown keys go unreported here; load_prefs_file calls
// read_document itself to get them.
Result<Prefs> prefs_from_toml(std::string_view content) { return read_document<Prefs>(content); }
std::string prefs_to_toml(const Prefs& prefs) { return proto::toml_write::to_toml(prefs); }
Result<PortsFile> ports_from_toml(std::string_view content) { return read_document<PortsFile>(content); }
std::string ports_to_toml(const PortsFile& file) { return proto::toml_write::to_toml(file); }
Result<HostsFile> hosts_from_toml(std::string_view content) { return read_document<HostsFile>(content); }
std::string hosts_to_toml(const HostsFile& file) { return proto::toml_write::to_toml(file); }
Result<NamesFile> names_from_toml(std::string_view content) { return read_document<NamesFile>(content); }
std::string names_to_toml(const NamesFile& file) { return proto::toml_write::to_toml(file); }
Result<TerminalSettings> terminal_settings_from_toml(std::string_view content) {
  return read_document<TerminalSettings>(content);
}
std::string terminal_settings_to_toml(const TerminalSettings& settings) { return proto::toml_write::to_toml(settings); }

Prefs load_prefs_file(const fs::path& state_dir) {
  const auto path = state_dir / prefs_file_name;
  auto text = read_optional(path);
  // Two layers are tested: the outer result says whether reading worked, the inner optional
  // whether there was a file.
  if (text && !*text) return Prefs{};
  std::vector<proto::toml_read::SkippedKey> skipped;
  // A read error is moved into the same result type as a parse error, so one warning below covers
  // both.
  auto prefs = text ? read_document<Prefs>(**text, &skipped) : Result<Prefs>(fail(std::move(text).error()));
  // A misspelt setting is not taken; its owner learns which one it was.
  for (const auto& key : skipped)
    settings_log().warn("{}: {}, which is no setting; it is left out", path.string(),
                        proto::toml_read::skipped_key_text(key));
  if (prefs) return *prefs;
  // Nothing stops the start: the defaults hold until the next save rewrites it.
  settings_log().warn("skipping {}, the default preferences are used until they are saved again: {}", path.string(),
                      prefs.error().text());
  return Prefs{};
}

Result<void> save_prefs(const Prefs& prefs, const fs::path& state_dir) {
  return write_private_file(state_dir / prefs_file_name, prefs_to_toml(prefs));
}

Result<std::vector<Host>> load_hosts_file(const fs::path& state_dir) {
  const auto path = state_dir / hosts_file_name;
  auto text = read_optional(path);
  if (!text) return fail(std::move(text).error());
  if (!*text) return std::vector<Host>{};
  auto file = hosts_from_toml(**text);
  // Returned rather than replaced by an empty list, so the caller can tell a broken file from one
  // that does not exist.
  if (!file) return fail(std::move(file).error().context("parsing " + path.string()));
  return std::move(file->host);
}

Result<void> save_hosts_file(const fs::path& state_dir, const std::vector<Host>& hosts) {
  return write_private_file(state_dir / hosts_file_name, hosts_to_toml(HostsFile{hosts}));
}

LoadedPorts load_ports_file(const fs::path& state_dir) {
  const auto path = state_dir / ports_file_name;
  auto text = read_optional(path);
  if (text && !*text) return {};
  Result<PortsFile> file = text ? ports_from_toml(**text) : Result<PortsFile>(fail(std::move(text).error()));
  // Only a parse failure gets its context here; a read failure already carries "reading" and the
  // path from read_optional.
  if (text && !file) file = fail(std::move(file).error().context("parsing " + path.string()));
  if (!file) return {{}, "Could not read the open ports: " + file.error().text()};
  return {std::move(file->port), std::nullopt};
}

std::map<std::string, std::string> load_names_file(const fs::path& state_dir) {
  // Read directly, without read_optional, since a missing and an unreadable file both end as an
  // empty map.
  auto text = read_text_file(state_dir / "reports" / names_file_name);
  if (!text) return {};
  auto file = names_from_toml(*text);
  if (!file) return {};
  auto& pairs = file->names;
  // The cut comes before duplicates are merged, so the map can end up below the limit: 5000 pairs
  // of which two share a name give 4999 entries.
  if (pairs.size() > max_report_names) pairs.resize(max_report_names);
  std::map<std::string, std::string> names;
  // Assigning through the index lets a later pair replace an earlier one, where emplace would keep
  // the first.
  for (auto& [name, kind] : pairs) names[std::move(name)] = std::move(kind);
  return names;
}

}  // namespace quorvel::desktop
