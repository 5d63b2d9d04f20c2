#pragma once
// The personal words a problem report hides: the names of the network's
// devices and people, host names and e-mail addresses that this app met,
// kept in reports/names.toml (name to kind, at most 5000, in name order)
// so that a report of a later run hides them too.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/fleet/link_state.hpp"
#include "desktop/state/settings.hpp"

namespace quorvel::desktop {

struct ReportNames {
  std::filesystem::path state_dir;
  std::map<std::string, std::string> names;
  // The link's change count and the number of saved hosts of the last pass.
  std::optional<std::pair<std::uint64_t, std::size_t>> last_pass;
};

ReportNames load_report_names(const std::filesystem::path& state_dir);

// A name empty but for spaces, or one more beyond 5000, is not kept; a name
// kept already takes the newer kind.
void add_report_name(ReportNames& record, std::string_view name, std::string_view kind);

// Once per change of the network's data or of the saved hosts: adds their
// names and writes the file when it grew. A file that cannot be written
// stays as it was; the next change tries again.
void remember_report_names(ReportNames& record, const LinkSnapshot& link, const std::vector<Host>& hosts);

}  // namespace quorvel::desktop
