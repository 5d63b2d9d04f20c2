#pragma once
// The activity export: everything of the network's trail that the page's
// filters select, the whole log fetched page after page (not only what the
// page has loaded), written as one CSV file in the downloads folder.
//
//   file     UTF-8 with a byte order mark; CR LF after every line
//   header   time_utc,person,email,device,machine,kind,event,signature_ok,
//            chain_ok,log,sequence,device_id,record_hash
//   fields   a field beginning with + - = @ tab or CR is written as "'..."
//            so that a spreadsheet never runs it as a formula; one holding
//            LF, CR, a double quote or a comma is put between double quotes

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/activity/activity_record.hpp"
#include "mesh/control/trust_client.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view activity_csv_header =
    "time_utc,person,email,device,machine,kind,event,signature_ok,chain_ok,log,sequence,device_id,record_hash";

std::string csv_field(std::string_view field);
// One line of the file, without its line end.
std::string activity_csv_row(const ActivityRecord& record, const People& people, const Problems& problems);

// The records in the order given.
Result<void> export_activity_csv(const std::filesystem::path& path, std::span<const ActivityRecord* const> records,
                                 const People& people, const Problems& problems);

// The folder of XDG_DOWNLOAD_DIR when it is a folder, else the home folder.
std::optional<std::filesystem::path> download_folder();

// The toast's text on success: "12 records saved to {path}".
Task<Result<std::string>> activity_export_job(mesh::RulesClient client, ActivityFilter filter, People people,
                                              Problems problems);

}  // namespace quorvel::desktop
