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
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/people/access_table.hpp"
#include "desktop/people/computers.hpp"
#include "desktop/people/load_notice.hpp"
#include "desktop/people/people_jobs.hpp"
#include "desktop/people/person_card.hpp"
#include "desktop/people/rows_in_view.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/rows.hpp"
#include "desktop/ui/searchable_combo.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

// Read once a frame into the card context, so that the list and the confirmation measure "last
// seen" from the same instant.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Hands out a reference, so a person without devices gets the one static empty list, which
// outlives the call. The lookup uses find because the const map must not gain an entry for every
// person asked about.
const std::vector<const proto::Device*>& devices_of(const PeopleListed& l, const std::string& email) {
  static const std::vector<const proto::Device*> none;
  const auto found = l.theirs.find(email);
  return found == l.theirs.end() ? none : found->second;
}

// Only `text` is lowered here; the query must arrive in lower case, as people_list_body prepares
// it. With the query "lap" the name "Anna-Laptop" matches, with "Lap" nothing would. An empty
// query matches every text.
bool holds(std::string_view text, const std::string& query) { return lower(text).find(query) != std::string::npos; }

// The devices of nobody, grouped into computers, one row each.
void unowned_computers(CardContext& c, const std::vector<const proto::Device*>& devices) {
  const auto computers = group_computers(devices);
  for (std::size_t i = 0; i < computers.size(); ++i) {
    // The row number alone is the id, so it is unique only under the id that unowned_section
    // pushes: both sections have a row 0.
    ImGui::PushID(static_cast<int>(i));
    computer_row(c, computers[i]);
    ImGui::PopID();
  }
}

// A heading, its explanation and a card of the devices.
void unowned_section(CardContext& c, const char* id, std::string_view heading, std::string_view text,
                     const std::vector<const proto::Device*>& devices) {
  // Without devices the heading and its explanation go too, so a search that leaves none hides the
  // whole section.
  if (devices.empty()) return;
  vspace(18);
  heading_label(heading);
  muted_label(text);
  vspace(4);
  ImGui::PushID(id);
  framed_card(16, 12, [&] { unowned_computers(c, devices); });
  ImGui::PopID();
}

