/*
 * Runs this device's side of the console on the network's website: run_website_console advances it
 * once per frame, while console_info and website_console_dialogs draw it. Requests to the network
 * are coroutine jobs held in WebsiteConsole, and a take function collects each outcome in a later
 * frame. Opening a link moves `own` from None to Opening, and to Opened once the network reports a
 * new console. Only while it is Opened are wishes watched for, described, shown and answered, one
 * at a time. When the network, the device or the admin role changes, everything is reset except a
 * yes that is being carried out.
 */
#include "desktop/netset/website_console.hpp"

#include <imgui.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/control/browser_address.hpp"
#include "mesh/control/console_client.hpp"
#include "web/plain_text.hpp"
#include "web/wish_answer.hpp"
#include "web/wish_preview.hpp"

namespace quorvel::desktop {

namespace {

const Logger& console_log() {
  static const Logger logger = log_for("quorvel::app::console");
  return logger;
}

constexpr std::string_view console_ended_text = "The console on the website has ended";

// Two reports mean the same console when origin and start time both agree. One opened again from
// the same place has another start time and counts as new.
bool same_console(const proto::OpenConsole& a, const proto::OpenConsole& b) {
  return a.from == b.from && a.since_ms == b.since_ms;
}

// Gives nothing when there is no rules client at the moment, so each caller tests it before it
// starts a job.
std::optional<mesh::RulesClient> console_client(const AppState& state) {
  auto client = rules_client_of(state);
  if (client) client->limit = console_request_limit;
  return client;
}

bool link_up(const AppState& state) { return state.link.state.status == LinkStatus::connected; }

// ---- jobs ----------------------------------------------------------------------------
// Every awaited call is made a statement before its wait: g++ 12 destroys
// the argument temporaries of an awaited call twice.

Task<Result<proto::console_answer::State>> ask_state(mesh::RulesClient client) {
  auto asking = mesh::console_state(client);
  co_return co_await std::move(asking);
}

// Returns the link together with the console that was open before. advance_own needs that one to
// tell the new console from the old.
Task<Result<OpenedLink>> open_console_link(mesh::RulesClient client, std::string website) {
  auto opening = mesh::open_website_console(client, std::move(website));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail(std::move(opened).error());
  co_return OpenedLink{std::move(opened->state.open), std::move(opened->address)};
}

Task<Result<NoValue>> end_console(mesh::RulesClient client) {
  auto closing = mesh::close_console(client);
  auto closed = co_await std::move(closing);
  if (!closed) co_return fail(std::move(closed).error());
  co_return NoValue{};
}

// An empty optional in a successful result means that no wish came; it is not a failure.
Task<Result<std::optional<proto::AskedWish>>> watch_for_wish(mesh::RulesClient client) {
  auto asking = mesh::next_console_wish(client);
  co_return co_await std::move(asking);
}

// The shared pointer keeps the release cache alive during the wait, even if the WebsiteConsole
// that started the job is reset. `arrived` is passed through unchanged, so the time spent on
// describing counts against the wish's lifetime.
Task<Result<DescribedWish>> describe_asked_wish(web::WishEnv env, std::shared_ptr<mesh::ReleaseCache> releases,
                                                crypto::EndpointId release_key, proto::AskedWish wish,
                                                ConsoleClock::time_point arrived) {
  auto describing = web::describe_wish(env, *releases, release_key, wish);
  web::WishView view = co_await std::move(describing);
  co_return DescribedWish{std::move(wish), std::move(view), arrived, std::nullopt};
}

// The result tells whether the console was ended too. With `end`, both requests are made before
// either failure is returned, and a failed close is reported ahead of a failed answer.
Task<Result<bool>> no_to_wish(mesh::RulesClient client, std::uint64_t wish, bool end) {
  auto answering = mesh::answer_console_wish(client, wish, proto::wish_outcome::No{});
  auto answered = co_await std::move(answering);
  // The console is closed when asked even if the answer did not get through:
  // a website that keeps wishing must not keep its console for that.
  if (!end) {
    if (!answered) co_return fail(std::move(answered).error());
    co_return false;
  }
  auto closing = mesh::close_console(client);
  auto closed = co_await std::move(closing);
  if (!closed) co_return fail(std::move(closed).error());
  if (!answered) co_return fail(std::move(answered).error());
  co_return true;
}

// The control plane hears the yes before anything changes, so that the
// website knows the wish is being made; then the wish is carried out and
// the website told how it went.
Task<Result<YesOutcome>> yes_to_wish(web::WishEnv env, DescribedWish wish) {
  const std::uint64_t id = wish.wish.id;
  auto saying = mesh::answer_console_wish(env.client, id, proto::wish_outcome::Yes{});
  auto said = co_await std::move(saying);
  // Stops before anything is carried out, as the text says.
  if (!said)
    co_return fail(std::move(said).error().context("your network did not take the yes, so nothing was changed"));
  // From here on the job succeeds whatever happens, and trouble is recorded in the outcome. A
  // failed result would lose the summary and the tickets of a change that was made in part.
  YesOutcome out;
  proto::WishOutcome report = proto::wish_outcome::Done{};
  auto carrying = web::answer_wish(env, wish.wish, wish.view);
  auto answer = co_await std::move(carrying);
  if (!answer) {
    out.problem = as_sentence(answer.error().text());
    // Nothing was done, so the report has the problem alone. When the wish was carried out with a
    // warning, the other branch sends both texts, and the website still gets a Failed.
    report = wish_answer_text({}, *out.problem);
  } else {
    out.summary = answer->text;
    out.problem = answer->warning;
    // The tickets go only into the local outcome. The report to the website is built from the text
    // and the warning.
    for (auto& ticket : answer->tickets)
      out.made.push_back(MadeOnWish{ticket.until_ms, std::move(ticket.hint), std::move(ticket.line)});
    report = wish_answer_text(trim(answer->text), answer->warning);
  }
  auto telling = mesh::answer_console_wish(env.client, id, std::move(report));
  // The change is already made by now, so a report that does not get through is kept beside the
  // result instead of replacing it.
  if (auto told = co_await std::move(telling); !told) out.report_failure = told.error().text();
  co_return out;
}

// ---- the page file -------------------------------------------------------------------

void remove_console_file(const std::filesystem::path& folder) {
  // Errors are dropped on purpose: usually there is just no file to remove.
  std::error_code ignored;
  std::filesystem::remove(folder / console_file_name, ignored);
}

// The browser gets a file, never the link on its command line, where every
// user of the computer could read the link's secret.
Result<std::filesystem::path> write_console_file(const std::filesystem::path& folder, std::string_view link) {
  // The earlier file goes first, so that an old link does not stay behind when the new file cannot
  // be written.
  remove_console_file(folder);
  const auto path = folder / console_file_name;
  if (auto written = write_private_file(path, console_page_text(link)); !written)
    return fail(std::move(written).error());
  return path;
}

// The pair holds the file's path and the time when it is due to go. Calling this with no file does
// nothing.
void drop_page_file(WebsiteConsole& c) {
  if (!c.page_file) return;
  std::error_code ignored;
  std::filesystem::remove(c.page_file->first, ignored);
  c.page_file.reset();
}

// ---- the steps of a frame -------------------------------------------------------------

void advance_own(WebsiteConsole& c, const std::optional<proto::OpenConsole>& open, ConsoleClock::time_point now) {
  // While Opening, a reported console counts as this app's own only if it differs from the one
  // open before. If that was from A since 1000, a report of A since 1000 is still the old one and
  // A since 5000 is ours. If none shows up by the deadline, the attempt is given up.
  if (auto* opening = std::get_if<own_console::Opening>(&c.own)) {
    if (open && (!opening->before || !same_console(*open, *opening->before)))
      c.own = own_console::Opened{*open, {}, now, 0};
    else if (now >= opening->deadline)
      c.own = own_console::None{};
  } else if (auto* opened = std::get_if<own_console::Opened>(&c.own)) {
    // The session ends when its console is gone, when another one took its place, or when it has
    // lasted own_console_lasts.
    if (!open || !same_console(*open, opened->console) || now - opened->opened_at >= own_console_lasts)
      c.own = own_console::None{};
  }
}

void take_yes(WebsiteConsole& c, AppState& state) {
  auto outcome = take_job_result(c.yes_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(state, as_sentence(failed->text));
    return;
  }
  // A yes can bring a summary, a problem, or both. With both, the toast has what was done followed
  // by what failed; the trim removes the leading blank when the summary is empty.
  auto& yes = std::get<Done<YesOutcome>>(*outcome).value;
  if (yes.problem)
    error_toast(state, std::string(trim(yes.summary + " " + *yes.problem)));
  else
    success_toast(state, yes.summary.empty() ? std::string("Done.") : "Done. " + yes.summary);
  // Told separately, because the change itself may well have worked.
  if (yes.report_failure)
    error_toast(state, as_sentence("the website was not told how it went: " + *yes.report_failure));
  // The made tickets open their dialog through `outcome`, and `changed` makes run_website_console
  // show the window for it.
  if (!yes.made.empty()) {
    c.outcome = std::move(yes.made);
    c.changed = true;
  }
}

void take_state(WebsiteConsole& c, AppState& state, ConsoleClock::time_point now) {
  auto outcome = take_job_result(c.state_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    // The last known website and console stay in place; console_info then warns that they may be
    // out of date.
    c.error = failed->text;
    return;
  }
  auto& answer = std::get<Done<proto::console_answer::State>>(*outcome).value;
  // Read before `website` is overwritten below. The first answer after a start or a reset
  // therefore gives no toast about a console that was already open.
  const bool known_before = std::holds_alternative<std::string>(c.website);
  if (answer.open && known_before && (!c.console_open || !same_console(*c.console_open, *answer.open)))
    success_toast(state, "Your console is open on the website, from " + answer.open->from);
  // Runs on each successful answer and is the only way from Opening to Opened.
  advance_own(c, answer.open, now);
  if (answer.site)
    c.website = *answer.site;
  else
    c.website = NoWebsite{};
  c.console_open = answer.open;
  c.error.reset();
}

void take_open(WebsiteConsole& c, AppState& state, ConsoleClock::time_point now) {
  auto outcome = take_job_result(c.open_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(state, as_sentence(failed->text));
    return;
  }
  auto& opened = std::get<Done<OpenedLink>>(*outcome).value;
  // Set before the page is shown, since the wait for the new console begins with the link.
  c.own = own_console::Opening{opened.before, now + console_opening_lasts};
  drop_page_file(c);
  const auto& folder = state.settings.state_dir;
  auto written = write_console_file(folder, opened.link);
  if (!written) {
    // A failed write may have left part of a file with the link in it.
    remove_console_file(folder);
    error_toast(state, as_sentence(written.error().text()));
    return;
  }
  if (auto shown = mesh::open_browser(written->string()); !shown) {
    remove_console_file(folder);
    error_toast(state, as_sentence(shown.error().text()));
    return;
  }
  // The browser reads the file on its own time after this call, so it is not removed at once but
  // when its time is up.
  c.page_file.emplace(*written, now + console_file_lasts);
  // The state is asked again soon: the website enters within moments.
  c.last_state_ask.reset();
}

void take_end(WebsiteConsole& c, AppState& state) {
  auto outcome = take_job_result(c.end_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(state, as_sentence(failed->text));
    return;
  }
  drop_page_file(c);
  remove_console_file(state.settings.state_dir);
  // While the website is still being looked for, `console_open` is left alone.
  if (!std::holds_alternative<WebsiteLooking>(c.website)) c.console_open.reset();
  // A state request under way may have been asked before the end and would bring the ended console
  // back. It is dropped, and clearing the last ask makes a new one due at once.
  c.state_job.reset();
  c.last_state_ask.reset();
  success_toast(state, std::string(console_ended_text));
}

// How often to ask depends on what is going on: at the open pace while a console is open or `own`
// is not None, at the page pace while the page is shown, and otherwise not at all after the first
// ask.
void ask_state_when_due(WebsiteConsole& c, AppState& state, UiContext& ui, ConsoleClock::time_point now) {
  std::optional<ConsoleClock::duration> every;
  if (std::holds_alternative<std::string>(c.website) && c.console_open)
    every = console_poll_open;
  else if (!std::holds_alternative<own_console::None>(c.own))
    every = console_poll_open;
  else if (c.last_page_pass + 1 >= ui.frame_number())
    every = console_poll_page;
  if (link_up(state) && !c.state_job && (!c.last_state_ask || (every && now - *c.last_state_ask >= *every))) {
    if (auto client = console_client(state)) {
      c.state_job = spawn_ui_job<proto::console_answer::State>(state.executor, ui.repainter(), ask_state(*client));
      c.last_state_ask = now;
    }
  }
  // Frames are drawn on demand, so the next ask needs a wake-up. Rounding up avoids waking a
  // fraction too early and finding nothing due.
  if (every) ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*every));
}

