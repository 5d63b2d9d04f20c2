// The body of the Names tab: six cards, one for each part of the network's
// DNS settings. The body never changes the settings itself: a switch starts
// the tab's change job with one change; a remove button fills the question
// before a removal; a card's action opens the add dialog of its kind.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "base/clock.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/https_section.hpp"
#include "desktop/pages/names_parts.hpp"
#include "desktop/pages/network_cards.hpp"
#include "desktop/privnet/names_jobs.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/settings_cards.hpp"

namespace quorvel::desktop {

namespace {

namespace change = mesh::names::dns_change;
using proto::dns::DnsSettings;

constexpr float body_max_width = 820;
constexpr std::uint64_t day_ms = 86'400'000;
constexpr Rgba encrypted_green{123, 216, 143, 255};

// The text is a view, not a copy, so it must outlive the names_row call it is passed to; string
// literals do.
struct RowBadge {
  std::string_view text;
  Rgba colour;
};

// One removable row: a line across, the title with its badge, the muted
// text under it, and at the right a copy button for the title and the
// remove button; true in the frame the remove button was clicked.
bool names_row(const std::string& title, std::string_view text, std::optional<RowBadge> row_badge = std::nullopt) {
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(start, {start.x + width, start.y}, u32(colour::border));
  // The ids of the row's widgets hang on both title and text, since "##copy" is the same in every
  // row. A server listed for all names and again for one domain has the same title twice, and only
  // the text keeps the two rows' buttons apart. Both pushes are popped after the last button.
  ImGui::PushID(title.c_str());
  ImGui::PushID(text.data(), text.data() + text.size());
  // Two buttons of 28 points and a gap of 8 make 64 points, kept free at the right edge; the muted
  // text wraps 8 points before them.
  const float buttons = points(28 * 2 + 8);
  ImGui::SetCursorScreenPos({start.x, start.y + points(6)});
  ImGui::BeginGroup();
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(title);
  ImGui::PopFont();
  if (row_badge) {
    ImGui::SameLine();
    badge(row_badge->text, row_badge->colour);
  }
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour::muted));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - buttons - points(8));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  record_item(text, false);
  ImGui::EndGroup();
  // The group's rectangle gives the height the texts really took after wrapping. A row is at least
  // 40 points plus 6 below, so a short one is 46 high and its buttons, 28 high, start at 23 - 14 =
  // 9 points. A longer text pushes the bottom down and the buttons stay centred.
  const float bottom = std::max(ImGui::GetItemRectMax().y, start.y + points(40)) + points(6);
  const float middle = start.y + (bottom - start.y) / 2 - points(14);
  ImGui::SetCursorScreenPos({start.x + width - buttons, middle});
  copy_button("##copy", title, title);
  ImGui::SameLine(0, points(8));
  const bool removed = icon_only_button(Icon::trash, "Remove " + title);
  ImGui::PopID();
  ImGui::PopID();
  // The buttons left the cursor beside them. It goes back to the left edge at the row's bottom,
  // and the empty item makes the card count the full height, so the next row starts below this
  // one.
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({width, 0});
  return removed;
}

// Only fills the question; no change is started here. The dialog slot holds one dialog, so this
// replaces what was in it, and an error left from an earlier attempt is cleared so that it does
// not show under the new question.
void fill_removal(NamesTab& tab, std::string title, mesh::names::DnsChange removal, std::string explanation) {
  tab.form_error.reset();
  tab.dialog = NamesTab::Remove{std::move(title), std::move(removal), std::move(explanation)};
}

// Starts from a new form each time, so nothing typed into an earlier dialog carries over to
// another kind.
void open_add(NamesTab& tab, DnsFormKind kind) {
  tab.form_error.reset();
  DnsForm form;
  form.form_kind = kind;
  tab.dialog = std::move(form);
}

// A card: its frame, its header with the action that opens the add dialog
// of `kind`, then its rows.
void names_card(NamesTab& tab, const char* id, float width, std::string_view title, std::string_view description,
                std::optional<std::string_view> action, DnsFormKind kind, const std::function<void()>& rows) {
  framed_card(id, width, [&] {
    if (card_header_row(title, description, action)) open_add(tab, kind);
    vspace(6);
    rows();
  });
}

void domain_section(NamesTab& tab, const DnsSettings& s, const std::string& domain) {
  // The heading's face, one point smaller than a heading.
  ImGui::PushFont(ui_fonts().heading);
  ImGui::SetWindowFontScale(16.f / 17.f);
  // The scale belongs to the window, not to the font pushed above, so it has to go back to 1 by
  // hand or everything drawn after it in this window would stay smaller.
  plain_label(domain);
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  ImGui::SameLine();
  copy_button("##domain-copy", domain, "the domain");
  // Read once, so all old domains are measured against the same moment. Those whose time has
  // passed yield no text and get no row, even while the settings still list them.
  const std::uint64_t now = real_clock().now_ms();
  for (const auto& old : s.old_domains) {
    const auto text = old_domain_text(old.until_ms, now);
    if (!text) continue;
    const std::string name = fmt::format("{}.{}", old.label, "quorvel");
    if (names_row(name, *text))
      fill_removal(tab, fmt::format("Stop {}.{} now?", old.label, "quorvel"), change::ForgetOld{old.label},
                   "Programs and scripts that still use names under it stop finding them.");
  }
}

