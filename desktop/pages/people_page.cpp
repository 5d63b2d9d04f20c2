// The People page: who may use the network and on which computers, each
// person's role and menu, the invite dialog that turns a new invitation
// into a text to send, and the confirmation of role changes and removals.
// A click here only prepares an action; the dialogs confirm it and start
// its job, whose outcome comes back as a toast or into the dialog.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include "base/text.hpp"
#include "crypto/endpoint_id.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/people/access_grid.hpp"
#include "desktop/people/computers.hpp"
#include "desktop/people/load_notice.hpp"
#include "desktop/people/people_jobs.hpp"
#include "desktop/people/rows_in_view.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view admin_only = "Only admins can change who is in the network.";

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

InviteDialog invite_for(const proto::User& person) {
  InviteDialog dialog;
  dialog.for_person = person;
  dialog.lifetime_secs = default_invite_secs;
  return dialog;
}

struct ListContext {
  DesktopApp& app;
  PeoplePageState& page;
  const std::vector<proto::Device>& clients;
  // The clients of each person, in list order.
  const std::map<std::string_view, std::vector<const proto::Device*>>& theirs;
  bool admin = false;
  std::uint64_t now_ms = 0;
  // The machines each person can use, once the access rules are loaded.
  std::optional<std::map<std::string, std::vector<std::string>>> reach;
  std::size_t machines = 0;
};

const std::vector<const proto::Device*>& devices_of(const ListContext& c, const std::string& email) {
  static const std::vector<const proto::Device*> none;
  const auto found = c.theirs.find(email);
  return found == c.theirs.end() ? none : found->second;
}

bool is_this_device(const ListContext& c, const proto::Device& d) {
  return c.app.state.link.me && c.app.state.link.me->id == d.id;
}

void role_badge(const proto::User& person) {
  if (person.role == proto::Role::Admin)
    badge("Admin", colour::accent);
  else
    badge("Member", colour::muted);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", person.role == proto::Role::Admin
                                ? "Invites people, changes access rules and reads the activity log"
                                : "Uses the machines the access rules allow; cannot change the network");
}

void person_menu(ListContext& c, const proto::User& person, bool is_me) {
  const std::optional<std::string_view> not_admin =
      c.admin ? std::nullopt : std::optional<std::string_view>(admin_only);
  if (guarded(not_admin, [] { return text_button("Invite another device"); })) {
    c.page.invite = invite_for(person);
    ImGui::CloseCurrentPopup();
  }
  if (text_button("Copy email address")) {
    copy_to_clipboard(ImGui::GetID("copy-email"), person.email);
    ImGui::CloseCurrentPopup();
  }
  // A person without a name has only the address to copy.
  if (!trim(person.name).empty() && text_button("Copy name")) {
    copy_to_clipboard(ImGui::GetID("copy-name"), person.name);
    ImGui::CloseCurrentPopup();
  }
  const bool admin = person.role == proto::Role::Admin;
  std::optional<std::string_view> role_reason = not_admin;
  if (!role_reason && is_me) role_reason = "You cannot take your own admin role away. Ask another admin to do it.";
  if (guarded(role_reason, [&] { return text_button(admin ? "Make member" : "Make admin"); })) {
    c.page.confirm = person_confirm::Role{person, !admin};
    c.page.confirm_error.reset();
    ImGui::CloseCurrentPopup();
  }
  std::optional<std::string_view> remove_reason = not_admin;
  if (!remove_reason && is_me) remove_reason = "You cannot remove yourself. Ask another admin to do it.";
  if (guarded(remove_reason, [] { return text_button("Remove person"); })) {
    c.page.confirm = person_confirm::RemovePerson{person};
    c.page.confirm_error.reset();
    ImGui::CloseCurrentPopup();
  }
}