web::WishEnv wish_env(const DesktopApp& app, mesh::RulesClient client) {
  web::WishEnv env;
  env.client = std::move(client);
  if (app.state.link.network_id) env.network = *app.state.link.network_id;
  return env;
}

void take_watch(DesktopApp& app, WebsiteConsole& c, UiContext& ui, ConsoleClock::time_point now) {
  auto outcome = take_job_result(c.watch_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    // Only logged, because watch_when_due starts another watch after the gap; a toast each time
    // would flood the user.
    console_log().info("no wish from the website: {}", failed->text);
    return;
  }
  auto& wish = std::get<Done<std::optional<proto::AskedWish>>>(*outcome).value;
  if (!wish) return;
  auto* opened = std::get_if<own_console::Opened>(&c.own);
  // The time is checked here as well, because advance_own runs only when a state answer comes in.
  // A wish that arrives after the session's end is dropped.
  if (!opened || now - opened->opened_at >= own_console_lasts) return;
  // Each wish id is taken up once per console session, even if the network hands it out again.
  if (std::find(opened->taken.begin(), opened->taken.end(), wish->id) != opened->taken.end()) return;
  auto client = console_client(app.state);
  if (!client) return;
  // Noted only after a client was found. Otherwise a wish that could not be described now would be
  // passed over the next time too.
  opened->taken.push_back(wish->id);
  c.describe_started = now;
  c.describe_job = spawn_ui_job<DescribedWish>(
      app.state.executor, ui.repainter(),
      describe_asked_wish(wish_env(app, *client), c.releases, app.updates.release_key, std::move(*wish), now));
}