// Address and Machine are tested first and the rest is taken as Behind. std::get throws for any
// other alternative, so a new kind of target needs its own test before that line.
std::string record_text(const proto::dns::Target& to) {
  if (const auto* a = std::get_if<proto::dns::target::Address>(&to)) return a->ip.to_string();
  if (const auto* m = std::get_if<proto::dns::target::Machine>(&to))
    return fmt::format("The machine {}, for those who may use it", m->name);
  const auto& b = std::get<proto::dns::target::Behind>(to);
  return fmt::format("{}, which {} looks up, for those whom a rule lets use it", b.host, b.machine);
}

void your_names_section(NamesTab& tab, const DnsSettings& s) {
  for (const auto& record : s.records) {
    // The change carries the target as well as the name, so it points at this one record even
    // where another has the same name.
    if (names_row(record.name, record_text(record.to)))
      fill_removal(tab, fmt::format("Remove {}?", record.name), change::RemoveRecord{record.name, record.to},
                   "Programs that use this name stop finding it.");
  }
}

// Everything but Plain counts as encrypted, so a newly added kind of server gets the "Encrypted"
// badge unless it is excluded here.
bool is_encrypted(const proto::dns::UpstreamServer& server) {
  return !std::holds_alternative<proto::dns::upstream::Plain>(server);
}

// Without a domain the server answers for all names. The domain goes into the removal too, so
// removing a server from one domain is told apart from removing the same server for all names.
void dns_server_row(NamesTab& tab, const proto::dns::UpstreamServer& server, const std::optional<std::string>& domain) {
  const std::string text = proto::dns::server_text(server);
  const std::string scope = domain ? fmt::format("Names under {}", *domain) : std::string("All names");
  const RowBadge shown = is_encrypted(server) ? RowBadge{"Encrypted", encrypted_green}
                                              : RowBadge{"Not encrypted", colour::muted};
  if (names_row(text, scope, shown))
    fill_removal(tab, fmt::format("Remove {}?", text), change::RemoveServer{server, domain},
                 domain ? "Names under this domain are then asked of whoever answers all others."
                        : "Without any server for all names, every computer uses its own again.");
}

void dns_servers_section(DesktopApp& app, UiContext& ui, const DnsSettings& s) {
  auto& tab = app.names;
  const bool busy = tab.job.has_value();
  for (const auto& server : s.servers) dns_server_row(tab, server, std::nullopt);
  for (const auto& d : s.domains)
    for (const auto& server : d.servers) dns_server_row(tab, server, d.domain);
  // Both switches below concern the servers for all names; servers of single domains alone do not
  // bring them up.
  if (s.servers.empty()) return;
  vspace(4);
  // The setting is stored the other way round from the switch: only_listed true means each
  // computer keeps its own servers. Turning the switch off therefore sends OnlyListed{true}, the
  // value `replaces` has before the click, and turning it on sends OnlyListed{false}.
  const bool replaces = !s.only_listed;
  // Block lists and required encryption depend on the replacement, so they lock the switch while
  // it is on. When it is off they do not, and it can still be turned on.
  const bool needed = !s.lists.empty() || s.encrypted;
  if (switch_row("Replace each computer\u2019s own DNS servers",
                     replaces ? "Computers ask these servers about every name. Turn this off to keep each "
                                "computer\u2019s own servers for everything but the names of this network and the "
                                "domains above."
                              : "Off: each computer keeps its own servers for names on the internet. The servers for "
                                "all names are kept here, but not asked.",
                     replaces, busy || (replaces && needed)))
    start_dns_change(app, ui, change::OnlyListed{replaces});
  if (!replaces) return;
  if (needed) muted_label("Block lists and encryption need it. Remove them first to turn it off.");
  vspace(4);
  if (switch_row("Require encryption",
                     "Names on the internet are only asked over encrypted connections. When those servers do not "
                     "answer, such names do not work until they do.",
                     s.encrypted, busy))
    start_dns_change(app, ui, change::Encrypt{!s.encrypted});
}

void short_names_section(DesktopApp& app, UiContext& ui, const DnsSettings& s, const std::string& domain) {
  auto& tab = app.names;
  // The switch has no flag of its own: it is on exactly when the network's domain is among the
  // search endings, and it adds or removes that one entry.
  const bool on = std::find(s.search.begin(), s.search.end(), domain) != s.search.end();
  if (switch_row("Short names for machines", fmt::format("Type mini instead of mini.{}.", domain), on,
                     tab.job.has_value())) {
    if (on)
      start_dns_change(app, ui, change::RemoveSearch{domain});
    else
      start_dns_change(app, ui, change::AddSearch{domain});
  }
  for (const auto& ending : s.search) {
    // The network's own domain already has the switch above, so it gets no removable row as well.
    if (ending == domain) continue;
    if (names_row("." + ending, "Added to names without a dot"))
      fill_removal(tab, fmt::format("Remove the ending {}?", ending), change::RemoveSearch{ending},
                   "Whole names keep working.");
  }
  // The count includes the network's own domain, so the hint appears with that and one further
  // ending.
  if (s.search.size() >= 2) muted_label(fmt::format("Windows only uses the first one, {}.", s.search.front()));
}