void person_header(ListContext& c, const proto::User& person, bool is_me) {
  ImGui::PushFont(ui_fonts().semibold14);
  plain_label(display_name(person));
  ImGui::PopFont();
  if (ImGui::IsItemClicked()) copy_to_clipboard(ImGui::GetID("email"), person.email);
  if (is_me) {
    ImGui::SameLine();
    badge("You", colour::muted);
  }
  ImGui::SameLine();
  role_badge(person);
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - 28));
  if (icon_only_button(Icon::more, "Invite, role and removal")) ImGui::OpenPopup("person-menu");
  if (ImGui::BeginPopup("person-menu")) {
    person_menu(c, person, is_me);
    ImGui::EndPopup();
  }
  if (!trim(person.name).empty()) muted_label(person.email);
}

void computer_row(ListContext& c, const Computer& computer) {
  const auto status = computer_status(computer, c.now_ms);
  if (status.command_line) {
    muted_label(">_");
  } else {
    status_dot(status.online ? colour::success : colour::muted.at(0.7f));
  }
  ImGui::SameLine();
  plain_label(computer.name);
  ImGui::SameLine();
  muted_label(computer_subtitle(computer));
  ImGui::SameLine();
  muted_label(status.text);
  ImGui::SameLine();
  const bool mine = std::any_of(computer.devices.begin(), computer.devices.end(),
                                [&](const proto::Device* d) { return is_this_device(c, *d); });
  std::optional<std::string_view> reason;
  if (!c.admin)
    reason = admin_only;
  else if (mine)
    reason = "You are using this one";
  const std::string tip =
      computer.devices.size() > 1 ? "Remove " + computer.name + " and all of it" : "Remove " + computer.name;
  if (guarded(reason, [&] { return icon_only_button(Icon::trash, tip); })) {
    person_confirm::RemoveDevices removal{computer.name, {}};
    for (const auto* d : computer.devices) removal.devices.push_back(*d);
    c.page.confirm = std::move(removal);
    c.page.confirm_error.reset();
  }
}

// Which machines the person can use, and the way to the rules that say so.
void access_line(ListContext& c, const proto::User& person) {
  static const std::vector<std::string> none;
  const auto it = c.reach->find(person.email);
  const auto& names = it == c.reach->end() ? none : it->second;
  const std::string caption =
      names.empty() ? std::string("Can use no machine")
      : names.size() == c.machines && c.machines >= 2
          ? fmt::format("Can use all {} machines", c.machines)
          : fmt::format("Can use {} {}", names.size(), names.size() == 1 ? "machine" : "machines");
  muted_label(caption);
  if (!names.empty()) {
    ImGui::SameLine();
    const std::vector<std::string> first(names.begin(), names.begin() + std::min<std::size_t>(names.size(), 5));
    plain_label(names.size() <= 5 ? join_names(names)
                                  : fmt::format("{} and {} more", fmt::join(first, ", "), names.size() - 5));
  }
  ImGui::SameLine();
  if (text_button("Show in Access")) c.app.state.events.push_back(app_event::OpenPage{Page::access});
}

void person_card(ListContext& c, const proto::User& person) {
  ImGui::PushID(person.email.c_str());
  const bool is_me = c.app.state.link.me && c.app.state.link.me->user == person.email;
  person_header(c, person, is_me);
  const auto computers = group_computers(devices_of(c, person.email));
  if (computers.empty()) {
    if (guarded(c.admin ? std::nullopt : std::optional<std::string_view>(admin_only),
                [] { return text_button("New invite"); }))
      c.page.invite = invite_for(person);
    ImGui::SameLine();
    muted_label("No device yet");
  } else {
    muted_label("Uses Quorvel on");
    for (std::size_t i = 0; i < computers.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      computer_row(c, computers[i]);
      ImGui::PopID();
    }
  }
  if (c.reach) access_line(c, person);
  vspace(6);
  ImGui::Separator();
  vspace(6);
  ImGui::PopID();
}

