// The Activity page: the network's audit records as the control plane keeps
// them, who did what, on which machine and when. Each pass it takes the
// answers of its jobs, keeps the loaded records fresh (every 4 seconds while
// the window has the focus, 20 otherwise), and draws the header with its
// tools, the filters, the notices, the check banner and the list by day.
// Who, machine and time go to the control plane with every fetch; the kind
// and the search text are applied here and never cause one.

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "desktop/activity/activity_export.hpp"
#include "desktop/activity/activity_jobs.hpp"
#include "desktop/activity/check_tips.hpp"
#include "desktop/activity/activity_view.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/rows.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::desktop {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page loads older records by itself while fewer than 30 rows match and at most 19,999 records
// are loaded. At 20,000 it stops, and going further back takes a click on the footer's button.
constexpr std::size_t fill_below = 30;
constexpr std::size_t fill_at_most = 19'999;

// The filter stores its kind as an index into this array, so an entry's place is its meaning.
// Reordering the labels has to go together with the kind constants, such as kind_failed_checks.
constexpr std::string_view kind_labels[] = {
    "All activity",        "Commands",        "Shells",           "Screens", "Files", "Ports",
    "Refused and revoked", "Network changes", "Failed log checks"};
// Window lengths in seconds, 604800 being 7 times 86400. Zero means no limit in time.
constexpr std::pair<std::uint64_t, std::string_view> time_windows[] = {
    {0, "Any time"}, {3600, "Last hour"}, {86400, "Last 24 hours"}, {604800, "Last 7 days"}, {2592000, "Last 30 days"}};

// Two filters with equal keys need the same records from the control plane. Kind and search are
// blanked because they are applied locally; the cleared marker stays in, so setting or removing it
// leads to a new fetch.
ActivityFilter query_key_of(const ActivityFilter& filter) {
  ActivityFilter key = filter;
  key.kind = 0;
  key.search.clear();
  return key;
}

std::optional<mesh::RulesClient> client_of(const DesktopApp& app) { return rules_client_of(app.state); }

// An empty string stands for "in no network" throughout the page. The same hex text is the key
// under which the cleared marker is kept in the preferences.
std::string network_key(const DesktopApp& app) {
  return app.state.link.network_id ? crypto::to_hex(*app.state.link.network_id) : std::string();
}

// Each choice pairs the value stored in the filter with the label shown for it, so a combo can
// find the current entry by value and never has to parse a label.
struct FilterOptions {
  std::vector<std::pair<decltype(ActivityFilter::by), std::string>> people;
  std::vector<std::pair<decltype(ActivityFilter::place), std::string>> machines;
};

FilterOptions filter_options(ActivityPageState& page, const DesktopApp& app) {
  // Scanning every record is done only when the generation has moved, not on each frame. Code that
  // changes the records therefore has to move the generation too, or new names stay out of the
  // choices.
  if (page.named_generation != page.generation) {
    page.named_generation = page.generation;
    page.named_people.clear();
    page.named_machines.clear();
    for (const auto& r : page.records) {
      if (r.person) page.named_people.insert(*r.person);
      if (r.machine()) page.named_machines.insert(*r.machine());
    }
  }
  FilterOptions o;
  o.people.emplace_back(ActivityFilter::Anyone{}, "Everyone");
  // The set sorts the emails and merges both sources, so someone with loaded records who is also
  // in the people list appears once. People without a loaded record are still offered.
  std::set<std::string> emails = page.named_people;
  for (const auto& [email, name] : page.people) emails.insert(email);
  for (const auto& email : emails)
    o.people.emplace_back(ActivityFilter::Person{email}, person_name(page.people, email));
  // A client device with no user has no email to filter by, so it is offered under its device name
  // instead.
  for (const auto& d : app.state.link.members)
    if (d.kind == proto::DeviceKind::Client && !d.user)
      o.people.emplace_back(ActivityFilter::DeviceNamed{d.name}, d.name + " (device)");
  o.machines.emplace_back(ActivityFilter::AllMachines{}, "All machines");
  o.machines.emplace_back(ActivityFilter::NetworkChanges{}, "Network changes");
  // Names from the records are joined with the present machines, so a machine that has left the
  // network can still be chosen while records of it are loaded.
  std::set<std::string> names = page.named_machines;
  for (const auto& m : app.state.machines) names.insert(m.name);
  for (const auto& n : names) o.machines.emplace_back(ActivityFilter::Machine{n}, n);
  return o;
}