void take_describe(WebsiteConsole& c, AppState& state) {
  auto outcome = take_job_result(c.describe_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(state, as_sentence(failed->text));
    return;
  }
  // The wish now waits for its dialog, and `changed` brings the window up for it.
  c.wish = std::move(std::get<Done<DescribedWish>>(*outcome).value);
  c.changed = true;
}

void take_no(WebsiteConsole& c, AppState& state) {
  auto outcome = take_job_result(c.no_job);
  if (!outcome) return;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(state, as_sentence(failed->text));
    return;
  }
  // True means that the console was closed along with the no, so what is known about it is asked
  // again at once.
  if (std::get<Done<bool>>(*outcome).value) {
    c.state_job.reset();
    c.last_state_ask.reset();
    success_toast(state, std::string(console_ended_text));
  } else {
    success_toast(state, "Nothing was changed");
  }
}

// Needs an owner and a client; without either nothing starts. The outcome arrives in take_end.
void start_end(WebsiteConsole& c, AppState& state, UiContext& ui) {
  if (!c.owner) return;
  if (auto client = console_client(state))
    c.end_job = spawn_ui_job<NoValue>(state.executor, ui.repainter(), end_console(*client));
}

// One more wish without a yes; true when that ended the console session.
bool count_without_yes(WebsiteConsole& c) {
  // Counts refusals and lapsed wishes in a row; wish_dialog sets the count back to 0 on a yes.
  // With a limit of 3, the first two calls return false, and the third drops the session and
  // returns true. Without an Opened session nothing is counted.
  auto* opened = std::get_if<own_console::Opened>(&c.own);
  if (!opened) return false;
  if (++opened->without_yes < wishes_without_yes_limit) return false;
  c.own = own_console::None{};
  return true;
}