void people_list(ListContext& c, const std::vector<proto::User>& people) {
  if (!c.page.people.value && !c.page.people.error) {
    vspace(24);
    spinner();
    return;
  }
  const std::string query = lower(trim(c.page.search));
  std::size_t kept = 0;
  for (const auto& person : people) {
    bool keep = query.empty() || lower(person.name).find(query) != std::string::npos ||
                lower(person.email).find(query) != std::string::npos;
    if (!keep)
      for (const auto* d : devices_of(c, person.email)) keep = keep || lower(d->name).find(query) != std::string::npos;
    if (!keep) continue;
    ++kept;
    row_in_view(c.page.card_heights, person.email, [&] { person_card(c, person); });
  }
  if (kept == 0 && !query.empty()) muted_label(fmt::format("Nobody matches \u201C{}\u201D.", trim(c.page.search)));
  if (people.size() == 1 && query.empty())
    muted_label(fmt::format(
        "{} is the only one here. People you invite get the shells, files and screens your access rules give them.",
        display_name(people.front())));

  std::set<std::string_view> emails;
  for (const auto& u : people) emails.insert(u.email);
  std::vector<const proto::Device*> nobodys;
  for (const auto& d : c.clients) {
    const bool owned = d.user && emails.contains(*d.user);
    if (!owned && (query.empty() || lower(d.name).find(query) != std::string::npos)) nobodys.push_back(&d);
  }
  if (nobodys.empty()) return;
  vspace(18);
  heading_label("Devices that belong to nobody");
  muted_label("They joined with a key that was not made for a person. Remove the ones you do not recognise.");
  vspace(4);
  ImGui::PushID("nobody");
  const auto computers = group_computers(nobodys);
  for (std::size_t i = 0; i < computers.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    computer_row(c, computers[i]);
    ImGui::PopID();
  }
  ImGui::PopID();
}