void filters_row(ActivityPageState& page, const FilterOptions& options) {
  auto& f = page.filter;
  const float avail = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Each choice takes 18.5% of the width within limits. At a scale of 1, 1000 available gives 968
  // * 0.185, about 179; 400 would give 68 and is raised to 108.
  const float w = std::clamp((avail - points(32)) * 0.185f, points(108), points(180));
  const bool clear = !is_default_filter(f);
  // The four choices one after another while they fit, the search after
  // them with room of its own or on a line of its own below: in a small
  // window with large text every part stays within reach.
  float line = 0;
  // Works out how full the last line is after four choices, with zero meaning nothing placed yet.
  // With 400 available, a width of 108 and spacing of 8, the line grows 108, 224, 340; a fourth
  // would need 456, so it starts a new line at 108. The half pixel absorbs rounding.
  for (int i = 0; i < 4; ++i)
    line = line > 0 && line + spacing + w > avail + 0.5f ? w : line + (line > 0 ? spacing : 0) + w;
  const float beside = avail - line - spacing;
  // In that example 284 remain beside the fourth choice, enough for the search field. Below 180
  // points, or when the remainder is negative, the search takes a full line.
  const float search_width = beside >= points(180) ? beside : avail;
  const auto combo = [&](const char* id, std::string_view caption, const auto& choices, auto& value) {
    std::vector<std::string> labels;
    // One past the end means the filter's value is not among the choices, as when a chosen person
    // is neither in the people list nor in the loaded records. No entry is then marked as current.
    std::size_t current = choices.size();
    for (std::size_t i = 0; i < choices.size(); ++i) {
      labels.emplace_back(choices[i].second);
      if (choices[i].first == value) current = i;
    }
    // The width is divided by the size of one point because it is already scaled here, while the
    // combo is given unscaled points. The index is read back only after a choice, when it names a
    // real entry.
    if (choice_combo(id, caption, labels, current, {w / points(1), caption})) value = choices[current].first;
  };
  const RowPiece pieces[] = {
      {w, [&] { combo("##activity-by", "Person", options.people, f.by); }},
      {w, [&] { combo("##activity-place", "Machine", options.machines, f.place); }},
      {w,
       [&] {
         std::vector<std::string> labels(std::begin(kind_labels), std::end(kind_labels));
         std::size_t current = f.kind;
         if (choice_combo("##activity-kind", "Kind", labels, current, {w / points(1), "Kind"}))
           f.kind = static_cast<std::uint8_t>(current);
       }},
      {w,
       [&] {
         // The shared lambda calls size() on its choices, which a plain array does not have, so
         // the array is wrapped in a span.
         const std::span<const std::pair<std::uint64_t, std::string_view>> windows(time_windows);
         combo("##activity-time", "Time", windows, f.time_window);
       }},
      {search_width,
       [&] {
         // The clear button's 36 points come out of the search field, so both together still fill
         // the width the row was laid out with.
         const float field = search_width - (clear ? points(36) : 0);
         ImGui::PushItemWidth(field);
         ImGui::SetNextItemWidth(field);
         text_field("##activity-search", f.search, "Search");
         ImGui::PopItemWidth();
         if (clear) {
           ImGui::SameLine();
           if (icon_only_button(Icon::close, "Clear filters")) reset_filter(f);
           record_item("Clear filters", true);
         }
       }},
  };
  wrapping_row(pieces);
}