// Draws from the prepared lists and changes none of them: the pointers and string views collected
// below point into `l` and hold for this call only. The search is applied here in each frame, so
// typing needs no new PeopleListed.
void people_list_body(CardContext& c, const PeopleListed& l) {
  auto& page = c.page;
  // True only until the first answer. After a failed first load the code goes on with an empty
  // list, and the notice people_page draws above tells why.
  if (!page.people.value && !page.people.error) {
    vspace(24);
    // Centres the spinner: in an area 400 wide with a frame height of 20 the indent is (400 - 20)
    // / 2 = 190. The max keeps it from moving left in an area narrower than the spinner.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                         std::max(0.f, (ImGui::GetContentRegionAvail().x - ImGui::GetFrameHeight()) / 2));
    page_spinner();
    return;
  }
  const auto& people = l.people;
  // A search of blanks alone becomes empty here and counts as no search.
  const std::string query = lower(trim(page.search));
  std::vector<const proto::User*> kept;
  for (const auto& person : people) {
    // A person also stays in the list when one of their devices matches, so that a device's name
    // finds its owner. The card then still lists all their devices, not just the matching one.
    const auto& theirs = devices_of(l, person.email);
    if (query.empty() || holds(person.name, query) || holds(person.email, query) ||
        std::any_of(theirs.begin(), theirs.end(), [&](const proto::Device* d) { return holds(d->name, query); }))
      kept.push_back(&person);
  }
  if (kept.empty() && !query.empty()) muted_label(fmt::format("Nobody matches \u201C{}\u201D.", trim(page.search)));
  if (!kept.empty()) {
    framed_card(0, 0, [&] {
      divided_rows(kept.size(), [&](std::size_t i) {
        const auto& person = *kept[i];
        // The email, not the row number, names the widgets and the remembered card height: a
        // search moves people to other rows, and what was kept for one card must not pass to the
        // next.
        ImGui::PushID(person.email.c_str());
        row_in_view(page.card_heights, person.email, [&] {
          const auto computers = sort_computers(devices_of(l, person.email));
          // The count given is that of the whole list, not of the matches, so how many people a
          // search leaves has no say in which cards are open.
          const bool open = card_open(people.size(), !query.empty(), page.flipped.contains(person.email));
          person_header(c, person, computers, open);
          if (open) person_card_body(c, person, computers);
        });
        ImGui::PopID();
      });
    });
  }
  // Said to the one person only: beside a device of no person (the admin
  // ticket's) the invited person is not alone, and is not the reader.
  if (people.size() == 1 && query.empty() && c.this_device && c.this_device->user == people.front().email) {
    vspace(6);
    muted_label(fmt::format(
        "{} is the only one here. People you invite get the shells, files and screens your access rules give them.",
        display_name(people.front())));
  }

  // Views of the emails in `people`, not copies; the list must stay unchanged while the set is in
  // use.
  std::set<std::string_view> emails;
  for (const auto& u : people) emails.insert(u.email);
  // Devices of no person: those that joined with the network's admin ticket
  // are an admin's, not unknown ones to remove.
  std::vector<const proto::Device*> admins, nobodys;
  // A device counts as owned only if its user is also in the list of people: one that names a user
  // who is not listed goes on to the sections below. There the search looks at the device's name
  // alone, and the role picks the section.
  for (const auto& d : l.clients) {
    const bool owned = d.user && emails.contains(*d.user);
    if (owned || (!query.empty() && !holds(d.name, query))) continue;
    (d.role == proto::Role::Admin ? admins : nobodys).push_back(&d);
  }
  unowned_section(c, "admins", "Admin devices",
                  "They joined with the network\u2019s admin ticket and belong to no person. They change the network "
                  "as admins do.",
                  admins);
  unowned_section(c, "nobody", "Devices that belong to nobody",
                  "They joined with a key that was not made for a person. Remove the ones you do not recognise.",
                  nobodys);
}