void invite_dialog(DesktopApp& app, UiContext& ui, const std::vector<proto::User>& people) {
  auto& page = app.people;
  if (!page.invite) return;
  auto& form = *page.invite;
  if (auto outcome = take_job_result(form.job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      form.ticket = std::move(done->value);
      form.invite_text = invite_text(app.state.link.network_name, *form.ticket, form.lifetime_secs);
      form.copied = false;
      page.people.wanted = true;
    } else {
      form.error = std::get<Failed>(*outcome).text;
    }
  }
  const std::string title = form.invite_text  ? std::string("Send this invite")
                            : form.for_person ? "Invite another device of " + display_name(*form.for_person)
                                              : std::string("Invite a person");
  bool create = false, done = false;
  const bool open = modal_dialog("invite", title, 500, [&](bool&) {
    if (form.invite_text) {
      const std::string who = form.for_person           ? display_name(*form.for_person)
                              : trim(form.name).empty() ? std::string(trim(form.email))
                                                        : std::string(trim(form.name));
      plain_label(
          fmt::format("Send it to {} privately: whoever uses it first joins {} as them. It works once, "
                      "within {}.",
                      who, app.state.link.network_name.value_or("the network"), lifetime_text(form.lifetime_secs)));
      // The ticket alone, for a person who pastes it into the app.
      ImGui::PushFont(ui_fonts().mono);
      plain_label(shorten_text(*form.ticket, 44));
      ImGui::PopFont();
      ImGui::SameLine();
      if (copy_button("##copy-ticket", *form.ticket, "the invite")) form.copied = true;
      muted_label("On their computer");
      plain_label(fmt::format("1. Install Quorvel from {}", latest_release_address));
      plain_label("2. Open it, paste the invite and choose Join network.");
      vspace(4);
      if (plain_button(Icon::copy, "Copy invite with instructions")) {
        copy_to_clipboard(ImGui::GetID("invite-with-instructions"), *form.invite_text);
        form.copied = true;
      }
      if (form.copied) {
        ImGui::SameLine();
        coloured_label("Copied", colour::success);
      }
      if (form.close_tried && !form.copied)
        notice_box(colour::warning, "Copy the invite before you close this. It is not shown again.");
      vspace(6);
      if (accent_button(std::nullopt, "Done")) done = true;
      return;
    }
    const auto problem = form.for_person ? std::nullopt : invite_email_problem(form.email, people);
    if (!form.for_person) {
      labelled_text_field("Email", "##invite-email", form.email, "someone@example.com", !form.focus_asked);
      form.focus_asked = true;
      labelled_text_field("Name", "##invite-name", form.name, "Shown in lists and the activity log");
      vspace(2);
      muted_label("Role");
      if (choice_card(Icon::people, "Member", "Uses what the access rules allow", !form.admin)) form.admin = false;
      if (choice_card(Icon::shield, "Admin", "Also manages people and access", form.admin)) form.admin = true;
    } else {
      plain_label("This creates an invite for one more computer. It gets the same role and access they have.");
    }
    vspace(2);
    plain_label("The invite expires after");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110);
    if (ImGui::BeginCombo("##invite-ttl", lifetime_text(form.lifetime_secs).c_str())) {
      for (const auto secs : invite_lifetimes_secs)
        if (ImGui::Selectable(lifetime_text(secs).c_str(), secs == form.lifetime_secs)) form.lifetime_secs = secs;
      ImGui::EndCombo();
    }
    if (form.error) notice_box(colour::error, *form.error);
    if (problem && *problem == already_here_text) notice_box(colour::warning, *problem);
    vspace(6);
    std::optional<std::string_view> reason;
    if (problem)
      reason = *problem;
    else if (form.job)
      reason = "Creating the invite";
    if (guarded(reason, [] { return accent_button(std::nullopt, "Create invite"); })) create = true;
    ImGui::SameLine();
    if (text_button("Cancel")) done = true;
    if (form.job) {
      ImGui::SameLine();
      spinner();
    }
  });
  if (create && !form.job && app.state.link.network_id && app.state.link.control && app.state.endpoint) {
    form.error.reset();
    InviteRequest request;
    if (form.for_person) {
      request = {form.for_person->email, form.for_person->name, form.for_person->role, form.lifetime_secs, true};
    } else {
      auto email = mesh::rules::check_email(form.email);
      request = {email ? *email : std::string(trim(form.email)), std::string(trim(form.name)),
                 form.admin ? proto::Role::Admin : proto::Role::Member, form.lifetime_secs, false};
    }
    form.job = spawn_ui_job<std::string>(
        app.state.executor, ui.repainter(),
        create_invite_job(page_rules_client(app.state, app.state.endpoint, *app.state.link.control),
                          *app.state.link.network_id, std::move(request)));
  }
  // A made invite is lost when the dialog closes: it closes only once the
  // text was copied, or by its own "Done".
  if (done) {
    page.invite.reset();
  } else if (!open) {
    if (!form.invite_text || form.copied)
      page.invite.reset();
    else
      form.close_tried = true;
  }
}

struct ConfirmTexts {
  std::string title, button;
  bool danger = false;
};

ConfirmTexts confirm_texts(const PersonConfirm& confirm) {
  if (const auto* r = std::get_if<person_confirm::Role>(&confirm))
    return r->to_admin ? ConfirmTexts{fmt::format("Make {} an admin?", display_name(r->person)), "Make admin"}
                       : ConfirmTexts{fmt::format("Make {} a member?", display_name(r->person)), "Make member"};
  if (const auto* p = std::get_if<person_confirm::RemovePerson>(&confirm))
    return {fmt::format("Remove {}?", display_name(p->person)), "Remove person", true};
  const auto& d = std::get<person_confirm::RemoveDevices>(confirm);
  return {fmt::format("Remove {}?", d.name), d.devices.size() >= 2 ? "Remove all of it" : "Remove device", true};
}

