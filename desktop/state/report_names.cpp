/*
 * Gathers device, network and host names and e-mail addresses from link snapshots and saved hosts
 * into one map, and writes it to disk when a pass made it larger. The record starts from the file
 * of earlier runs; each pass then sends its finds through add_report_name, which holds the cap and
 * settles duplicates.
 */
#include "desktop/state/report_names.hpp"

#include "base/private_file.hpp"
#include "base/text.hpp"

namespace quorvel::desktop {

ReportNames load_report_names(const std::filesystem::path& state_dir) {
  // With no last pass set, the first call of remember_report_names cannot match and does a full
  // pass.
  return ReportNames{state_dir, load_names_file(state_dir), std::nullopt};
}

void add_report_name(ReportNames& record, std::string_view name, std::string_view kind) {
  if (trim(name).empty()) return;
  auto found = record.names.find(std::string(name));
  if (found != record.names.end()) {
    found->second = kind;
    return;
  }
  // Tested after the lookup, so a full map still lets a kept name change its kind.
  if (record.names.size() >= max_report_names) return;
  record.names.emplace(std::string(name), std::string(kind));
}

void remember_report_names(ReportNames& record, const LinkSnapshot& link, const std::vector<Host>& hosts) {
  const std::pair<std::uint64_t, std::size_t> pass{link.changes, hosts.size()};
  if (record.last_pass == pass) return;
  record.last_pass = pass;
  const auto before = record.names.size();
  for (const auto& host : hosts) add_report_name(record, host.name, "device");
  if (link.network_name) add_report_name(record, *link.network_name, "name");
  if (link.my_name) add_report_name(record, *link.my_name, "name");
  auto add_device = [&](const proto::Device& d) {
    add_report_name(record, d.name, "device");
    // When name and hostname are both "atlas", one entry remains and this later call turns its
    // kind from "device" to "host".
    add_report_name(record, d.info.hostname, "host");
    if (d.user) add_report_name(record, *d.user, "email");
  };
  for (const auto& d : link.members) add_device(d);
  if (link.me) add_device(*link.me);
  if (record.names.size() == before) return;
  NamesFile file;
  for (const auto& [name, kind] : record.names) file.names.emplace_back(name, kind);
  (void)write_private_file(record.state_dir / "reports" / names_file_name, names_to_toml(file));
}

}  // namespace quorvel::desktop
