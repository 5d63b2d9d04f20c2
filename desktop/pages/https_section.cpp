/*
 * Draws the HTTPS card afresh each frame: it takes the outcome of finished background work, draws
 * from the last loaded page, and lets the row helpers write a click into one shared optional
 * action. Once the rows and the serve dialog have run, that action becomes a job, so a click does
 * no network work while drawing. The outcome arrives on a later frame, which shows a toast and, on
 * success, asks for the page again. The serve dialog keeps its form in the section between frames,
 * and its confirmed request takes the same route as a click.
 */
#include "desktop/pages/https_section.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/control/service_pipe.hpp"

namespace quorvel::desktop {

namespace {

namespace act = mesh::https::https_action;
using mesh::https::HttpsAction;
using mesh::https::HttpsPage;
using mesh::https::ServingRow;

constexpr std::string_view start_over_hover =
    "A new authority for this device: its old certificates stop working and machines get new ones. For when a key "
    "may be lost.";
constexpr std::string_view trust_hover =
    "Browsers and tools on this computer then take the HTTPS of the network\u2019s machines. The authorities may only "
    "vouch for names under the network\u2019s own domain, never for other sites.";

// Returns the context by value, so that a job can own what it needs beyond the frame that started
// it. The lambda copies the pipe value instead of capturing the app. The network keeps its default
// value when the link has none.
mesh::https::HttpsContext https_context(DesktopApp& app, std::shared_ptr<p2p::Endpoint> endpoint,
                                        proto::EndpointId control) {
  mesh::https::HttpsContext context;
  context.client = page_rules_client(app.state, std::move(endpoint), control);
  if (app.state.link.network_id) context.network = *app.state.link.network_id;
  context.state_dir = app.state.settings.state_dir;
  context.trust_here = [pipe = app.private_network.places.service](std::optional<bool> trust) {
    return mesh::trust_authorities_here(pipe, trust);
  };
  return context;
}

// The actions keep only a reference to their context: these hold it.
Task<Result<HttpsPage>> load_job(mesh::https::HttpsContext context) {
  // The callers pass a temporary. As a by-value parameter it lives in the coroutine frame until
  // the awaited load has ended; a reference parameter would dangle at the first suspension.
  co_return co_await mesh::https::load_https_page(context);
}
Task<Result<std::string>> action_job(HttpsAction action, mesh::https::HttpsContext context) {
  co_return co_await mesh::https::set_https(std::move(action), context);
}

// Never returns true while disabled, so callers can act on the result without testing busy again,
// and can rely on the condition they passed.
bool button_unless(bool disabled, std::string_view text) {
  ImGui::BeginDisabled(disabled);
  const bool clicked = plain_button(std::nullopt, text);
  ImGui::EndDisabled();
  return clicked && !disabled;
}

// Whether this computer trusts the authorities, and the way to change it.
void trust_row(const HttpsPage& page, bool busy, std::optional<HttpsAction>& action) {
  const bool in_store = page.in_system_store;
  // The service's own promise to keep them trusted wins over its being
  // unusable now: the person may still take that promise back.
  const bool while_on = page.trusted_here;
  // The first match decides: already trusted, then no usable service, then the offer to trust. The
  // stop button depends on trusted_here alone, so authorities that are only in the system store
  // get the badge without a button.
  if (in_store || while_on) {
    badge(in_store ? "This computer trusts them" : "Trusted while the private network is on", colour::success);
    if (while_on) {
      ImGui::SameLine();
      if (button_unless(busy, "Stop trusting")) action = act::TrustHere{false};
    }
    return;
  }
  // The trust request goes through the service's pipe, so the row ends here without a button when
  // the service cannot be reached.
  if (page.service_unreachable) {
    badge("The network service here does not run or needs an update", colour::warning);
    return;
  }
  badge("This computer does not trust them", colour::warning);
  ImGui::SameLine();
  // With no authorities there is nothing to trust yet, so the button is disabled then, as it is
  // while a job runs.
  if (button_unless(busy || page.authorities.empty(), "Trust on this computer")) action = act::TrustHere{true};
  wrapped_hover(trust_hover);
}

// Authorities that the network removed and this computer still trusts.
void removed_row(std::size_t count, bool busy, std::optional<HttpsAction>& action) {
  badge(fmt::format("This computer still trusts {} that the network removed", count), colour::warning);
  ImGui::SameLine();
  // Sends the same action as the button that trusts the authorities: there is no separate request
  // for the removal.
  if (button_unless(busy, "Remove them")) action = act::TrustHere{true};
}

// One web app a machine serves, or is to serve, over HTTPS.
struct ServedEntry {
  proto::Front front;
  // True for an entry that admins chose for the machine, false for one set on the machine itself.
  // Only the first kind gets a Stop button.
  bool by_admins = false;
  // The machine's report lists this entry. That alone does not mean that requests get an answer.
  bool served = false;
  // The report's problem for this entry or, for one that is not served, the problem of the machine
  // as a whole.
  std::optional<std::string> problem;
};

// Merges what admins chose (row.fronts) with what the machine reports. If admins chose A and B,
// and the report has A by admins and C set on the machine, the result is A served, B not served, C
// served. A front reported as chosen by admins but no longer in row.fronts gives no entry.
std::vector<ServedEntry> served_entries(const ServingRow& row) {
  std::vector<ServedEntry> out;
  // No report is treated as an empty one, so both loops run unchanged and every choice of the
  // admins comes out as not served.
  const std::vector<proto::Served> reported = row.report ? row.report->serving.fronts : std::vector<proto::Served>{};
  for (const auto& front : row.fronts) {
    ServedEntry e{front, true, false, std::nullopt};
    for (const auto& r : reported)
      if (r.by_admins && r.front == front) {
        e.served = true;
        e.problem = r.problem;
      }
    // Only entries that are not served borrow the machine's general problem. Served ones keep
    // their own, and served_entry gets the general one from machine_note.
    if (!e.served && row.report && row.report->serving.problem) e.problem = row.report->serving.problem;
    out.push_back(std::move(e));
  }
  // Entries set on the machine are known from its report alone, so they count as served from the
  // start.
  for (const auto& r : reported)
    if (!r.by_admins) out.push_back({r.front, false, true, r.problem});
  return out;
}

// Why nothing answers at the machine's address, when its report says so:
// an entry it serves is then set up, never serving.
std::optional<std::string> machine_note(const ServingRow& row) {
  // An empty problem text counts as none, so a returned note always has words to show.
  if (!row.report || !row.report->serving.problem || row.report->serving.problem->empty()) return std::nullopt;
  return row.report->serving.problem;
}

void served_entry(const ServingRow& row, const ServedEntry& e, bool busy, std::optional<HttpsAction>& action) {
  plain_label(row.machine);
  // For display only: the entry's own name, else the machine's first name, else a placeholder.
  const std::string served_name = e.front.name         ? *e.front.name
                                  : !row.names.empty() ? row.names.front()
                                                       : std::string("its own name");
  plain_label(fmt::format("https://{} \u2192 {}", served_name, e.front.to));
  if (e.front.host) muted_label("Host: " + *e.front.host);
  const auto note = machine_note(row);
  // The order matters: an entry that is not served says so even when it has a problem, which then
  // shows on hover. A served entry without a problem of its own is "Set up" if the machine has a
  // general one, else "Serving". An administrator who still has to act is recognised by the
  // command inside the problem text, so the badge depends on that wording in the report.
  if (!e.served)
    badge("Not served yet", colour::warning);
  else if (!e.problem && note)
    badge("Set up", colour::warning);
  else if (!e.problem)
    badge("Serving", colour::success);
  else if (e.problem->find("quorveld https admins on") != std::string::npos)
    badge("Waits for its administrator", colour::warning);
  else
    badge("Not working", colour::error);
  if (e.problem)
    wrapped_hover(*e.problem);
  else if (e.served && note)
    wrapped_hover(fmt::format("Set up, but nothing answers: {}", *note));
  else
    wrapped_hover(e.served ? "It answers." : "The machine has not said that it serves it.");
  ImGui::SameLine();
  if (!e.by_admins) {
    muted_label("set on the machine");
    return;
  }
  // Sends the name as the entry holds it, unset included, not the fallback shown above.
  if (button_unless(busy, "Stop")) action = act::Stop{row.machine, e.front.name};
}

void served_list(HttpsSection& section, const HttpsPage& page, bool busy, std::optional<HttpsAction>& action) {
  vspace(10);
  heading_label("Served over HTTPS");
  muted_label(
      "Web apps on the network\u2019s machines, on port 443 with the machine\u2019s certificate. A machine follows "
      "what admins choose here once its administrator runs `quorveld https admins on` on it; devices reach it where "
      "a rule allows port 443 on that machine.");
  vspace(4);
  for (std::size_t i = 0; i < page.serving.size(); ++i) {
    const auto& row = page.serving[i];
    // ImGui derives a button's identity from its label. The row and entry indexes keep the many
    // "Stop" buttons apart.
    ImGui::PushID(static_cast<int>(i));
    const auto entries = served_entries(row);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      ImGui::PushID(static_cast<int>(k));
      served_entry(row, entries[k], busy, action);
      ImGui::PopID();
    }
    // Shown once for a machine that reports fronts. With no reported fronts, its entries are not
    // served and already carry this problem on hover.
    if (row.report && row.report->serving.problem && !row.report->serving.fronts.empty()) {
      heading_label(row.machine);
      ImGui::SameLine();
      badge("Nothing answers", colour::error);
      wrapped_hover(*row.report->serving.problem);
      muted_label(as_sentence(*row.report->serving.problem));
    }
    ImGui::PopID();
  }
  vspace(4);
  // The button cannot report a click for an empty list, which is what allows the call to front()
  // below. Each opening starts a fresh form.
  if (button_unless(busy || page.serving.empty(), "Serve over HTTPS\u2026"))
    section.form = ServeForm{.machine = page.serving.front().machine};
}

// The serve dialog; the request once it is confirmed with a valid form.
std::optional<act::Serve> serve_dialog(HttpsSection& section, const HttpsPage& page, bool busy) {
  if (!section.form) return std::nullopt;
  auto& form = *section.form;
  // Checked before the fields are drawn, so the reason and the request both reflect the form at
  // the start of this frame. An edit counts from the next frame.
  const auto checked = checked_serve_form(form);
  std::optional<act::Serve> confirmed;
  const bool open = modal_dialog("serve-https", "Serve over HTTPS", 520, [&](bool& close) {
    muted_label("Machine");
    std::vector<std::string> machines;
    // An index past the end means that no machine matches. That happens when a refreshed page no
    // longer has the form's machine; chosen then stays null and the name list empty.
    std::size_t current = page.serving.size();
    const ServingRow* chosen = nullptr;
    for (std::size_t i = 0; i < page.serving.size(); ++i) {
      machines.push_back(page.serving[i].machine);
      if (page.serving[i].machine == form.machine) current = i, chosen = &page.serving[i];
    }
    // Only another machine clears the name: a name of the first machine is
    // never sent with the second, and choosing the same one again keeps it.
    if (choice_combo("##serve-machine", "Machine", machines, current, {520}) && machines[current] != form.machine) {
      form.machine = machines[current];
      form.name.reset();
      // Set at once, so that the names below belong to the new machine in this same frame.
      chosen = &page.serving[current];
    }
    vspace(6);
    muted_label("Name");
    std::vector<std::string> labels;
    std::size_t name_at = 0;
    if (chosen) {
      for (std::size_t i = 0; i < chosen->names.size(); ++i) {
        labels.push_back(i == 0 ? chosen->names[i] + " (its own name)" : chosen->names[i]);
        if (form.name == chosen->names[i]) name_at = i;
      }
      // No name chosen yet is shown as an index past the end: with two names that is 2.
      if (!form.name) name_at = labels.size();
    }
    // labels has entries only when chosen is set, so a picked name implies a machine to read it
    // from.
    if (choice_combo("##serve-name", "Name", labels, name_at, {520})) form.name = chosen->names[name_at];
    muted_label("Other names come from records that lead to the machine, on this page.");
    vspace(6);
    labelled_text_field("Where requests go", "##serve-target", form.target,
                        "A port on the machine, such as 3100, or 10.79.110.10:3100");
    vspace(6);
    labelled_text_field("Host header (optional)", "##serve-host", form.host, "As the browser sent it");
    vspace(8);
    // Both notices only inform. Neither enters into usable, so a choice can be saved before the
    // machine follows it.
    if (!chosen || !chosen->report)
      notice_box(colour::warning,
                 "This machine has not said whether admins may choose. It follows once its administrator runs "
                 "`quorveld https admins on` on it.");
    else if (!chosen->report->serving.admins)
      notice_box(colour::warning, form.machine +
                                      "\u2019s administrator has not let admins choose yet: `quorveld https admins "
                                      "on` on the machine. Until then this waits.");
    vspace(6);
    // checked holds either the reason for a refusal or the finished request. The std::get further
    // down relies on reason being null.
    const auto* reason = std::get_if<std::string>(&checked);
    if (reason) muted_label(*reason);
    const bool usable = !reason && !busy;
    ImGui::BeginDisabled(!usable);
    bool submit = accent_button(std::nullopt, busy ? "Saving" : "Serve");
    ImGui::EndDisabled();
    if (reason) refused_hover(*reason);
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) close = true;
    // BeginDisabled does not stop key handling, so usable is tested here too. While a text field
    // takes input, Enter does not submit.
    if (usable && !ImGui::GetIO().WantTextInput && key_pressed(ImGuiKey_Enter)) submit = true;
    if (submit && usable) {
      confirmed = std::get<act::Serve>(checked);
      close = true;
    }
  });
  // Dropping the form keeps the dialog from being drawn on the next frame. confirmed is a copy of
  // the request, so it outlives the form.
  if (!open) section.form.reset();
  return confirmed;
}

}  // namespace