void confirm_body(DesktopApp& app, const PersonConfirm& confirm, std::uint64_t now_ms) {
  if (const auto* r = std::get_if<person_confirm::Role>(&confirm)) {
    plain_label(r->to_admin
                    ? "Admins can invite and remove people and machines, change access rules and read the activity "
                      "log. Access rules for admins apply to all of their devices."
                    : "They can no longer invite people, change access rules or read the activity log. Access rules "
                      "for admins stop applying to their devices.");
    return;
  }
  if (const auto* p = std::get_if<person_confirm::RemovePerson>(&confirm)) {
    std::vector<const proto::Device*> theirs;
    for (const auto& d : app.state.link.members)
      if (d.user == p->person.email) theirs.push_back(&d);
    if (theirs.empty()) {
      plain_label("They have no devices here. Invites they have not used yet stop working.");
    } else {
      plain_label(std::string(theirs.size() == 1 ? "This device loses" : "These devices lose") +
                  " access at once, and open terminals end:");
      for (const auto* d : theirs) {
        status_dot(d->online ? colour::success : colour::muted);
        ImGui::SameLine();
        plain_label(d->name);
        ImGui::SameLine();
        muted_label(last_seen_text(*d, now_ms));
      }
    }
    muted_label("What they did stays in the activity log.");
    return;
  }
  const auto& d = std::get<person_confirm::RemoveDevices>(confirm);
  plain_label("It loses access at once, and open terminals on it end. It needs a new invite to return.");
  if (d.devices.size() >= 2)
    for (const auto& device : d.devices) muted_label(fmt::format("{} ({})", app_kind_label(device), device.name));
  if (d.devices.empty()) return;
  for (const auto& m : app.state.link.members)
    if (m.kind == proto::DeviceKind::Agent && same_computer(d.devices.front(), m)) {
      muted_label(fmt::format("Others can still reach it as the machine {}. Remove that under Machines.", m.name));
      break;
    }
  if (d.devices.front().user) muted_label(*d.devices.front().user + " stays in the network.");
}

void confirm_dialog(DesktopApp& app, UiContext& ui, std::uint64_t now_ms) {
  auto& page = app.people;
  if (!page.confirm || !app.state.link.network_id) return;
  const auto texts = confirm_texts(*page.confirm);
  bool submit = false, cancel = false;
  const bool open = modal_dialog("confirm-person", texts.title, 460, [&](bool&) {
    confirm_body(app, *page.confirm, now_ms);
    if (page.confirm_error) notice_box(colour::error, *page.confirm_error);
    vspace(6);
    ImGui::BeginDisabled(page.confirm_job.has_value());
    submit = texts.danger ? icon_button(Icon::trash, texts.button, danger_colours)
                          : accent_button(std::nullopt, texts.button);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (text_button("Cancel")) cancel = true;
    if (page.confirm_job) {
      ImGui::SameLine();
      spinner();
    }
  });
  if (submit && app.state.link.control && app.state.endpoint) {
    page.confirm_error.reset();
    const auto client = page_rules_client(app.state, app.state.endpoint, *app.state.link.control);
    const auto network = *app.state.link.network_id;
    Task<Result<std::string>> job = [&]() -> Task<Result<std::string>> {
      if (const auto* r = std::get_if<person_confirm::Role>(&*page.confirm))
        return set_role_job(client, network, r->person.email, display_name(r->person),
                            r->to_admin ? proto::Role::Admin : proto::Role::Member);
      if (const auto* p = std::get_if<person_confirm::RemovePerson>(&*page.confirm))
        return remove_person_job(client, network, p->person.email, display_name(p->person));
      const auto& d = std::get<person_confirm::RemoveDevices>(*page.confirm);
      std::vector<std::string> ids;
      for (const auto& device : d.devices) ids.push_back(crypto::format_endpoint_id(device.id));
      return remove_devices_job(client, network, d.name, std::move(ids));
    }();
    page.confirm_job = spawn_ui_job<std::string>(app.state.executor, ui.repainter(), std::move(job));
  }
  // A job that runs goes on; its outcome is still taken.
  if (cancel || !open) page.confirm.reset();
}

}  // namespace

