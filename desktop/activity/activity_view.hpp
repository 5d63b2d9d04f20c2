#pragma once
// The drawn pieces of the Activity page: the list by day with each record's
// line and, when opened, its details; the whole-log check's banner; the
// texts both use.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "desktop/activity/activity_state.hpp"
#include "desktop/ui/palette.hpp"

namespace quorvel::desktop {

class UiContext;

// The rows in view of the scroll area the caller opened.
void activity_list(ActivityPageState& page, UiContext& ui);

// A record's details as (label, value) rows; the problem, when any, above.
std::vector<std::pair<std::string, std::string>> record_detail_rows(const ActivityRecord& record,
                                                                   const People& people);
void record_details(UiContext& ui, const ActivityRecord& record, const People& people,
                    const std::optional<RecordProblem>& problem);

// "records 5..9 are missing" as "records 5 to 9 are missing", a one-record
// gap as "record 7 is missing"; other texts unchanged.
std::string missing_records_text(const std::string& text);

// The check's content; sets `show` or `dismiss` when their buttons are used.
void log_check_banner(const LogCheckState& check, std::uint64_t highest_id, bool& show, bool& dismiss);
Rgba log_check_colour(const LogCheckState& check);

std::string local_text(const std::tm& time, const char* format);
std::tm local_time_of(std::uint64_t unix_ms);

}  // namespace quorvel::desktop