// A wish left unanswered counts like a no. The count has to be made after the wish is cleared but
// before the toast, as it decides which text is shown and whether the console is ended.
void lapse_wish(WebsiteConsole& c, AppState& state, UiContext& ui, ConsoleClock::time_point now) {
  if (!c.wish || now - c.wish->arrived < wish_lasts) return;
  c.wish.reset();
  if (count_without_yes(c)) {
    success_toast(state, fmt::format("Nothing was changed. {} wishes in a row got no yes, so this app takes no more "
                                     "from that console, and ends it",
                                     wishes_without_yes_limit));
    start_end(c, state, ui);
  } else {
    success_toast(state, "Nothing was changed: the website's wish was not answered in time");
  }
}

void watch_when_due(WebsiteConsole& c, AppState& state, UiContext& ui, ConsoleClock::time_point now) {
  const auto* opened = std::get_if<own_console::Opened>(&c.own);
  // Without a running session the watch and a description under way are dropped, and a wish on the
  // screen is withdrawn. The yes and no jobs are left alone, because an answer already given is
  // still to be finished.
  if (!opened || now - opened->opened_at >= own_console_lasts) {
    c.watch_job.reset();
    c.describe_job.reset();
    c.last_watch_start.reset();
    c.describe_started.reset();
    if (c.wish) {
      c.wish.reset();
      success_toast(state, "The console on the website ended, so nothing was changed");
    }
    return;
  }
  // One wish at a time: no new watch starts while a wish is being described, shown or answered.
  const bool busy = c.watch_job || c.describe_job || c.no_job || c.yes_job || c.wish;
  // The gap is measured from the start of the last watch, so one that ran longer than the gap is
  // followed by the next without a pause.
  if (!busy && link_up(state) && (!c.last_watch_start || now - *c.last_watch_start >= wish_watch_gap)) {
    if (auto client = console_client(state)) {
      c.watch_job =
          spawn_ui_job<std::optional<proto::AskedWish>>(state.executor, ui.repainter(), watch_for_wish(*client));
      c.last_watch_start = now;
    }
  }
  ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(wish_watch_gap));
}

