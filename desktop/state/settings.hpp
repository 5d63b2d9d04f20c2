#pragma once
// The person's settings, kept as TOML documents in the state folder and
// rewritten whole after every change (mode 0600, the folder 0700, through a
// ".tmp" file and a rename). Keys a record does not know are skipped when
// read and gone at the next save; a document that does not read never
// stops the start.
//
//   preferences.toml     Prefs: keep_running keep_running_chosen notify
//                        private_network? text_size [website] [activity_cleared]
//   ports.toml           [[port]] machine endpoint host? port local? last? on
//   hosts.toml           [[host]] name endpoint
//   reports/names.toml   names = [[name, kind], ...]
//   terminals.toml       font_size

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proto/record.hpp"

namespace quorvel::desktop {

struct Website {
  std::string control;  // the control plane's id, 64 hex digits
  std::string address;
  QV_RECORD(Website, control, address)
};

struct Prefs {
  bool keep_running = true;
  bool keep_running_chosen = false;
  bool notify = false;
  std::optional<std::string> private_network;
  std::optional<Website> website;
  std::map<std::string, std::uint64_t> activity_cleared;
  std::uint16_t text_size = 100;
  QV_RECORD(Prefs, keep_running, keep_running_chosen, notify, private_network, website, activity_cleared, text_size)
};

struct Saved {
  std::string machine;
  std::string endpoint;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> local;
  std::optional<std::uint16_t> last;
  bool on = false;
  QV_RECORD(Saved, machine, endpoint, host, port, local, last, on)
};

struct PortsFile {
  std::vector<Saved> port;
  QV_RECORD(PortsFile, port)
};

struct Host {
  std::string name;
  std::string endpoint;
  QV_RECORD(Host, name, endpoint)
};

struct HostsFile {
  std::vector<Host> host;
  QV_RECORD(HostsFile, host)
};

struct NamesFile {
  std::vector<std::pair<std::string, std::string>> names;
  QV_RECORD(NamesFile, names)
};

struct TerminalSettings {
  float font_size = 13.5f;
  QV_RECORD(TerminalSettings, font_size)
};

Result<Prefs> prefs_from_toml(std::string_view content);
std::string prefs_to_toml(const Prefs& prefs);
Result<PortsFile> ports_from_toml(std::string_view content);
std::string ports_to_toml(const PortsFile& file);
Result<HostsFile> hosts_from_toml(std::string_view content);
std::string hosts_to_toml(const HostsFile& file);
Result<NamesFile> names_from_toml(std::string_view content);
std::string names_to_toml(const NamesFile& file);
Result<TerminalSettings> terminal_settings_from_toml(std::string_view content);
std::string terminal_settings_to_toml(const TerminalSettings& settings);

inline constexpr std::string_view prefs_file_name = "preferences.toml";
inline constexpr std::string_view hosts_file_name = "hosts.toml";
inline constexpr std::string_view ports_file_name = "ports.toml";
inline constexpr std::string_view terminal_settings_file_name = "terminals.toml";
inline constexpr std::string_view could_not_save_settings = "Could not save your settings";

// The defaults when the file is missing or does not read (nothing is said).
Prefs load_prefs_file(const std::filesystem::path& state_dir);
// Errors: "writing <path of the .tmp file>: ...".
Result<void> save_prefs(const Prefs& prefs, const std::filesystem::path& state_dir);

// No file: no hosts. Errors: "reading <path>", "parsing <path>".
Result<std::vector<Host>> load_hosts_file(const std::filesystem::path& state_dir);
Result<void> save_hosts_file(const std::filesystem::path& state_dir, const std::vector<Host>& hosts);

struct LoadedPorts {
  std::vector<Saved> forwards;
  std::optional<std::string> problem;  // "Could not read the open ports: ..."
};
LoadedPorts load_ports_file(const std::filesystem::path& state_dir);

inline constexpr std::size_t max_report_names = 5000;
inline constexpr std::string_view names_file_name = "names.toml";

// The first 5000 pairs of the file, name to kind (of equal names the last
// in the file wins); anything that does not read: none.
std::map<std::string, std::string> load_names_file(const std::filesystem::path& state_dir);

}  // namespace quorvel::desktop