// Draws an amber box and overwrites retry with whether its button was pressed in this pass. The
// message also serves as the child window's ID, so notices shown together need different messages.
void warning_notice(const std::string& message, const std::optional<std::string>& detail, bool& retry) {
  const Rgba amber = colour::warning;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(amber.at(0.14f)));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(7));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(12), points(6)});
  const float h = detail ? points(64) : points(44);
  ImGui::BeginChild(ImGui::GetID(message.c_str()), {ImGui::GetContentRegionAvail().x, h}, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  coloured_label(message, amber);
  if (detail) muted_label(*detail);
  // The button is placed 110 points from the right edge. The vertical position is then set by
  // hand, since with a detail line the cursor would otherwise be on the second line.
  ImGui::SameLine(ImGui::GetWindowWidth() - points(110));
  ImGui::SetCursorPosY(points(6));
  retry = icon_button(std::nullopt, "Try again", plain_colours);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

// Without a client first_job stays empty. The caller reads that as "not started" and forgets the
// query key, so the next pass tries again.
void start_first_fetch(ActivityPageState& page, DesktopApp& app, UiContext& ui) {
  auto client = client_of(app);
  if (!client) return;
  page.first_job = spawn_ui_job<ActivityFetch>(
      app.state.executor, ui.repainter(), fetch_first_activity(*client, activity_query(page.filter, wall_now_ms())));
}

void load_older(ActivityPageState& page, DesktopApp& app, UiContext& ui, std::uint64_t wanted) {
  // next tells where older reading continues: 0 means no first answer yet, 1 means the start of
  // the log was reached, and neither leaves anything to ask for. A running first fetch also blocks
  // this, because its answer replaces all records.
  if (page.older_job || page.first_job || page.next <= 1) return;
  auto client = client_of(app);
  if (!client) return;
  page.error.reset();
  page.older_job = spawn_ui_job<ActivityFetch>(
      app.state.executor, ui.repainter(),
      fetch_older_activity(*client, activity_query(page.filter, wall_now_ms()), page.next, wanted));
}

void start_log_check(ActivityPageState& page, DesktopApp& app, UiContext& ui) {
  auto client = client_of(app);
  if (!client || !app.state.link.network_id) return;
  const auto& network = *app.state.link.network_id;
  // What the last check saw: kept here while the app runs, in the state
  // folder between runs.
  if (!page.check_tips) page.check_tips = load_check_tips(app.state.settings.state_dir, network);
  auto progress = std::make_shared<mesh::rules::AuditCheckProgress>();
  auto repaint = ui.repainter();
  // The callback is set before the job is spawned, so the job never sees the progress object
  // without it. Progress is shared because both the job and the banner's running state hold it.
  progress->repaint = [repaint] { repaint->request_repaint(); };
  LogCheckState::Running running{progress, std::nullopt};
  running.job.emplace(spawn_ui_job<mesh::rules::LogCheckResult>(
      app.state.executor, repaint, check_whole_log(*client, network, *page.check_tips, progress)));
  page.log_check = LogCheckState{std::move(running)};
}

// Moves finished results into the page state. A failed fetch only sets an error text and leaves
// loaded records and names as they were, so the page can go on showing them beside a notice.
void take_answers(ActivityPageState& page, DesktopApp& app) {
  if (auto out = take_job_result(page.people_job)) {
    if (auto* done = std::get_if<Done<People>>(&*out)) {
      page.people = std::move(done->value);
      page.people_loaded = true;
      page.people_error.reset();
      // Rows and filter choices show people's names, so moving the generation has both rebuilt
      // with the new ones.
      ++page.generation;
    } else {
      page.people_error = std::get<Failed>(*out).text;
    }
  }
  if (auto out = take_job_result(page.first_job)) {
    if (auto* done = std::get_if<Done<ActivityFetch>>(&*out)) {
      // A first answer replaces the list rather than adding to it. The seen ids and the highest id
      // describe the old records and must go before the merge, or the new query would be measured
      // against the previous one.
      page.records.clear();
      page.seen_ids.clear();
      page.highest_id = 0;
      page.next = done->value.next;
      page.error.reset();
      // Counts as a refresh, so the first look for newer records waits a full interval.
      page.last_refresh = Clock::now();
      merge_activity(page, std::move(done->value.records));
    } else {
      page.error = std::get<Failed>(*out).text;
    }
  }
  if (auto out = take_job_result(page.older_job)) {
    if (auto* done = std::get_if<Done<ActivityFetch>>(&*out)) {
      page.next = done->value.next;
      page.keep_anchor = true;
      merge_activity(page, std::move(done->value.records));
    } else {
      page.error = std::get<Failed>(*out).text;
    }
  }
  if (auto out = take_job_result(page.newer_job)) {
    if (auto* done = std::get_if<Done<ActivityFetch>>(&*out)) {
      page.error.reset();
      // Most refreshes may bring nothing; then the rows are left alone and only an earlier error
      // is cleared. next is not touched, since newer records do not change where older reading
      // continues.
      if (!done->value.records.empty()) {
        page.keep_anchor = true;
        merge_activity(page, std::move(done->value.records));
      }
    } else {
      page.error = std::get<Failed>(*out).text;
    }
  }
  if (page.log_check) {
    if (auto* running = std::get_if<LogCheckState::Running>(&page.log_check->state)) {
      if (auto out = take_job_result(running->job)) {
        if (auto* done = std::get_if<Done<mesh::rules::LogCheckResult>>(&*out)) {
          LogCheckReport report;
          report.sources = done->value.sources;
          report.checked = done->value.checked;
          report.problems = done->value.problems;
          report.ended = local_time_of(wall_now_ms());
          // The memory copy is replaced before saving. If the save fails, the next check in this
          // run still starts from these tips, and only a later run would miss them.
          page.check_tips = done->value.tips;
          if (app.state.link.network_id)
            if (auto kept = save_check_tips(app.state.settings.state_dir, *app.state.link.network_id, *page.check_tips);
                !kept)
              error_toast(app.state, "Could not keep what the check saw for the next one: " + kept.error().text());
          // Problems are kept by record id so rows and the export can show them. Those with id 0
          // belong to no single record and remain only in the report the banner draws.
          page.problems.clear();
          for (const auto& p : report.problems)
            if (p.id != 0) page.problems.emplace(p.id, missing_records_text(p.message));
          ++page.generation;
          // Forgetting the query key makes the same pass fetch the list again from the newest
          // record, because the key is compared after the answers are taken.
          if (!report.problems.empty()) page.query_key.reset();
          // This destroys the Running value that the pointer above refers to, so nothing may use
          // running after it. The result itself was already moved out into a local.
          page.log_check->state = std::move(report);
        } else {
          page.log_check->state = LogCheckState::NotFinished{std::get<Failed>(*out).text};
        }
      }
    }
  }
  if (auto out = take_job_result(page.export_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*out))
      success_toast(app.state, done->value);
    else
      error_toast(app.state, "Could not export. " + std::get<Failed>(*out).text);
  }
}