// Saves the website for this network and opens the console there.
void use_website(WebsiteConsole& c, AppState& state, UiContext& ui, const std::string& address) {
  if (!c.owner || !state.link.control) return;
  auto& prefs = state.settings.prefs;
  // The address is stored with the id of the control plane it belongs to. console_buttons compares
  // that id, so an address saved for another network does not count.
  prefs.website = Website{crypto::format_endpoint_id(*state.link.control), address};
  // Saved before the link is asked for; if that fails, no console is opened.
  if (auto saved = save_prefs(prefs, state.settings.state_dir); !saved) {
    error_toast(state, as_sentence(std::string(could_not_save_settings) + ": " + saved.error().text()));
    return;
  }
  if (auto client = console_client(state))
    c.open_job = spawn_ui_job<OpenedLink>(state.executor, ui.repainter(), open_console_link(*client, address));
}

// ---- drawing ---------------------------------------------------------------------------

// A muted text that wraps where the card's wrap is set: the kit's muted
// label wraps at the window's edge, beyond the card.
void card_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  record_item(text, false);
}

void mono_label(std::string_view text) {
  ImGui::PushFont(ui_fonts().mono);
  plain_label(text);
  ImGui::PopFont();
}

void console_buttons(DesktopApp& app, UiContext& ui, WebsiteConsole& c, const std::string& address) {
  auto& state = app.state;
  // Disabled while requests run, so that a second click cannot replace a job under way.
  ImGui::BeginDisabled(c.requests_running());
  const bool open = c.console_open.has_value();
  if (icon_button(std::nullopt, open ? "Open again" : "Open in the browser", accent_colours)) {
    const auto& saved = state.settings.prefs.website;
    // The saved address counts only if it was saved for this control plane. A first address is
    // used without a question; one that differs from the saved one goes to the confirming dialog
    // through `other_address`.
    const bool ours = saved && state.link.control && saved->control == crypto::format_endpoint_id(*state.link.control);
    if (ours && saved->address != address)
      c.other_address = address;
    else
      use_website(c, state, ui, address);
  }
  if (open && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) solid_tooltip("The one that is open ends");
  if (open) {
    ImGui::SameLine();
    if (icon_button(std::nullopt, "End it", danger_colours)) {
      // Dropped before the request is even sent, so that no further wish is taken from a console
      // the user wants gone.
      c.own = own_console::None{};
      start_end(c, state, ui);
    }
  }
  ImGui::EndDisabled();
  if (c.requests_running()) {
    ImGui::SameLine();
    spinner();
  }
}

// Only reports the answer through `yes` and `no`; wish_dialog acts on it after the dialog is
// drawn.
void wish_body(const DescribedWish& w, bool may_yes, ConsoleClock::time_point now, bool& yes, bool& no) {
  muted_label("Somebody in the console that you opened on the website asks for this. This is what it changes:");
  vspace(4);
  // As high as its rows were in the frame before, up to 380 points; then
  // it scrolls.
  static std::pair<std::uint64_t, float> measured{0, 0.f};
  // A wish not measured yet gets the full 380 points. If its rows need 120, the first frame is
  // drawn at 380 and the next at 120.
  const float height = measured.first == w.wish.id && measured.second > 0 ? measured.second : points(380);
  ImGui::BeginChild("##wish-changes", {0, std::min(points(380), height)}, false);
  for (const auto& item : w.view.items) {
    vspace(4);
    if (item.stands_out) {
      badge("Stands out", colour::warning);
      ImGui::SameLine();
    }
    const std::string title = web::wish_sentence(item.title);
    if (item.stands_out)
      coloured_label(title, colour::warning);
    else
      plain_label(title);
    if (item.code) {
      muted_label("Its code:");
      ImGui::SameLine();
      mono_label(*item.code);
    }
    for (const auto& line : item.lines) {
      ImGui::Indent(points(12));
      muted_label(line);
      ImGui::Unindent(points(12));
    }
  }
  // The cursor's position inside the child counts the rows scrolled out of view too, so this is
  // the full height and does not change with scrolling.
  const float content = ImGui::GetCursorPosY() + ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  if (measured.first != w.wish.id || measured.second != content) {
    measured = {w.wish.id, content};
    // Asks for another frame at once, so that the first guess at the height is hardly seen.
    repaint_after(std::chrono::milliseconds(0));
  }
  if (w.view.error)
    notice_box(colour::error, *w.view.error);
  else if (w.view.stands_out)
    notice_box(colour::warning, "This stands out. Say yes only if you asked for it yourself, just now.");
  muted_label(fmt::format("Without an answer nothing changes, in {} min.", wish_minutes_left(now - w.arrived)));
  vspace(8);
  // A wish that the app cannot carry out has no yes button; No is then the only answer.
  if (!w.view.error) {
    ImGui::BeginDisabled(!may_yes);
    if (icon_button(std::nullopt, "Yes, make the change", w.view.stands_out ? danger_colours : accent_colours))
      yes = may_yes;
    ImGui::EndDisabled();
    ImGui::SameLine();
  }
  if (plain_button(std::nullopt, "No")) no = true;
}