void people_page(DesktopApp& app, UiContext& ui) {
  auto& page = app.people;
  auto& state = app.state;
  if (state.link.network_id) {
    const auto network = *state.link.network_id;
    if (refresh_page_data(page.people, state, ui,
                          [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                            return load_people_job(page_rules_client(state, std::move(endpoint), control), network);
                          }))
      ++page.changes;
  }
  // The access rules say, on each person's card, which machines they can use.
  if (state.link.network_id && state.is_admin()) {
    const auto network = *state.link.network_id;
    if (refresh_page_data(
            app.access.rules, state, ui, [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
              return load_access_rules_job(page_rules_client(state, std::move(endpoint), control), network);
            }))
      ++app.access.changes;
    if (refresh_page_data(app.access.port_rules, state, ui,
                          [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                            return load_port_rules_job(page_rules_client(state, std::move(endpoint), control), network);
                          }))
      ++app.access.changes;
  }
  if (auto outcome = take_job_result(page.confirm_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      success_toast(state, done->value);
      page.confirm.reset();
      page.people.wanted = true;
    } else {
      page.confirm_error = std::get<Failed>(*outcome).text;
    }
  }
  const bool admin = state.is_admin();
  // Sorting a thousand people and grouping their devices is not done in
  // every frame: only after the people, the rules or the network changed.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> now{page.changes, app.access.changes,
                                                                    state.link.changes};
  if (page.listed_at != now) {
    auto& l = page.listed;
    l = PeopleListed{};
    l.people = sorted_people(page.people.value.value_or(std::vector<proto::User>{}));
    for (const auto& d : state.link.members)
      if (d.kind == proto::DeviceKind::Client) l.clients.push_back(d);
    l.computers = group_people_computers(l.clients, l.people);
    for (const auto& d : l.clients)
      if (d.user) l.theirs[*d.user].push_back(&d);
    if (admin && app.access.rules.value) {
      static const std::vector<proto::PortRule> no_port_rules;
      const auto& port_rules = app.access.port_rules.value ? *app.access.port_rules.value : no_port_rules;
      std::map<std::string, std::vector<std::string>> reach;
      for (const auto& cell : grid_cells(app.access.grid, {app.access.changes, state.link.changes},
                                         *app.access.rules.value, port_rules, state.link.members))
        if (!cell.email.empty()) reach[cell.email].push_back(cell.machine);
      l.reach = std::move(reach);
      for (const auto& d : state.link.members) l.machines += d.kind == proto::DeviceKind::Agent ? 1 : 0;
    }
    page.listed_at = now;
  }
  const auto& people = page.listed.people;
  const auto& clients = page.listed.clients;
  const auto& computers = page.listed.computers;
  page_header("People", people_subtitle(people.size(), computers.size()), [&] {
    if (guarded(admin ? std::nullopt : std::optional<std::string_view>("Only admins can invite people."),
                [] { return accent_button(Icon::add, "Invite a person"); })) {
      page.invite = InviteDialog{};
    }
  });
  if (page.people.error) {
    if (load_error_notice("the list of people", *page.people.error, page.people.value.has_value()))
      page.people.wanted = true;
    vspace(8);
  }
  text_field("##people-search", page.search, "Search people and devices");
  vspace(6);
  ImGui::BeginChild("##people", {0, 0}, false);
  ListContext context{app,   page,      clients,           page.listed.theirs,
                      admin, wall_ms(), page.listed.reach, page.listed.machines};
  people_list(context, people);
  ImGui::EndChild();
  invite_dialog(app, ui, people);
  confirm_dialog(app, ui, context.now_ms);
}

}  // namespace quorvel::desktop