// Runs in a fixed order each frame: take the job's outcome, draw, start a job, close. The dialog
// has two faces, and `invite_text` chooses between them: the form while it is empty, the finished
// invite once it is set.
void invite_dialog(DesktopApp& app, UiContext& ui, const std::vector<proto::User>& people) {
  auto& page = app.people;
  if (!page.invite) return;
  // Refers into the optional, so nothing may touch `form` after page.invite is reset; the resets
  // therefore stand at the very end.
  auto& form = *page.invite;
  if (auto outcome = take_job_result(form.job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      // The ticket and the text are set together, which is why the drawing below may read the
      // ticket whenever the text is there. The copy marks start at false, since this new invite
      // has not been copied yet.
      form.ticket = std::move(done->value);
      form.invite_text = invite_text(app.state.link.network_name, *form.ticket, form.lifetime_secs);
      form.copied = form.copied_with_instructions = false;
      // Asks for the list again, as the invite may have added a person to it.
      page.people.wanted = true;
    } else {
      form.error = std::get<Failed>(*outcome).text;
    }
  }
  const std::string title = form.invite_text  ? std::string("Send this invite")
                            : form.for_person ? "Invite another device of " + display_name(*form.for_person)
                                              : std::string("Invite a person");
  // The body only sets these flags. They are acted on after modal_dialog returns, so that the form
  // is not destroyed while it is still being drawn.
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
      // Only the label is shortened; the copy button below gets the whole ticket.
      plain_label(shorten_text(*form.ticket, 44));
      ImGui::PopFont();
      ImGui::SameLine();
      // Either copy button sets `copied`, which lets the dialog close; the mark further down
      // depends on the second button alone.
      if (copy_button("##copy-ticket", *form.ticket, "the invite")) form.copied = true;
      muted_label("On their computer");
      plain_label(fmt::format("1. {}", invite_step_open));
      plain_label(fmt::format("2. {}", invite_step_paste));
      vspace(4);
      if (plain_button(Icon::copy, "Copy invite with instructions")) {
        copy_to_clipboard(ImGui::GetID("invite-with-instructions"), *form.invite_text);
        form.copied = form.copied_with_instructions = true;
      }
      // The ticket's button has its own mark: this one says only that the
      // invite with instructions was copied.
      if (form.copied_with_instructions) {
        ImGui::SameLine(0, points(4));
        ImGui::BeginGroup();
        // Lowers the 16 point mark by 8 points beside the taller button. The layout adds its item
        // spacing after the dummy, so that is taken off first: with a spacing of 6 the dummy is 2
        // high and 2 + 6 = 8. A spacing above 8 leaves a dummy of 0.
        ImGui::Dummy({0, std::max(0.f, points(8) - ImGui::GetStyle().ItemSpacing.y)});
        icon_square(Icon::check, colour::success, 16);
        ImGui::EndGroup();
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        coloured_label("Copied", colour::success);
      }
      // Shown only after an attempt to close was refused, and gone as soon as either copy is made.
      if (form.close_tried && !form.copied)
        notice_box(colour::warning, "Copy the invite before you close this. It is not shown again.");
      vspace(6);
      if (accent_button(std::nullopt, "Done")) done = true;
      return;
    }
    // The email of somebody already in the list is not checked: it would be refused as already
    // here, while a further device for them is just what is wanted.
    const auto problem = form.for_person ? std::nullopt : invite_email_problem(form.email, people);
    if (!form.for_person) {
      // The focus is asked for in the first frame only; asked for in every frame, it would pull
      // the keyboard back from the name field.
      labelled_text_field("Email", "##invite-email", form.email, "someone@example.com", !form.focus_asked);
      form.focus_asked = true;
      labelled_text_field("Name", "##invite-name", form.name, "Shown in lists and the activity log");
      vspace(2);
      muted_label("Role");
      static constexpr ChoiceOption roles[] = {{"Member", "Uses what the access rules allow", Icon::people, 0},
                                               {"Admin", "Also manages people and access", Icon::shield, 1}};
      // The cards work on a number, the form keeps a bool: 0 and 1 here must match the values in
      // `roles`.
      std::uint8_t role = form.admin ? 1 : 0;
      choice_card_row(roles, role);
      form.admin = role == 1;
    } else {
      plain_label("This creates an invite for one more computer. It gets the same role and access they have.");
    }
    vspace(2);
    ImGui::AlignTextToFramePadding();
    plain_label("The invite expires after");
    ImGui::SameLine();
    std::vector<ComboEntry<std::uint64_t>> lifetimes;
    for (const auto secs : invite_lifetimes_secs) lifetimes.push_back({secs, lifetime_text(secs)});
    searchable_combo<std::uint64_t>("##invite-ttl", "Lifetime", 110, lifetimes, form.lifetime_secs);
    if (form.error) notice_box(colour::error, *form.error);
    // Of the email's problems only this one gets a notice. The others just hold the button back
    // with their reason, so that a half typed address raises no warning.
    if (problem && *problem == already_here_text) notice_box(colour::warning, *problem);
    vspace(6);
    // At most one reason is given, the email's before the running job's; with neither the button
    // can be clicked.
    std::optional<std::string_view> reason;
    if (problem)
      reason = *problem;
    else if (form.job)
      reason = "Creating the invite";
    if (guarded(reason, [] { return accent_button(std::nullopt, "Create invite"); })) create = true;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) done = true;
    if (form.job) {
      ImGui::SameLine();
      spinner();
    }
  });
  // The id, the control and the endpoint are all dereferenced below. If one is missing, the click
  // does nothing and the form stays as it was.
  if (create && !form.job && app.state.link.network_id && app.state.link.control && app.state.endpoint) {
    form.error.reset();
    InviteRequest request;
    if (form.for_person) {
      // Name and role come from the person's own record, so the new device gets what they already
      // have. The last field is true here and false for a new person.
      request = {form.for_person->email, form.for_person->name, form.for_person->role, form.lifetime_secs, true};
    } else {
      // The checked form of the address is sent when the check accepts it, otherwise the typed
      // text without its outer blanks.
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
    // Leaving page.invite set is what refuses the close: the next frame draws the dialog again,
    // now with the warning. Without a ticket there is nothing to lose, so the form closes at once.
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

// The last case takes RemoveDevices for granted: std::get throws for any other alternative. A new
// kind of confirmation needs its own branch here, in confirm_body and where confirm_dialog picks
// the job.
ConfirmTexts confirm_texts(const PersonConfirm& confirm) {
  if (const auto* r = std::get_if<person_confirm::Role>(&confirm))
    return r->to_admin ? ConfirmTexts{fmt::format("Make {} an admin?", display_name(r->person)), "Make admin"}
                       : ConfirmTexts{fmt::format("Make {} a member?", display_name(r->person)), "Make member"};
  if (const auto* p = std::get_if<person_confirm::RemovePerson>(&confirm))
    return {fmt::format("Remove {}?", display_name(p->person)), "Remove person", true};
  const auto& d = std::get<person_confirm::RemoveDevices>(confirm);
  // Two or more devices give "Remove all of it"; a single one gives "Remove device".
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
    // Searches all members, not just the clients listed on the page, so machines that carry this
    // person's email are named too. A member without a user never equals an email.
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
  // What follows reads the first device, so an empty list must end here.
  if (d.devices.empty()) return;
  // Looks for the same computer's entry as a machine, which this removal leaves in place. The
  // first match is named and the search stops.
  for (const auto& m : app.state.link.members)
    if (m.kind == proto::DeviceKind::Agent && same_computer(d.devices.front(), m)) {
      muted_label(fmt::format("Others can still reach it as the machine {}. Remove that under Machines.", m.name));
      break;
    }
  if (d.devices.front().user) muted_label(*d.devices.front().user + " stays in the network.");
}

// Draws the question, and on a click turns it into a job. The outcome is not handled here but at
// the top of people_page, which closes the dialog or fills `confirm_error`.
void confirm_dialog(DesktopApp& app, UiContext& ui, std::uint64_t now_ms) {
  auto& page = app.people;
  if (!page.confirm || !app.state.link.network_id) return;
  const auto texts = confirm_texts(*page.confirm);
  bool submit = false, cancel = false;
  const bool open = modal_dialog("confirm-person", texts.title, 460, [&](bool&) {
    confirm_body(app, *page.confirm, now_ms);
    if (page.confirm_error) notice_box(colour::error, *page.confirm_error);
    vspace(6);
    // Keeps a second click from starting the job twice. Cancel stays outside the disabled part, so
    // the dialog can be left while the job runs.
    ImGui::BeginDisabled(page.confirm_job.has_value());
    submit = texts.danger ? icon_button(Icon::trash, texts.button, danger_colours)
                          : accent_button(std::nullopt, texts.button);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) cancel = true;
    if (page.confirm_job) {
      ImGui::SameLine();
      spinner();
    }
  });
  // No test for a running job is needed, as a disabled button reports no click.
  if (submit && app.state.link.control && app.state.endpoint) {
    page.confirm_error.reset();
    const auto client = page_rules_client(app.state, app.state.endpoint, *app.state.link.control);
    const auto network = *app.state.link.network_id;
    // A plain lambda called on the spot, not a coroutine: it returns the task that a job function
    // made. With co_return or co_await in it, its captures by reference would be read after the
    // lambda object is gone.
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

// The order matters: loads and job results come first, then the lists are rebuilt if needed, then
// the page is drawn from them, and the dialogs come last, so that a click in the list opens its
// dialog in the same frame.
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
    // For anybody but an admin these three loads are not asked for. They share one counter, so a
    // change in any of them rebuilds the lists below.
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
    // And what they reach through machines: hosts behind them, exits.
    if (refresh_page_data(app.access.subnets, state, ui,
                          [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                            return load_network_offers(page_rules_client(state, std::move(endpoint), control), network);
                          }))
      ++app.access.changes;
  }
  refresh_exit_offers(app.exit_offers, state, ui);
  // Offers not loaded yet are passed as null, so the page does not wait for them.
  const auto routed = routed_rules(app.access.subnets.value ? &*app.access.subnets.value : nullptr,
                                   app.exit_offers.view.value ? &*app.exit_offers.view.value : nullptr, state.link.map);
  if (auto outcome = take_job_result(page.confirm_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      success_toast(state, done->value);
      page.confirm.reset();
      // The change was made on the network, so the list shown is now old and is asked for again.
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
  // The exit offers have no counter in `now`, so what they lead to is compared by value instead.
  if (page.listed_at != now || page.listed_routed != routed) {
    page.listed_routed = routed;
    auto& l = page.listed;
    // Starts from empty, because `theirs` holds pointers into `clients`: none may survive from the
    // former lists.
    l = PeopleListed{};
    l.people = sorted_people(page.people.value.value_or(std::vector<proto::User>{}));
    for (const auto& d : state.link.members)
      if (d.kind == proto::DeviceKind::Client) l.clients.push_back(d);
    l.computers = group_people_computers(l.clients, l.people);
    // Runs only after `clients` is complete. Adding a client later could move the others in memory
    // and leave the pointers in `theirs` dangling.
    for (const auto& d : l.clients)
      if (d.user) l.theirs[*d.user].push_back(&d);
    // For members, and until the rules have loaded, `reach` and the count of machines keep their
    // initial values. Port rules still missing count as an empty list, so the table does not wait
    // for them.
    if (admin && app.access.rules.value) {
      static const std::vector<proto::PortRule> no_port_rules;
      const auto& port_rules = app.access.port_rules.value ? *app.access.port_rules.value : no_port_rules;
      const auto& table =
          access_table_data(app.access.grid, {app.access.changes, state.link.changes}, *app.access.rules.value,
                            port_rules, routed, state.link.members, state.link.me ? &*state.link.me : nullptr);
      std::map<std::string, std::vector<std::string>> reach;
      for (auto& [email, names] : machines_each_person_uses(table)) reach[email] = std::move(names);
      l.reach = std::move(reach);
      l.machines = table.machines.size();
    }
    page.listed_at = now;
  }
  const auto& people = page.listed.people;
  const auto& computers = page.listed.computers;
  page_header("People", people_subtitle(people.size(), computers.size()), [&] {
    // Members see the button too, held back with the reason.
    if (guarded(admin ? std::nullopt : std::optional<std::string_view>("Only admins can invite people."),
                [] { return accent_button(Icon::add, "Invite a person"); })) {
      // A new form replaces the old one whole, so no ticket, error or typed text is carried over.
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
  // The size of zero takes the rest of the page. Only this child scrolls; the header and the
  // search field above stay in place.
  ImGui::BeginChild("##people", {0, 0}, false);
  // Made anew for each frame, as it points into the page and the link state.
  CardContext context{
      page, state.link.me ? &*state.link.me : nullptr, admin, wall_ms(), &page.listed.reach, page.listed.machines};
  people_list_body(context, page.listed);
  ImGui::EndChild();
  // The cards only set a flag; the change of page is queued once the list is drawn.
  if (context.show_access) state.events.push_back(app_event::OpenPage{Page::access});
  invite_dialog(app, ui, people);
  confirm_dialog(app, ui, context.now_ms);
}

}  // namespace quorvel::desktop