void wish_dialog(DesktopApp& app, UiContext& ui, WebsiteConsole& c, ConsoleClock::time_point now) {
  auto& w = *c.wish;
  // Set when the dialog is first drawn, not when the wish arrived, because the wait below is about
  // what the user has had in view.
  if (!w.first_shown) w.first_shown = now;
  const auto shown_for = now - *w.first_shown;
  // For its first second the dialog takes no yes, so that a click meant for whatever was there
  // before cannot agree to a change.
  const bool first_second = shown_for < std::chrono::seconds(1);
  const bool may_yes = !w.view.error && !first_second && now - w.arrived < wish_lasts;
  // The first wake-up comes when the yes button is due to be enabled; after that one a second
  // keeps the minutes left up to date.
  if (first_second)
    ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(std::chrono::seconds(1) - shown_for));
  else
    ui.request_repaint_after(std::chrono::seconds(1));
  bool yes = false, no = false;
  // Only an answer closes it: a stray click beside it says nothing.
  modal_dialog("website-wish", wish_title(w), 540, [&](bool&) { wish_body(w, may_yes, now, yes, no); });
  if (!yes && !no) return;
  auto& state = app.state;
  // Taken out before any job starts: the dialog is gone in the next frame, and the same wish
  // cannot be answered twice.
  DescribedWish taken = std::move(*c.wish);
  c.wish.reset();
  auto client = console_client(state);
  if (yes) {
    // A yes breaks the row of refusals that count_without_yes keeps.
    if (auto* opened = std::get_if<own_console::Opened>(&c.own)) opened->without_yes = 0;
    if (!client) {
      error_toast(state, "Your network does not answer now, so nothing was changed.");
      return;
    }
    c.yes_job = spawn_ui_job<YesOutcome>(state.executor, ui.repainter(), yes_to_wish(wish_env(app, *client), taken));
    return;
  }
  // When this no reaches the limit, the session is over here at once, and `end` makes the job
  // close the console on the network as well.
  const bool end = count_without_yes(c);
  if (end)
    success_toast(state,
                  fmt::format("You said no {} times in a row, so this app takes no more wishes from that console",
                              wishes_without_yes_limit));
  if (client) c.no_job = spawn_ui_job<bool>(state.executor, ui.repainter(), no_to_wish(*client, taken.wish.id, end));
}

void tickets_dialog(WebsiteConsole& c) {
  // Wall-clock time since the epoch, as the tickets' expiry times are compared with it;
  // ConsoleClock serves only for the waits in this app.
  const std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const bool open = modal_dialog("website-tickets", "Made on the website's wish", 520, [&](bool& close) {
    muted_label("These are shown here only, not on the website. Copy them before you close this.");
    for (std::size_t i = 0; i < c.outcome->size(); ++i) {
      const auto& made = (*c.outcome)[i];
      // The rows use the same widgets, so each needs its own id scope, or ImGui would mix them up.
      ImGui::PushID(static_cast<int>(i));
      vspace(6);
      plain_label(made.label);
      code_box(made.text);
      // A ticket already past its time counts as 0 left instead of wrapping round in the unsigned
      // subtraction. One without an expiry shows no line.
      if (made.expires_ms)
        muted_label("It works for " + time_left_text(*made.expires_ms > now_ms ? *made.expires_ms - now_ms : 0) + ".");
      ImGui::PopID();
    }
    vspace(8);
    if (accent_button(std::nullopt, "Done")) close = true;
  });
  // Closing drops the tickets' texts, and this dialog cannot show them again.
  if (!open) c.outcome.reset();
}