void block_lists_section(NamesTab& tab, const DnsSettings& s) {
  for (const auto& list : s.lists)
    if (names_row(list, "Block list"))
      fill_removal(tab, "Remove this block list?", change::RemoveList{list}, "Its names work again right away.");
  // Exceptions are listed even when no block list is left, so they can still be removed; adding
  // one is offered only while there is a list to except from.
  for (const auto& name : s.allowed)
    if (names_row(name, "Never blocked, with everything below it"))
      fill_removal(tab, fmt::format("Remove the exception for {}?", name), change::Disallow{name},
                   "Lists can then block it again.");
  if (!s.lists.empty() && text_button("Add an exception")) open_add(tab, DnsFormKind::exception);
}

}  // namespace

std::optional<std::string> old_domain_text(std::uint64_t until_ms, std::uint64_t now_ms) {
  // Tested before the subtraction, which is unsigned and would wrap to a huge number of days for a
  // time already past. The exact end counts as past.
  if (until_ms <= now_ms) return std::nullopt;
  const std::uint64_t left = until_ms - now_ms;
  // Rounds up, so a part of a day counts as a whole one: 1 ms left gives 1 day, 86,400,000 ms also
  // 1, and 86,400,001 ms gives 2. It never says 0 days.
  const std::uint64_t days = left / day_ms + (left % day_ms != 0 ? 1 : 0);
  if (days == 1) return "The domain before. Its names still work for 1 day";
  return fmt::format("The domain before. Its names still work for {} days", days);
}

// Needs a network, a control connection and an endpoint; without any one of them it returns with
// no job and no message. It does not look at a job already in tab.job, which the new one replaces,
// so callers keep their controls disabled while one is there, as the switches here do.
void start_dns_change(DesktopApp& app, UiContext& ui, mesh::names::DnsChange dns_change) {
  auto& tab = app.names;
  auto& state = app.state;
  tab.form_error.reset();
  if (!state.link.network_id || !state.link.control || !state.endpoint) return;
  tab.job = spawn_ui_job(state.executor, ui.repainter(),
                         run_dns_change(names_link(state, state.endpoint, *state.link.control), std::move(dns_change)));
}

void names_page_body(DesktopApp& app, UiContext& ui, const DnsSettings& s, const std::string& label) {
  auto& tab = app.names;
  const float width = std::min(ImGui::GetContentRegionAvail().x, points(body_max_width));
  const std::string domain = fmt::format("{}.{}", label, "quorvel");
  // Without an action the card offers no way to open its dialog, so only admins are offered the
  // rename.
  const std::optional<std::string_view> rename =
      app.state.is_admin() ? std::optional<std::string_view>("Rename") : std::nullopt;
  names_card(tab, "##domain", width, "The network\u2019s domain",
             fmt::format("Every device is called by its name under it, such as mini.{}.", domain), rename,
             DnsFormKind::rename, [&] { domain_section(tab, s, domain); });
  names_card(tab, "##names", width, "Your names",
             fmt::format("Machines already have names like mini.{}.{}. Add more here, for a machine or for any "
                         "address.",
                         label, "quorvel"),
             "Add name", DnsFormKind::name, [&] { your_names_section(tab, s); });
  framed_card("##https", width, [&] { https_section(app, ui, label); });
  names_card(tab, "##servers", width, "DNS servers",
             s.servers.empty() ? "Computers ask their own servers about everything else. Add one for a domain of "
                                 "yours, or for all names."
                               : "The first one that answers is used. Names of your own network are never sent to it.",
             "Add server", DnsFormKind::server, [&] { dns_servers_section(app, ui, s); });
  names_card(tab, "##short", width, "Short names", "What computers try when a name has no dot.", "Add ending",
             DnsFormKind::ending, [&] { short_names_section(app, ui, s, domain); });
  // Lists need servers for all names that also replace the computers' own. Otherwise only the
  // description and the "Add list" action change: lists already there keep their rows and can be
  // removed.
  const bool lists_usable = !s.servers.empty() && !s.only_listed;
  names_card(tab, "##blocked", width, "Blocked names",
             lists_usable ? "Lists of names that nobody should reach, such as those of advertising. Every computer "
                            "fetches them once a day."
                          : "Lists of names that nobody should reach, such as those of advertising. This needs DNS "
                            "servers that replace those of the computers first.",
             lists_usable ? std::optional<std::string_view>("Add list") : std::nullopt, DnsFormKind::list,
             [&] { block_lists_section(tab, s); });
}

}  // namespace quorvel::desktop
