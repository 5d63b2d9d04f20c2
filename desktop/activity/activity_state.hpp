#pragma once
// What the Activity page keeps between frames: the filters, every record
// fetched so far (newest first) with the cursor for older pages, the rows of
// the list as last built, the people's names, the whole-log check and the
// page's jobs. Only the window's thread touches it.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "desktop/activity/activity_record.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/rules/audit_log.hpp"
#include "mesh/rules/checked_rules.hpp"

namespace quorvel::desktop {

// A fetched page of records, and the cursor for older ones: 1 when the log
// holds none older, else the id below which they are.
struct ActivityFetch {
  std::vector<ActivityRecord> records;
  std::uint64_t next = 1;
};

struct ActivityRow {
  bool header = false;
  std::tm day{};            // header: the local date
  std::uint32_t count = 0;  // header: records of that day
  std::size_t record = 0;   // record: index in `records`
};

struct LogCheckReport {
  std::vector<std::pair<std::string, std::uint64_t>> sources;
  std::uint64_t checked = 0;
  std::vector<mesh::rules::LogProblem> problems;
  std::tm ended{};
};

struct LogCheckState {
  struct Running {
    std::shared_ptr<mesh::rules::AuditCheckProgress> progress;
    std::optional<UiJob<mesh::rules::LogCheckResult>> job;
  };
  struct NotFinished {
    std::string error;
  };
  std::variant<Running, NotFinished, LogCheckReport> state;
};

struct ActivityPageState {
  // The network (its id in hex) whose records the page holds; empty before
  // the first fetch. Everything goes when this computer's network changes
  // or it leaves it.
  std::string network;
  ActivityFilter filter;
  struct Anchor {
    std::uint64_t id = 0;
    float offset = 0;
  };
  std::optional<Anchor> anchor;
  // The filter the loaded records were fetched with (kind and search blank).
  std::optional<ActivityFilter> query_key;

  // The rows as last built, and what they were built from.
  std::optional<ActivityFilter> rows_filter;
  std::uint64_t rows_generation = 0;
  std::vector<ActivityRow> rows;
  std::size_t matching = 0;
  bool scroll_to_top = false;
  bool keep_anchor = false;

  // The people and machines the loaded records name, for the filters'
  // choices; gathered again only when the records change.
  std::uint64_t named_generation = 0;
  std::set<std::string> named_people, named_machines;

  People people;
  // The network's newest verified rules, for the people they name by number.
  std::shared_ptr<const mesh::rules::CheckedRules> rules;
  bool people_loaded = false;
  std::optional<std::string> people_error;
  std::optional<UiJob<People>> people_job;
  bool people_wanted = true;

  std::vector<ActivityRecord> records;
  std::set<std::uint64_t> seen_ids;
  std::uint64_t highest_id = 0;
  std::uint64_t next = 0;
  std::uint64_t generation = 1;

  Problems problems;
  std::optional<LogCheckState> log_check;
  // What the last whole-log check saw of each source, for the next one;
  // read from the state folder when the first check of a run starts.
  std::optional<std::map<mesh::rules::AuditSource, mesh::rules::CheckTip>> check_tips;

  std::optional<UiJob<ActivityFetch>> first_job, older_job, newer_job;
  std::optional<UiJob<std::string>> export_job;
  // How long the control plane keeps activity, once the settings came.
  std::optional<std::uint32_t> keep_days;
  bool settings_wanted = true;
  std::optional<UiJob<proto::NetworkSettings>> settings_job, keep_job;
  std::optional<std::uint32_t> pending_keep;
  // The shorter period the admin is asked to confirm.
  std::optional<std::uint32_t> confirm_keep;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  std::uint64_t last_frame = 0;
  std::optional<std::string> error;
  bool show_all_requested = false;
  std::set<std::uint64_t> expanded;
  std::map<std::uint64_t, float> detail_heights;
};

// Takes a fetched page into the records: ids already there are dropped,
// unknown devices named, the list kept newest first.
void merge_activity(ActivityPageState& page, std::vector<ActivityRecord> fetched);

// Rebuilds the rows under the day headers from the records that match.
void build_activity_rows(ActivityPageState& page, std::uint64_t now_ms);

}  // namespace quorvel::desktop