void other_website_dialog(WebsiteConsole& c, AppState& state, UiContext& ui) {
  // The buttons only set flags, because the dialog's body still reads `other_address` while it is
  // being drawn.
  bool use = false, cancel = false;
  const std::string old = state.settings.prefs.website ? state.settings.prefs.website->address : std::string();
  const bool open = modal_dialog("other-website", "The website has another address", 460, [&](bool&) {
    muted_label("Until now it was");
    mono_label(old);
    muted_label("and your server now says it is");
    mono_label(*c.other_address);
    vspace(6);
    muted_label(
        "Whoever runs that website can read what the console shows. Go on only when you know that it moved there.");
    vspace(8);
    if (icon_button(std::nullopt, "Use the new address", danger_colours)) use = true;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) cancel = true;
  });
  if (use) {
    // Copied first: use_website takes a reference, and the reset destroys the string it would
    // point to.
    const std::string address = *c.other_address;
    c.other_address.reset();
    use_website(c, state, ui, address);
  } else if (cancel || !open) {
    c.other_address.reset();
  }
}

}  // namespace

bool WebsiteConsole::own_opened_now(ConsoleClock::time_point now) const {
  // Checks the age itself, since `own` may still say Opened when no state answer has come in for a
  // while.
  const auto* opened = std::get_if<own_console::Opened>(&own);
  return opened && now - opened->opened_at < own_console_lasts;
}

// Joins what was done and what failed into one text for the website. "Two devices removed." with
// the failure "no answer" becomes "Two devices removed. Then this failed: no answer".
proto::WishOutcome wish_answer_text(std::string_view message, std::optional<std::string_view> failure) {
  constexpr std::size_t most = 400;
  std::string text = !failure          ? std::string(message)
                     : message.empty() ? std::string(*failure)
                                       : fmt::format("{} Then this failed: {}", message, *failure);
  if (text.size() > most) {
    // The limit is in bytes, while UTF-8 characters can take several. If a two-byte character sits
    // at 399 and 400, byte 400 is a continuation byte, so the cut moves back to 399. The dots come
    // on top, which makes 403 bytes at most.
    std::size_t end = most;
    // A character whose bytes straddle the limit goes whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    text += "...";
  }
  // Any failure makes the outcome Failed, even when part of the wish was done.
  if (failure) return proto::wish_outcome::Failed{std::move(text)};
  return proto::wish_outcome::Done{std::move(text)};
}

void run_website_console(DesktopApp& app, UiContext& ui) {
  auto& c = app.settings_pages.console;
  auto& state = app.state;
  const auto now = ConsoleClock::now();
  // Only an admin's device that is in a network and has an endpoint owns a console; for others
  // `wanted` stays empty and the steps below are skipped.
  std::optional<ConsoleOwner> wanted;
  if (state.link.network_id && state.link.me && state.link.is_admin() && state.endpoint)
    wanted = ConsoleOwner{*state.link.network_id, state.endpoint->id()};
  if (wanted != c.owner) {
    // Must come before the reset, which would forget the file's path and leave the link on the
    // disk.
    drop_page_file(c);
    // A change already agreed to is carried over the reset, so that its result is still told.
    // take_yes therefore runs even without an owner.
    auto yes = std::move(c.yes_job);
    c = WebsiteConsole{};
    c.owner = wanted;
    c.yes_job = std::move(yes);
  }
  take_yes(c, state);
  if (c.owner) {
    // Outcomes are taken before new work is started, so that a finished job makes room for the
    // next in the same frame. lapse_wish comes before watch_when_due, which can then start a new
    // watch right after a wish ran out.
    take_state(c, state, now);
    take_open(c, state, now);
    take_end(c, state);
    if (c.page_file) {
      if (now >= c.page_file->second)
        drop_page_file(c);
      else
        ui.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(c.page_file->second - now));
    }
    ask_state_when_due(c, state, ui, now);
    take_watch(app, c, ui, now);
    take_describe(c, state);
    take_no(c, state);
    lapse_wish(c, state, ui, now);
    watch_when_due(c, state, ui, now);
  }
  // Set by a described wish or by new tickets: both wait for the user, who may not have the window
  // in view.
  if (c.changed) {
    c.changed = false;
    app.show_window(ui);
  }
}