std::string day_count(std::uint32_t days) { return count_noun(days, "day", "days"); }

// The same settings call as at page start, but with a number of days it changes the period instead
// of only reading it. The filled keep_job slot also locks the selector until the answer arrives.
void start_keep_job(ActivityPageState& page, DesktopApp& app, UiContext& ui, std::uint32_t days) {
  auto client = client_of(app);
  if (!client || !app.state.link.network_id) return;
  page.keep_job = spawn_ui_job<proto::NetworkSettings>(app.state.executor, ui.repainter(),
                                                       activity_settings(*client, *app.state.link.network_id, days));
}

void keep_period_selector(ActivityPageState& page) {
  // Until the settings have been read there is no current period to show, so nothing is drawn.
  if (!page.keep_days) return;
  std::vector<std::pair<std::uint32_t, std::string>> entries = {
      {0, "Keep forever"}, {30, "Keep 30 days"}, {90, "Keep 90 days"}, {365, "Keep a year"}};
  const std::uint32_t current = *page.keep_days;
  // A period outside the usual four gets an entry of its own at the end: 45 adds "Keep 45 days".
  // Without it the combo would show the first entry, "Keep forever", as the current one.
  if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == current; }))
    entries.emplace_back(current, "Keep " + day_count(current));
  std::vector<std::string> labels;
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    labels.push_back(entries[i].second);
    if (entries[i].first == current) at = i;
  }
  ImGui::BeginDisabled(page.keep_job.has_value());
  // Only notes the choice. apply_pending_keep decides later in the pass whether it can apply at
  // once or needs the dialog.
  if (choice_combo("##activity-keep", "Keep", labels, at, {130, "Keep"})) page.pending_keep = entries[at].first;
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("How long the control plane keeps activity before it removes it, for everyone in the network");
  if (page.keep_job) {
    ImGui::SameLine();
    spinner();
  }
}

