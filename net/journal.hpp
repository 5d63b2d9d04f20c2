#pragma once
// The journal of system changes, network-changes.json in the state folder:
// every change that quorvel-net makes to the machine is recorded here before
// it is made, so that the next start, `quorvel-net restore` (which systemd
// runs after every stop) and uninstall can undo it, also after a crash.
//
//   [
//     {
//       "File": {
//         "path": "/etc/resolv.conf",
//         "before": "nameserver 192.0.2.1\n",      null when the file was not there
//         "after": "# Quorvel: the next line ...\n..."
//       }
//     },
//     "Firewall",                                   the helper's nft table
//     {
//       "KillSwitch": {
//         "lan": true,
//         "allow": ["192.0.2.7"],
//         "own": [["192.168.1.0", 24]]
//       }
//     },
//     {
//       "ExitRoutes": {
//         "bypass": ["192.0.2.7"]
//       }
//     }
//   ]
//
// Also read and written back unchanged, never undone here: "NameRule",
// "NameService" and {"FilterToken": "..."}. Two spaces of indentation, one
// element or member a line, no line break at the end; no records, no file.
//
// Files the helper changes carry marks, so that a lost or damaged journal
// still lets the undo find what was the helper's (strip_marks):
//   "# Quorvel: the next line finds names under .quorvel. It goes away by itself."
//   before each line the helper adds, and "# Quorvel keeps this for later: "
//   in front of each line it turns off.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "net/networks.hpp"
#include "proto/ip_addr.hpp"

namespace quorvel::net {

inline constexpr std::string_view journal_file_name = "network-changes.json";
inline constexpr std::string_view added_line_mark =
    "# Quorvel: the next line finds names under .quorvel. It goes away by itself.";
inline constexpr std::string_view kept_line_mark = "# Quorvel keeps this for later: ";

namespace change {
struct File {
  std::string path;
  std::optional<std::string> before;
  std::string after;
  bool operator==(const File&) const = default;
};
struct Firewall {
  bool operator==(const Firewall&) const = default;
};
struct NameRule {
  bool operator==(const NameRule&) const = default;
};
struct NameService {
  bool operator==(const NameService&) const = default;
};
struct KillSwitch {
  bool lan = false;
  std::vector<proto::IpAddr> allow;
  std::vector<IpNetwork> own;
  bool operator==(const KillSwitch&) const = default;
};
struct ExitRoutes {
  std::vector<proto::IpAddr> bypass;
  bool operator==(const ExitRoutes&) const = default;
};
struct FilterToken {
  std::string token;
  bool operator==(const FilterToken&) const = default;
};
}  // namespace change

using Change = std::variant<change::File, change::Firewall, change::NameRule, change::NameService,
                            change::KillSwitch, change::ExitRoutes, change::FilterToken>;

// The file in the state folder that names the pipe the last `run` served.
inline constexpr std::string_view served_pipe_file_name = "pipe";

struct Journal {
  std::filesystem::path folder;
  // folder / network-changes.json
  std::filesystem::path path;
  // Oldest first.
  std::vector<Change> changes;
  // The kill switch's mark (ip/local.hpp), which follows the KillSwitch
  // record: beside the pipe that `run` last served on this folder; none
  // before any `run` served.
  std::filesystem::path kill_switch_mark;

  template <class C>
  const C* find() const {
    for (const auto& c : changes) {
      if (const auto* found = std::get_if<C>(&c)) return found;
    }
    return nullptr;
  }
  template <class C>
  bool has() const {
    return find<C>() != nullptr;
  }
};

// The file's JSON, and its reader; a reader's error says what does not fit.
std::string journal_json(const std::vector<Change>& changes);
Result<std::vector<Change>> parse_journal_json(std::string_view text);

// Makes the folder when missing and reads the journal. A missing file is an
// empty journal; a damaged one is logged ("<path> is damaged (<why>); looking
// for Quorvel's marks instead") and read as empty, and stays until the next
// save. An unreadable one: "reading <path>". The kill switch's mark is put
// in line with what it read.
Result<Journal> open_journal(const std::filesystem::path& folder);

// Writes the records to network-changes.new, syncs, renames it over the
// journal and syncs the folder; with no records, removes the journal.
// Failures: "writing <journal path>". Then the kill switch's mark follows.
Result<void> save_journal(Journal& journal);

// Notes in the state folder the pipe that `run` serves, whose folder holds
// the kill switch's mark for every later opener of the journal.
Result<void> record_served_pipe(const std::filesystem::path& folder, const std::filesystem::path& pipe);

// Write-ahead: each of these saves the journal before the caller changes the
// system, and the caller makes no change when they fail.
//   record_change: appends the change unless an equal one is there (then it
//   only writes the file when it is missing).
Result<void> record_change(Journal& journal, Change change);
//   The one KillSwitch (ExitRoutes) record becomes `settings`, or none.
Result<void> replace_kill_switch_record(Journal& journal, std::optional<change::KillSwitch> settings);
Result<void> replace_exit_routes_record(Journal& journal, std::optional<change::ExitRoutes> routes);
// Drops every record of kind C and saves when that changed something.
template <class C>
Result<void> drop_records(Journal& journal);

// Replaces the whole content of a system file, recorded first (the File
// record keeps what was there, without the helper's marks). A file that
// already holds `content` is neither recorded nor written. When the write
// fails the file is put back and the record dropped ("writing <path>").
Result<void> write_recorded_file(Journal& journal, const std::filesystem::path& path, std::string_view content);

// The text without the helper's marks: a marked added line goes with the
// line after it; a kept line loses its mark.
std::string strip_marks(std::string_view text);

// Takes the marks out of a file ("restoring <path>"); a file under a folder
// named "resolver" that is then empty is removed.
Result<void> restore_file(const std::filesystem::path& path);
// Puts one recorded file back: what was there before when the file still
// holds what the helper wrote (or the start of it), else only the marks out.
Result<void> restore_recorded_file(const change::File& record);
// Every File record, newest first, each dropped once its file is back; the
// first failure ends it.
Result<void> restore_recorded_files(Journal& journal);

// A system file read as text, invalid UTF-8 as U+FFFD; none when missing.
Result<std::optional<std::string>> read_system_text(const std::filesystem::path& path);

template <class C>
Result<void> drop_records(Journal& journal) {
  const auto before = journal.changes.size();
  std::erase_if(journal.changes, [](const Change& c) { return std::holds_alternative<C>(c); });
  if (journal.changes.size() == before) return {};
  return save_journal(journal);
}

}  // namespace quorvel::net