void website_console_dialogs(DesktopApp& app, UiContext& ui) {
  auto& c = app.settings_pages.console;
  // One dialog at a time. A wish comes first because it runs out; tickets and the address question
  // wait until it is answered.
  if (c.wish) {
    wish_dialog(app, ui, c, ConsoleClock::now());
  } else if (c.outcome) {
    tickets_dialog(c);
  } else if (c.other_address) {
    other_website_dialog(c, app.state, ui);
  }
}

void console_info(DesktopApp& app, UiContext& ui) {
  auto& c = app.settings_pages.console;
  // Tells ask_state_when_due that the page is in view, which keeps the state polled even with no
  // console open.
  c.last_page_pass = ui.frame_number();
  const bool open = std::holds_alternative<std::string>(c.website) && c.console_open;
  // An empty item reserves the icon's place in the layout; the icon is then painted into that
  // rectangle.
  ImGui::Dummy({points(18), points(18)});
  paint_icon(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), Icon::browser,
             u32(colour::muted));
  ImGui::SameLine();
  heading_label("On the website");
  if (open) {
    ImGui::SameLine();
    badge("Open", colour::success);
  }
  vspace(2);
  if (std::holds_alternative<WebsiteLooking>(c.website)) {
    // Without any answer so far, the error is all there is to show. Once a website is known, an
    // error only adds a warning below.
    if (c.error)
      card_text(as_sentence(*c.error));
    else
      card_text("Looking for the website of your network\u2026");
    return;
  }
  if (std::holds_alternative<NoWebsite>(c.website)) {
    card_text("Your network has no website. Whoever runs its server can set one up.");
    return;
  }
  const std::string& address = std::get<std::string>(c.website);
  card_text(
      "It shows your people, devices, rules and activity. In a network with signed rules it can also ask for "
      "changes: then this app shows each one in its own words and asks you. Nothing changes without your yes "
      "here. Elsewhere it is for looking only.");
  vspace(6);
  mono_label(address);
  if (c.console_open) {
    const std::uint64_t now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    vspace(4);
    plain_label(fmt::format("Opened {}, from {}", time_ago(c.console_open->since_ms, now_ms), c.console_open->from));
    card_text("If that is not you, end it. Every time it is opened is in the activity too.");
    // True for a console opened elsewhere, and for one of this app's own that has passed
    // own_console_lasts.
    if (!c.own_opened_now(ConsoleClock::now()))
      card_text(
          "It was not opened by this app since it started, so it cannot ask for changes here. Open it again "
          "to ask for changes from it.");
  }
  if (c.error) {
    vspace(4);
    coloured_label("Your network does not answer. This may be out of date.", colour::warning);
  }
  vspace(8);
  console_buttons(app, ui, c, address);
}

// ---- texts ---------------------------------------------------------------------------------

std::string console_page_text(std::string_view link) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer><title>Quorvel</title>"
      "<meta http-equiv=refresh content=\"0;url={}\"><p>Opening the Quorvel console\u2026",
      link);
}

std::string time_left_text(std::uint64_t t) {
  // Takes milliseconds and rounds down. A unit gives way to the next only at two of it, so the
  // plurals always fit: 7,199,999 reads "119 minutes" and 7,200,000 reads "2 hours"; 172,799,999
  // reads "47 hours" and 172,800,000 "2 days".
  if (t < 60'000) return "less than a minute";
  if (t < 120'000) return "1 minute";
  if (t < 7'200'000) return fmt::format("{} minutes", t / 60'000);
  if (t < 172'800'000) return fmt::format("{} hours", t / 3'600'000);
  return fmt::format("{} days", t / 86'400'000);
}

std::uint64_t wish_minutes_left(ConsoleClock::duration since) {
  const auto lasts = std::chrono::duration_cast<std::chrono::seconds>(wish_lasts).count();
  // A started second counts as gone.
  const auto gone = std::chrono::ceil<std::chrono::seconds>(since).count();
  if (gone >= lasts) return 0;
  // A negative age counts as 0, so the result never exceeds the whole lifetime. Minutes are
  // rounded up: if wishes lasted 10 minutes, half a second would count as 1 gone, and (599 + 59) /
  // 60 gives 10; after 61 seconds (539 + 59) / 60 gives 9.
  const auto left = static_cast<std::uint64_t>(lasts - std::max<decltype(gone)>(gone, 0));
  return (left + 59) / 60;
}

std::string_view wish_title(const DescribedWish& wish) {
  // The error is tested first, because such a wish cannot be agreed to, whether it stands out or
  // not.
  if (wish.view.error) return "The website asks for something that this app does not do";
  if (wish.view.stands_out) return "The website asks for a change that stands out";
  return "The website asks for a change";
}

}  // namespace quorvel::desktop