// A chosen keep period: longer ones apply at once, shorter ones ask first.
void apply_pending_keep(ActivityPageState& page, DesktopApp& app, UiContext& ui) {
  if (page.pending_keep) {
    const std::uint32_t chosen = *page.pending_keep, current = page.keep_days.value_or(0);
    // Taken out before acting, so one choice is handled once. Zero means forever and counts as the
    // longest period: 30 to 90 and 90 to 0 apply at once, while 90 to 30 and 0 to 365 ask first.
    page.pending_keep.reset();
    if (chosen == current) {
    } else if (chosen == 0 || (current != 0 && current < chosen)) {
      start_keep_job(page, app, ui, chosen);
    } else {
      page.confirm_keep = chosen;
    }
  }
  if (!page.confirm_keep) return;
  // confirm_keep outlives the pass and keeps the dialog open from frame to frame. It is dropped
  // once the dialog is closed or confirmed.
  const std::uint32_t days = *page.confirm_keep;
  bool confirmed = false;
  const bool open = modal_dialog("confirm-keep", "Keep activity for " + day_count(days) + "?", 460, [&](bool& close) {
    plain_label("The control plane removes activity older than " + day_count(days) +
                " now and every hour after that, for everyone in the network. What it removes cannot be brought "
                "back. The log records this change.");
    vspace(10);
    if (plain_button(std::nullopt, "Cancel")) close = true;
    ImGui::SameLine();
    if (icon_button(std::nullopt, "Keep for " + day_count(days), danger_colours)) confirmed = close = true;
  });
  if (confirmed) start_keep_job(page, app, ui, days);
  if (!open || confirmed) page.confirm_keep.reset();
}

// The tools at the header's right; what to do with the cleared marker.
std::optional<std::uint64_t> tools(ActivityPageState& page, DesktopApp& app, UiContext& ui, bool& remove) {
  // Returns the time for a new cleared marker, if any. remove is only ever set to true here, so a
  // request the caller already put into it survives.
  std::optional<std::uint64_t> set;
  const bool checking = page.log_check && std::holds_alternative<LogCheckState::Running>(page.log_check->state);
  // Without the control plane there is no log to check and no list to clear.
  std::optional<std::string_view> unlinked;
  if (!app.state.link.network_id)
    unlinked = "This computer is in no network.";
  else if (!client_of(app))
    unlinked = "This computer is not connected to its network yet.";
  // One check at a time: starting another would overwrite the running state, and with it the job
  // and its progress.
  ImGui::BeginDisabled(checking);
  if (guarded(unlinked, [&] { return icon_button(Icon::shield, "Verify log", plain_colours); }))
    start_log_check(page, app, ui);
  ImGui::EndDisabled();
  if (!unlinked && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Downloads the whole log and checks every signature on this computer");
  ImGui::SameLine();
  // matching comes from the last time rows were built, since the tools are drawn before this pass
  // rebuilds them. The job is given the filter rather than the loaded records.
  ImGui::BeginDisabled(page.export_job.has_value() || page.matching == 0);
  if (icon_button(Icon::download, "Export", plain_colours)) {
    if (auto client = client_of(app))
      page.export_job = spawn_ui_job<std::string>(
          app.state.executor, ui.repainter(), activity_export_job(*client, page.filter, page.people, page.problems));
  }
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("Saves everything that matches the filters as a CSV file in your downloads folder");
  if (page.export_job) {
    ImGui::SameLine();
    spinner();
  }
  ImGui::SameLine();
  // Clear and "Show all again" share one place, chosen by whether a marker is set. Both only
  // report back; activity_page changes and saves the preference at the end of the pass.
  if (page.filter.cleared != 0) {
    if (icon_button(Icon::eye, "Show all again", plain_colours)) remove = true;
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("The list was cleared at %s",
                        local_text(local_time_of(page.filter.cleared), "%-d %b %H:%M").c_str());
  } else {
    if (guarded(unlinked, [&] { return icon_button(Icon::trash, "Clear", plain_colours); })) set = wall_now_ms();
    if (!unlinked && ImGui::IsItemHovered())
      ImGui::SetTooltip("Empties this list on this computer. Nothing is removed from the log.");
  }
  ImGui::SameLine();
  keep_period_selector(page);
  return set;
}

void load_older_control(ActivityPageState& page, DesktopApp& app, UiContext& ui) {
  // While older records load, the count is of everything read, matching or not. The closing total
  // counts only the rows that pass the filters.
  if (page.older_job) {
    spinner();
    ImGui::SameLine();
    muted_label("Looking further back. " + count_noun(page.records.size(), "record", "records") + " read so far.");
  } else if (page.next <= 1) {
    if (page.matching > 0) muted_label(count_noun(page.matching, "record", "records") + ". That is all of it.");
  } else if (icon_button(std::nullopt, "Load older activity", plain_colours)) {
    load_older(page, app, ui, activity_click_older);
  }
}

void centred_footer(ActivityPageState& page, DesktopApp& app, UiContext& ui) {
  vspace(10);
  const float w = points(200);
  // Centres on an assumed width of 200 points. The lower bound of zero keeps the footer from
  // moving left out of a narrower window.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.f, (ImGui::GetContentRegionAvail().x - w) / 2));
  load_older_control(page, app, ui);
  vspace(10);
}

}  // namespace