void https_trust_rows(const HttpsPage& page, bool busy, std::optional<HttpsAction>& action) {
  trust_row(page, busy, action);
  if (page.removed_still_trusted != 0) removed_row(page.removed_still_trusted, busy, action);
  if (!page.machines.empty()) {
    vspace(6);
    for (const auto& [machine, status] : page.machines) {
      plain_label(machine);
      ImGui::SameLine();
      muted_label(status);
    }
  }
}

void keep_https_card(DesktopApp& app, UiContext& ui) {
  auto& section = app.names.https;
  auto& state = app.state;
  refresh_page_data(section.data, state, ui,
                    [&app](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                      return load_job(https_context(app, std::move(endpoint), control));
                    });
  if (auto outcome = take_job_result(section.job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      success_toast(state, done->value);
      // Asks for a new load, so that the card shows what the action changed. A failed job leaves
      // this flag alone.
      section.data.wanted = true;
    } else {
      error_toast(state, as_sentence(std::get<Failed>(*outcome).text));
    }
  }
}

void https_section(DesktopApp& app, UiContext& ui, std::optional<std::string> label) {
  auto& section = app.names.https;
  auto& state = app.state;
  keep_https_card(app, ui);
  // The caller's label wins over the loaded page's. With "acme" the text names addresses that end
  // in .acme.quorvel; with neither label it shows a placeholder.
  if (!label && section.data.value) label = section.data.value->domain_label;
  heading_label("HTTPS");
  muted_label(fmt::format(
      "Web pages on the network\u2019s machines at https://<machine>.{}.quorvel, with certificates that every device "
      "trusts for this domain only.",
      label.value_or("<network>")));
  // An error takes the card's place only while nothing has loaded. After that, a failed refresh
  // leaves the last page in sight.
  if (section.data.error && !section.data.value) {
    muted_label(as_sentence(*section.data.error));
    return;
  }
  if (!section.data.value) {
    spinner();
    return;
  }
  const HttpsPage page = *section.data.value;
  const bool busy = section.job.has_value();
  // A device that cannot change the network's settings sees the card
  // without the switch and the admins' parts.
  const bool interactive = state.is_admin();
  std::optional<HttpsAction> action;
  vspace(6);
  if (!interactive) {
    if (!page.https_on) muted_label("Off: an admin turns it on here.");
  } else if (switch_row("HTTPS for the network\u2019s machines",
                            page.https_on ? "On: machines that ask get a certificate of an admin\u2019s authority."
                                          : "Off: no machine gets a certificate.",
                            page.https_on, busy)) {
    // Carries the wanted state, the opposite of the one shown. The switch itself moves once a
    // reloaded page says so.
    action = act::SetOn{!page.https_on};
  }
  if (page.https_on) {
    vspace(6);
    if (page.authorities.empty()) muted_label(mesh::https::no_authority_line);
    for (const auto& [name, until] : page.authorities) plain_label(mesh::https::authority_line(name, until));
    // Trust concerns this computer alone, so members get these rows too. The parts below change
    // the network and are for admins.
    https_trust_rows(page, busy, action);
    if (interactive) {
      served_list(section, page, busy, action);
      vspace(6);
      if (button_unless(busy, "Start over")) action = act::StartOver{};
      wrapped_hover(start_over_hover);
    }
  }
  // Outside the blocks above, so an open dialog is drawn whatever they show. Its confirmed request
  // replaces a click from the rows in the same frame.
  if (auto serve = serve_dialog(section, page, busy)) action = std::move(*serve);
  // The job needs the endpoint, the control and the network. Without all three a click starts
  // nothing.
  if (action && state.endpoint && state.link.control && state.link.network_id) {
    // One HTTPS job at a time: a new choice replaces the one still running.
    section.job = spawn_ui_job<std::string>(
        state.executor, ui.repainter(),
        action_job(std::move(*action), https_context(app, state.endpoint, *state.link.control)));
  }
}

}  // namespace quorvel::desktop