void activity_page(DesktopApp& app, UiContext& ui) {
  auto& page = app.activity;
  // Another network's records, or those of one this computer left, are not
  // this one's. A filter chosen for the new network stays.
  const std::string key = network_key(app);
  // Replacing the whole state also drops the job slots, so an answer for the old network cannot
  // land in the new list. On leaving for no network the filter goes too. From an empty key nothing
  // is reset, as nothing was fetched without a network.
  if (page.network != key) {
    if (!page.network.empty()) {
      ActivityPageState fresh;
      if (!key.empty()) fresh.filter = page.filter;
      page = std::move(fresh);
    }
    page.network = key;
  }
  // The people the signed rules name by number.
  if (app.state.link.network_id && app.state.endpoint)
    page.rules = mesh::rules::keeper_rules(
        *mesh::rules::shared_keeper(app.state.endpoint->id(), *app.state.link.network_id, std::nullopt));
  // 1. People.
  if (page.people_wanted && !page.people_job && app.state.link.network_id) {
    if (auto client = client_of(app)) {
      // The wish is cleared only once a client exists and a job is about to start, so it waits
      // through passes without a connection.
      page.people_wanted = false;
      page.people_job =
          spawn_ui_job<People>(app.state.executor, ui.repainter(), fetch_people(*client, *app.state.link.network_id));
    }
  }
  if (page.settings_wanted && !page.settings_job && app.state.link.network_id) {
    if (auto client = client_of(app)) {
      page.settings_wanted = false;
      page.settings_job = spawn_ui_job<proto::NetworkSettings>(
          app.state.executor, ui.repainter(), activity_settings(*client, *app.state.link.network_id, std::nullopt));
    }
  }
  if (auto out = take_job_result(page.settings_job)) {
    if (auto* done = std::get_if<Done<proto::NetworkSettings>>(&*out)) page.keep_days = done->value.keep_activity_days;
  }
  // 10. The keep period's change.
  if (auto out = take_job_result(page.keep_job)) {
    if (auto* done = std::get_if<Done<proto::NetworkSettings>>(&*out)) {
      const auto d = done->value.keep_activity_days;
      if (page.keep_days) page.keep_days = d;
      success_toast(app.state,
                    d == 0 ? std::string("Activity is kept forever") : "Activity is kept for " + day_count(d));
      // The period decides which records the control plane still has, so the list is read again
      // from the newest, further down in this same pass.
      page.query_key.reset();
    } else {
      error_toast(app.state, "Could not change how long activity is kept. " + std::get<Failed>(*out).text);
    }
  }
  // 2. The cleared marker of this network.
  if (key.empty()) {
    page.filter.cleared = 0;
  } else {
    // The preference is the source and filter.cleared a copy renewed on every pass. It is renewed
    // before the query key is compared, so a changed marker is noticed at once.
    const auto& cleared = app.state.settings.prefs.activity_cleared;
    const auto it = cleared.find(key);
    page.filter.cleared = it == cleared.end() ? 0 : it->second;
  }
  // 3. Whether the page was away.
  const std::uint64_t frame = ui.frame_number();
  // Frames count on while other pages are drawn. After frame 100, 101 is an unbroken visit, while
  // 105 means the page was away and should refresh without waiting for its interval.
  const bool away = frame > page.last_frame + 1;
  page.last_frame = frame;

  // Runs before the query comparison, so a key forgotten by a finished check is acted on now. An
  // answer to an outdated query taken here is replaced once the new first fetch returns.
  take_answers(page, app);

  // 4. A new query: fetch again from the newest record.
  if (!key.empty()) {
    const auto query_key = query_key_of(page.filter);
    if (!page.query_key || *page.query_key != query_key) {
      page.query_key = query_key;
      // Dropping all three jobs keeps answers to the previous query out of the new list. The old
      // records stay loaded until the new first answer arrives; next at 0 holds back refreshes and
      // older loads until then.
      page.first_job.reset();
      page.older_job.reset();
      page.newer_job.reset();
      page.error.reset();
      page.next = 0;
      start_first_fetch(page, app, ui);
      if (!page.first_job) page.query_key.reset();
    }
  }
  // 9. Refresh.
  if (page.next != 0) {
    const auto interval = ImGui::GetIO().AppFocusLost ? 20s : 4s;
    const auto now = Clock::now();
    auto remaining = Clock::duration::zero();
    // Focused and refreshed 1.5 seconds ago, 2.5 seconds remain, and the repaint below is asked
    // for after 2500 ms. With no earlier refresh the remainder is zero and one is due now.
    if (page.last_refresh && now - *page.last_refresh < interval) remaining = interval - (now - *page.last_refresh);
    if (!page.newer_job && (away || remaining == Clock::duration::zero())) {
      if (auto client = client_of(app)) {
        // Counted from the start of the fetch, so a failing one is also retried at the interval
        // and not on every frame.
        page.last_refresh = now;
        remaining = interval;
        page.newer_job = spawn_ui_job<ActivityFetch>(
            app.state.executor, ui.repainter(),
            fetch_newer_activity(*client, activity_query(page.filter, wall_now_ms()), page.highest_id));
      }
    }
    // While a slow fetch is overdue the remainder is zero; the floor of 100 ms keeps the page from
    // repainting without pause.
    ui.request_repaint_after(
        std::max<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(remaining), 100ms));
  } else if (away && page.error) {
    // The first fetch failed and the user has come back to the page: the query is started afresh
    // on the next pass, which is requested at once.
    page.query_key.reset();
    ui.request_repaint_after(0ms);
  }

  // 13. Header and tools.
  bool remove_marker = page.show_all_requested;
  page.show_all_requested = false;
  std::optional<std::uint64_t> set_marker;
  page_header("Activity", "Who did what, where and when", [&] { set_marker = tools(page, app, ui, remove_marker); });

  // 14. Filters.
  const auto options = filter_options(page, app);
  // Taken after the marker was renewed, so a later difference shows an edit made in this pass.
  const auto before = page.filter;
  filters_row(page, options);
  vspace(4);

  // 15. Cleared notice.
  if (page.filter.cleared != 0) {
    muted_label("Only activity since you cleared the list on " +
                local_text(local_time_of(page.filter.cleared), "%-d %b at %H:%M") + ".");
    ImGui::SameLine();
    if (text_button("Show all again")) page.show_all_requested = true;
    vspace(4);
  }
  // 16. People's names.
  if (page.people_error && !page.error) {
    bool retry = false;
    warning_notice(
        std::string("Could not load people's names.") + (page.people_loaded ? " What you see may be out of date." : ""),
        std::nullopt, retry);
    if (retry) {
      page.people_error.reset();
      // The people step has already run in this pass, so the new fetch starts on the next one.
      page.people_wanted = true;
    }
    vspace(6);
  }
  // 17. The check banner.
  if (page.log_check) {
    const Rgba c = log_check_colour(*page.log_check);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(colour::card));
    ImGui::PushStyleColor(ImGuiCol_Border, vec4(c.at(0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, points(10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {points(16), points(12)});
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
    // The variant is tested first because std::get throws when it holds another alternative. A
    // report with problems gets a taller box.
    const bool with_problems = std::holds_alternative<LogCheckReport>(page.log_check->state) &&
                               !std::get<LogCheckReport>(page.log_check->state).problems.empty();
    const float h = with_problems ? points(250) : points(130);
    ImGui::BeginChild("log-check", {ImGui::GetContentRegionAvail().x, h}, true,
                      ImGuiWindowFlags_AlwaysUseWindowPadding);
    bool show = false, dismiss = false;
    log_check_banner(*page.log_check, page.highest_id, show, dismiss);
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (show) {
      // The other filters are cleared first, or they could hide some of the failed records. Rows
      // are built after this, so the change shows in the same pass.
      reset_filter(page.filter);
      page.filter.kind = kind_failed_checks;
    }
    if (dismiss) page.log_check.reset();
    vspace(6);
  }
  // 18. Rows.
  const bool filter_changed = !page.rows_filter || *page.rows_filter != page.filter;
  // Rows are rebuilt only when the filter or the generation has changed. A changed filter also
  // scrolls to the top; newly arrived records alone do not, so the reader keeps their place.
  if (filter_changed || page.rows_generation != page.generation) {
    if (filter_changed || before != page.filter) page.scroll_to_top = true;
    build_activity_rows(page, wall_now_ms());
  }
  // 19. Fetch error.
  bool list_drawn = true;
  if (page.error) {
    bool retry = false;
    warning_notice(std::string("Could not read the activity log.") +
                       (page.records.empty() ? "" : " Trying again; what you see may be out of date."),
                   page.error, retry);
    if (retry) {
      // Forgetting the last refresh makes one due on the next pass. If no first answer ever came
      // there is nothing to refresh, so the query itself is restarted instead.
      page.last_refresh.reset();
      page.error.reset();
      if (page.next == 0) page.query_key.reset();
    }
    if (page.records.empty()) list_drawn = false;
  }
  // Filling comes before the choice of what to draw, so a load started here shows the spinner and
  // not a brief empty state. It pauses on an error, which would otherwise start a new attempt on
  // every pass.
  if (list_drawn) {
    // 20. Filling.
    if (page.next > 1 && page.matching < fill_below && !page.first_job && page.records.size() <= fill_at_most &&
        !page.error)
      load_older(page, app, ui, activity_fill_older);
    if (page.matching > 0) {
      // 21. The list.
      ImGui::BeginChild("activity", {0, 0}, false);
      activity_list(page, ui);
      centred_footer(page, app, ui);
      ImGui::EndChild();
    } else if (key.empty()) {
      // Nothing is fetched without a network: say so rather than wait.
      empty_state(Icon::activity, "Not in a network yet",
                  "Join a network or start one. Who did what on its machines appears here.");
    } else if (page.older_job || page.first_job || (page.next == 0 && !page.error)) {
      vspace(40);
      spinner();
      if (page.older_job) {
        ImGui::SameLine();
        muted_label("Searching. " + count_noun(page.records.size(), "record", "records") + " checked so far.");
      }
    } else {
      // 22. Empty states.
      if (!is_default_filter(page.filter)) {
        empty_state(Icon::search, "Nothing matches these filters", "Try a longer time or fewer filters.", [&] {
          if (plain_button(std::nullopt, "Clear filters")) reset_filter(page.filter);
        });
        centred_footer(page, app, ui);
      } else if (page.filter.cleared == 0) {
        empty_state(Icon::activity, "Nothing has happened yet",
                    "Commands, shells, file transfers and changes to the network appear here.");
      } else {
        empty_state(Icon::activity, "Nothing new since you cleared the list",
                    "New activity appears here. Nothing was removed from the log.", [&] {
                      // The tools row holds a button of the same words.
                      ImGui::PushID("cleared empty");
                      if (plain_button(std::nullopt, "Show all again")) page.show_all_requested = true;
                      ImGui::PopID();
                    });
        centred_footer(page, app, ui);
      }
    }
  }
  // 23. A chosen keep period.
  apply_pending_keep(page, app, ui);
  // 24. The cleared marker.
  if (!key.empty() && (remove_marker || set_marker)) {
    // Removing wins when both are asked for, and the marker is read only when removal is not, in
    // which case the outer condition guarantees it is set.
    auto& cleared = app.state.settings.prefs.activity_cleared;
    if (remove_marker)
      cleared.erase(key);
    else
      cleared[key] = *set_marker;
    if (auto saved = save_prefs(app.state.settings.prefs, app.state.settings.state_dir); !saved)
      error_toast(app.state, "Could not save your settings: " + saved.error().text());
    // The next pass copies the new marker into the filter, which changes the query key and fetches
    // the list again.
    ui.request_repaint_after(0ms);
  }
}

}  // namespace quorvel::desktop
