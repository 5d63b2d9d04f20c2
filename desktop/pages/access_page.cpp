// The Access page: the network's rules, each said as a sentence with whom
// and what it matches now, the dialog that adds one, the confirmation that
// removes one, and the effective-access grid of who reaches which machine.
// Changes go where the network keeps its rules: the signed rules when it
// has them, the control plane otherwise; the page only builds the rule,
// starts the job and shows its outcome.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/text.hpp"

#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/machines_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/people/access_table.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/people/load_notice.hpp"
#include "desktop/people/people_jobs.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/people/rule_reach.hpp"
#include "desktop/people/rows_in_view.hpp"
#include "desktop/people/rule_words.hpp"
#include "desktop/privnet/names_jobs.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/rules/machine_endpoints.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

namespace {

// Each frame, access_page refreshes the loaded lists, takes finished removals, draws the rows and
// then the dialogs. A click on a rule's row just fills page.form, page.rule_removal or
// page.port_removal; the dialogs drawn later in the same frame read these and start a background
// job, whose outcome a later frame takes. A finished change marks the lists as wanted again, and
// page.changes together with link.changes stamps the cached match texts. Rules for exits keep
// their own state in app.exit_offers, where one change runs at a time. References into the loaded
// lists are bound after removals are taken and used to the end of the frame, so nothing in between
// may alter those lists.
constexpr std::string_view admin_only = "Only admins can change the access rules.";

// One card of the dialog's "Can" part. The bit is a mask from proto::Permissions, not an index,
// because abilities tests and flips it directly in the form's allow byte. The texts are views, so
// they must point at text that outlives the table, as literals do.
struct PermissionCard {
  std::uint8_t bit;
  Icon icon;
  std::string_view title, text;
};
// The order here is the order on screen, two cards a row. A bit added here must also be part of
// proto::Permissions::all, or the mask in abilities drops it again on the click that sets it.
constexpr PermissionCard permission_cards[] = {
    {proto::Permissions::exec, Icon::prompt, "Run commands", "One command at a time, without a terminal"},
    {proto::Permissions::shell, Icon::terminal, "Open shells", "Terminals, which can do anything"},
    {proto::Permissions::read, Icon::eye, "Read files", "List folders and download files"},
    {proto::Permissions::write, Icon::edit, "Write files", "Upload and replace files"},
    {proto::Permissions::screen, Icon::screen, "Use the screen", "See the desktop, with mouse and keyboard"},
    {proto::Permissions::device, Icon::port, "Use serial devices", "Serial ports, such as a diagnostic scanner"},
    {proto::Permissions::usb, Icon::port, "Use USB devices", "Shared USB devices, as if plugged in here"},
};

// A choice box over (value, label) pairs bound to a text.
void choice_box(const char* id, std::string& value, std::string_view placeholder,
                const std::vector<std::pair<std::string, std::string>>& options) {
  // The combo works with positions while the form keeps the value, so the loop translates one into
  // the other. A position equal to options.size() means that nothing is chosen: with three options
  // and a value that is none of them, current stays 3.
  std::vector<std::string> labels;
  std::size_t current = options.size();
  for (const auto& [v, label] : options) {
    // labels.size() is read before the push, so it is the position this option is about to get. If
    // a value occurs twice, the later option counts as the chosen one.
    if (v == value) current = labels.size();
    labels.push_back(label);
  }
  // current is used as an index here, so this relies on the combo leaving a real position in it
  // when it reports a choice. Without a choice the value stays as it is, even if it is no longer
  // among the options.
  if (choice_combo(id, placeholder, labels, current)) value = options[current].first;
}

// Binds a combo to one of the form's small kind numbers. Each choice carries its number, so the
// list can be reordered without changing what stored forms mean. The combo edits a 64-bit copy;
// narrowing it back loses nothing, since the choices were made from 8-bit numbers.
void kind_box(const char* id, std::string_view placeholder, std::uint8_t& kind,
              const std::vector<std::pair<std::uint8_t, std::string_view>>& kinds) {
  std::vector<ComboChoice> choices;
  for (const auto& [k, label] : kinds) choices.push_back({k, label});
  std::uint64_t value = kind;
  ComboLook look;
  look.width = 170;
  look.hint = placeholder;
  if (choice_combo(id, choices, value, look)) kind = static_cast<std::uint8_t>(value);
}

// Collects the tags from one side of the network: those of client devices when people_devices is
// true, those of all other devices when it is false. The result is sorted, with each tag once.
std::vector<std::string> tags_of(const std::vector<proto::Device>& devices, bool people_devices) {
  std::vector<std::string> tags;
  for (const auto& d : devices)
    if ((d.kind == proto::DeviceKind::Client) == people_devices) tags.insert(tags.end(), d.tags.begin(), d.tags.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first: lab, web, lab
  // becomes lab, lab, web and then lab, web.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

// With no known tag there is nothing to pick from, so the tag is typed as free text; otherwise it
// is picked from the list.
void tag_chooser(const char* id, std::string& tag, const std::vector<std::string>& known, std::string_view label) {
  if (known.empty()) {
    text_field(id, tag, label);
    return;
  }
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& t : known) options.emplace_back(t, t);
  // The combo's id is built from the label, not from the id parameter. The dialog can show a
  // chooser for people's devices and one for machines at once, so their labels have to differ for
  // ImGui to keep them apart.
  choice_box(fmt::format("##tag {}", label).c_str(), tag, "Choose a tag", options);
}

// form.who holds the numbers listed in the kind box, and the branches below depend on the same
// numbers. Person, device and tag live in separate fields that are not cleared here, so switching
// the kind and back finds the earlier choice again.
void who_row(RuleForm& form, const std::vector<proto::User>& people, const std::vector<proto::Device>& devices) {
  muted_label("Who");
  kind_box(
      "##rule-from", "Who", form.who,
      {{3, "A person"}, {0, "Everyone"}, {1, "Admins"}, {2, "Members"}, {4, "One device"}, {5, "Devices with a tag"}});
  ImGui::SameLine();
  if (form.who == 3) {
    std::vector<std::pair<std::string, std::string>> options;
    for (const auto& u : people) {
      const auto name = display_name(u);
      // The value kept in the form is the email; the display name is for reading. When the display
      // name is the email itself, it is shown once instead of twice.
      options.emplace_back(u.email, name == u.email ? u.email : name + " \u00B7 " + u.email);
    }
    // Sorts by what is shown, without regard to ASCII case, so "anna" comes before "Bob". The cast
    // to unsigned char is needed because std::tolower is undefined for negative values, which the
    // bytes of a non-ASCII name can be where char is signed.
    std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) {
      auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
      };
      return lower(a.second) < lower(b.second);
    });
    choice_box("##rule-person", form.person, "Choose a person", options);
  } else if (form.who == 4) {
    choice_box("##rule-device", form.device, "Choose a device", client_device_choices(devices, people));
  } else if (form.who == 5) {
    tag_chooser("##rule-who-tag", form.who_tag, tags_of(devices, true), "Tag on people's devices");
  } else {
    // Everyone, admins and members need no second field. The new line ends the SameLine above, so
    // that what follows does not land beside the kind box.
    ImGui::NewLine();
  }
}

// "An address in 10.1.0.0/16, the whole network, or a name there such as db.lan."
void behind_hint(std::span<const mesh::rules::Approval> approved) {
  std::vector<std::string> networks;
  for (const auto& a : approved) networks.push_back(a.subnet.to_string());
  // Several machines can be approved for the same subnet, and it should be named once. Sorting
  // brings equal texts together for std::unique and also keeps the wording independent of the
  // approvals' order.
  std::sort(networks.begin(), networks.end());
  networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
  ImGui::PushTextWrapPos(0);
  muted_label(fmt::format("An address in {}, the whole network, or a name there such as db.lan.",
                          names_with_more(networks, 4)));
  ImGui::PopTextWrapPos();
}

// Draws the target's kind and the field that belongs to it. Like who_row, it keeps machine, tag
// and address in separate fields; unlike it, a change of the kind can also change what the form
// allows.
void where_row(RuleForm& form, const std::vector<proto::Device>& devices,
               std::span<const mesh::rules::Approval> approved) {
  muted_label("Where");
  std::vector<std::pair<std::uint8_t, std::string_view>> kinds{
      {1, "One machine"}, {2, "Machines with a tag"}, {0, "All machines"}};
  // The choice depends on approved networks being loaded. access_page asks for them just for
  // admins and passes an empty view until they arrive, so the entry can appear while the dialog is
  // open.
  if (!approved.empty()) kinds.emplace_back(3, "Behind a machine");
  // Remembering the kind from before the combo lets the code below act in the one frame where it
  // changes to 3. Ports already typed survive that change, because a new empty text is made just
  // when there is none.
  const std::uint8_t before = form.where;
  kind_box("##rule-to", "Where", form.where, kinds);
  // Behind a machine a rule can only open ports.
  if (form.where == 3 && before != 3) {
    form.allow = 0;
    if (!form.ports) form.ports.emplace();
  }
  ImGui::SameLine();
  if (form.where == 1) {
    std::vector<std::pair<std::string, std::string>> options;
    // Rules name machines by name, so the name is both the value and the label. Members that are
    // not machine endpoints are left out, as they cannot be the target of this kind.
    for (const auto& d : devices)
      if (mesh::rules::is_machine_endpoint(d)) options.emplace_back(d.name, d.name);
    choice_box("##rule-machine", form.machine, "Choose a machine", options);
  } else if (form.where == 2) {
    tag_chooser("##rule-machine-tag", form.machine_tag, tags_of(devices, false), "Tag on machines");
  } else if (form.where == 3) {
    text_field("##rule-behind", form.behind, "Address or name, such as 192.168.1.20");
    behind_hint(approved);
  } else {
    ImGui::NewLine();
  }
}

// Edits form.allow and form.ports, which exclude each other: touching a permission drops the
// ports, and touching the ports card clears the permissions. who_row and where_row are drawn
// around it in the same dialog, and where_row can set both fields too.
void abilities(RuleForm& form) {
  muted_label("Can");
  // Two cards a row, as wide as the dialog allows; an explanation that is
  // longer than its card wraps within it.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The gap between the two cards comes off before halving, so a pair fills the row exactly: with
  // an item width of 500 and a spacing of 8, each card is 246 wide. With seven cards the last one
  // stands alone in its row.
  const float half = (ImGui::CalcItemWidth() - spacing) / 2;
  for (std::size_t i = 0; i < std::size(permission_cards); ++i) {
    const auto& card = permission_cards[i];
    if (i % 2 == 1) ImGui::SameLine();
    if (choice_card(card.icon, card.title, card.text, (form.allow & card.bit) != 0, half)) {
      // The exclusive or flips just this card's bit, so a second click takes it back and the other
      // cards keep their state. The mask keeps bits outside the known permissions out of the rule.
      form.allow = static_cast<std::uint8_t>((form.allow ^ card.bit) & proto::Permissions::all);
      // A rule gives permissions or opens ports, never both.
      form.ports.reset();
    }
  }
  if (choice_card(Icon::port, "Open ports",
                  "Web pages, databases and other services, through their TCP ports. This is a rule of its own",
                  form.ports.has_value())) {
    // The permissions are cleared whichever way the ports card is switched. Switching it off
    // therefore leaves a form that allows nothing yet, not the permissions chosen earlier.
    form.allow = 0;
    if (form.ports)
      form.ports.reset();
    else
      form.ports.emplace();
  }
  // An engaged optional with empty text means that ports were chosen but not typed yet, which
  // differs from no ports at all. That is why the test is for the optional and not for its text.
  if (form.ports) text_field("##rule-ports", *form.ports, "Ports, such as 443, 5432, 8000-8100");
}

// The first five devices, each with what it gains or loses.
void reach_list(const std::vector<DeviceReach>& reach) {
  constexpr std::size_t most = 5;
  for (std::size_t i = 0; i < reach.size() && i < most; ++i) {
    muted_label("\u2022");
    ImGui::SameLine();
    ImGui::PushTextWrapPos(0);
    plain_label(fmt::format("{}: {}", reach[i].device, reach_words(reach[i])));
    ImGui::PopTextWrapPos();
  }
  // Says how many were left out: with 8 devices, five are listed and the line reads "and 3 more".
  if (reach.size() > most) muted_label(fmt::format("and {} more", reach.size() - most));
}

// Tells in words what Save would add. It works on the checked rule instead of the form, and
// returns at the first thing that settles the matter: an invalid form, a host name, a network
// rule, a rule that matches nothing now, or a port rule. Only an access rule that matches
// something gets as far as the comparison with the existing rules.
void rule_summary(const Result<NewRule>& checked, const AccessRules& loaded, const std::vector<proto::Device>& devices,
                  std::span<const mesh::rules::Approval> approved) {
  if (!checked) {
    muted_label(checked.error().text());
    return;
  }
  // A rule for a host name has no addresses yet, so there is nothing to match against people and
  // machines, and the explanation takes the place of the match text.
  if (const auto* host = std::get_if<new_rule::Host>(&*checked)) {
    plain_label(fmt::format("Ports {} of {}", port_words(host->ports), host->host));
    ImGui::PushTextWrapPos(0);
    muted_label(
        fmt::format("When you save, the machines with approved networks look {} up, and the rule is for the "
                    "addresses it has then. If they change, add the rule again: a name in a rule could let "
                    "whoever answers it decide what the rule allows.",
                    host->host));
    ImGui::PopTextWrapPos();
    return;
  }
  if (const auto* network = std::get_if<new_rule::Network>(&*checked)) {
    plain_label(network_rule_sentence(network->spec, loaded.people).text());
    const auto match = network_rule_match_text(network->spec, loaded.people, devices, approved);
    if (match.now)
      muted_label(match.text);
    else
      coloured_label(match.text + ".", colour::warning);
    return;
  }
  // Host and Network have returned above, so a null pointer here means Ports, and the std::get
  // calls below rely on that. A further kind of NewRule would need its own branch before this
  // line, or std::get throws.
  const auto* access = std::get_if<new_rule::Access>(&*checked);
  const auto sentence = access ? access_rule_sentence(access->spec, loaded.people)
                               : port_rule_sentence(std::get<new_rule::Ports>(*checked).spec, loaded.people);
  plain_label(sentence.text());
  const auto& from = access ? access->spec.from : std::get<new_rule::Ports>(*checked).spec.from;
  const auto& to = access ? access->spec.to : std::get<new_rule::Ports>(*checked).spec.to;
  const auto match = rule_match_text(from, to, loaded.people, devices);
  if (!match.now) {
    coloured_label(match.text + ".", colour::warning);
    return;
  }
  muted_label(match.text);
  // The comparison below is made between lists of access rules, so a port rule ends with its match
  // text.
  if (!access) return;
  // A copy of the loaded rules with the new one added, so the page's own list stays untouched. Id
  // 0 fills the field of a rule that is not saved yet.
  std::vector<proto::Rule> with = loaded.rules;
  with.push_back(proto::Rule{0, access->spec});
  // The order of the lists matters: the result is what the first gives beyond the second. If a
  // person may already read files on db and the new rule gives reading and writing there, writing
  // is what is new. Swapping them would ask what gets lost.
  const auto added = reach_difference(with, loaded.rules, rule_subjects(loaded.people, devices), devices);
  if (added.empty()) {
    coloured_label("Changes nothing now: other rules already allow all of this.", colour::warning);
    return;
  }
  vspace(4);
  muted_label("New with this rule");
  reach_list(added);
}

// Runs in a fixed order: take the job's outcome, check the form, draw, then act on the buttons.
// The buttons just set flags inside the dialog's callback, and page.form is reset after it,
// because the callback still uses the form by reference.
void add_rule_dialog(DesktopApp& app, UiContext& ui, const AccessRules& loaded,
                     const std::vector<proto::PortRule>& port_rules, const mesh::names::SubnetView& subnets) {
  auto& page = app.access;
  if (!page.form) return;
  auto& form = *page.form;
  if (auto outcome = take_job_result(form.job)) {
    if (std::holds_alternative<Done<NoValue>>(*outcome)) {
      success_toast(app.state, "Rule added");
      // The form may have made an access rule, a port rule or a network rule, so all three lists
      // are asked for again. The return is needed as well: after the reset, form refers to an
      // object that is gone.
      page.rules.wanted = page.port_rules.wanted = page.subnets.wanted = true;
      page.form.reset();
      return;
    }
    // The form stays open with what was entered, so the user can correct it and save again.
    form.error = std::get<Failed>(*outcome).text;
  }
  // Checked once, before the fields are drawn. The summary, the reason that blocks Save and the
  // rule handed to the job all use this one result, so what is saved is what the dialog described;
  // an edit made in this frame shows in the next.
  const auto checked = check_rule_form(form, loaded.rules, port_rules, subnets.rules);
  const auto& devices = app.state.link.members;
  bool save = false, cancel = false;
  const bool open = modal_dialog("add-rule", "Add an access rule", 540, [&](bool&) {
    who_row(form, loaded.people, devices);
    vspace(4);
    abilities(form);
    vspace(4);
    where_row(form, devices, subnets.approved);
    vspace(6);
    rule_summary(checked, loaded, devices, subnets.approved);
    if (form.error) notice_box(colour::error, *form.error);
    vspace(6);
    std::optional<std::string_view> reason;
    if (!checked)
      reason = checked.error().message();
    else if (form.job)
      reason = "Saving";
    if (guarded(reason, [] { return accent_button(std::nullopt, "Save rule"); })) save = true;
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) cancel = true;
    if (form.job) {
      ImGui::SameLine();
      spinner();
    }
  });
  // Repeats the conditions at the point of use, since the optionals are dereferenced below and the
  // connection can be missing while the dialog is open. A running job also blocks a second one,
  // which would add the rule twice.
  if (save && checked && !form.job && app.state.link.control && app.state.endpoint && app.state.link.network_id) {
    form.error.reset();
    form.job =
        spawn_ui_job<NoValue>(app.state.executor, ui.repainter(),
                              add_rule_job(page_rules_client(app.state, app.state.endpoint, *app.state.link.control),
                                           *app.state.link.network_id, *checked, subnets.approved));
  }
  if (cancel || !open) page.form.reset();
}

// The confirmation shared by access rules and by rules for ports and networks. Removal needs an
// optional error and an optional job; body draws what is lost, and start puts the new job into the
// removal. Both are called just while a removal is set, so they may dereference it.
template <class Removal, class Body, class Start>
void removal_dialog(DesktopApp& app, std::optional<Removal>& removal, std::string_view id, Body body, Start start) {
  if (!removal) return;
  bool confirm = false, cancel = false;
  const bool open = modal_dialog(id, "Remove this rule?", 500, [&](bool&) {
    body();
    if (removal->error) notice_box(colour::error, *removal->error);
    vspace(6);
    // While the job runs the button is disabled, so one confirmation cannot start two removals.
    // Cancel stays usable, as it is outside the disabled part.
    ImGui::BeginDisabled(removal->job.has_value());
    confirm = icon_button(Icon::trash, "Remove rule", danger_colours);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (plain_button(std::nullopt, "Cancel")) cancel = true;
    if (removal->job) {
      ImGui::SameLine();
      spinner();
    }
  });
  if (confirm && app.state.link.control && app.state.endpoint && app.state.link.network_id) {
    removal->error.reset();
    start(*removal, page_rules_client(app.state, app.state.endpoint, *app.state.link.control),
          *app.state.link.network_id);
  }
  // Comes after start and last in the function, because body, start and the drawing all work on
  // the object that is reset here.
  if (cancel || !open) removal.reset();
}

// What removing an access rule takes away at once: from this device
// first, then from each other person.
void removal_losses(DesktopApp& app, const AccessRules& loaded, const proto::Rule& rule) {
  // Compares what the rule gives with what the remaining rules give, so a permission that another
  // rule also grants is not reported as lost. If this rule gives commands and reading on db and
  // another gives reading there, the loss is commands alone.
  const auto& devices = app.state.link.members;
  std::vector<proto::Rule> rest;
  for (const auto& r : loaded.rules)
    if (r.id != rule.id) rest.push_back(r);
  const std::vector<proto::Rule> removed{rule};
  ImGui::PushTextWrapPos(0);
  plain_label(access_rule_sentence(rule.spec, loaded.people).text());
  vspace(4);
  bool own_loss = false;
  const auto& me = app.state.link.me;
  if (me) {
    // A span of one makes this device a list of subjects without copying it. An empty result means
    // that the other rules cover everything the rule gave to it.
    const auto mine = reach_difference(removed, rest, std::span(&*me, 1), devices);
    if (!mine.empty()) {
      own_loss = true;
      // Losing the last machine gets the stronger notice. The count is taken over the remaining
      // access rules; rules for ports are not part of it.
      if (machines_reached(rest, *me, devices) == 0) {
        notice_box(colour::error,
                   "You lose access to every machine, and your open terminals end. You stay an admin, "
                   "so you can still add a rule that gives it back.");
      } else {
        std::vector<std::string> lost;
        for (const auto& g : mine.front().groups)
          lost.push_back(fmt::format("{} on {}", permission_words(g.allow), names_with_more(g.machines, 4)));
        notice_box(colour::warning, fmt::format("You will no longer be able to {}.", fmt::join(lost, ", or ")));
      }
    }
  }
  // Everyone else: this device and its person's other devices are said above.
  auto others = rule_subjects(loaded.people, devices);
  // The test that me has a user comes first for a reason: two unset users compare equal, so
  // without it a device with no user would drop every other device without one from the list.
  if (me)
    std::erase_if(others, [&](const proto::Device& d) { return d.id == me->id || (me->user && d.user == me->user); });
  const auto theirs = reach_difference(removed, rest, others, devices);
  if (!theirs.empty()) {
    plain_label("Loses access at once:");
    reach_list(theirs);
  } else if (!own_loss) {
    // Shown when neither this device nor the others lose anything. With a loss of one's own the
    // notice above has already said it, and this line would contradict it.
    muted_label("Nobody loses anything: no one matches it now, or other rules allow the same.");
  }
  ImGui::PopTextWrapPos();
}

// Takes the outcomes of both removal jobs. On success the rule is erased from the loaded list at
// once, so its row is gone before the reload arrives, and page.changes rises so that cached texts
// are worked out anew. On failure the removal stays set, which keeps its dialog open with the
// error.
void take_removals(DesktopApp& app) {
  auto& page = app.access;
  if (page.rule_removal)
    if (auto outcome = take_job_result(page.rule_removal->job)) {
      if (std::holds_alternative<Done<proto::Rule>>(*outcome)) {
        // The id is copied out before the removal is reset, and it is the one the job returned.
        const auto gone = std::get<Done<proto::Rule>>(*outcome).value.id;
        if (page.rules.value) std::erase_if(page.rules.value->rules, [&](const auto& r) { return r.id == gone; });
        ++page.changes;
        page.rule_removal.reset();
        page.rules.wanted = true;
        success_toast(app.state, "Rule removed");
      } else {
        page.rule_removal->error = std::get<Failed>(*outcome).text;
      }
    }
  if (page.port_removal)
    if (auto outcome = take_job_result(page.port_removal->job)) {
      if (std::holds_alternative<Done<RemovedRule>>(*outcome)) {
        // port_removal serves two kinds of rule, whose ids come from separate lists, so the kind
        // decides which list is searched. Port rule 7 and subnet rule 7 can both exist, and only
        // the right one may be erased.
        if (const auto* port = std::get_if<proto::PortRule>(&page.port_removal->rule)) {
          if (page.port_rules.value)
            std::erase_if(*page.port_rules.value, [&](const auto& r) { return r.id == port->id; });
          ++page.changes;
        } else if (page.subnets.value) {
          const auto gone = std::get<mesh::rules::SubnetRule>(page.port_removal->rule).id;
          std::erase_if(page.subnets.value->rules, [&](const auto& r) { return r.id == gone; });
          ++page.changes;
        }
        page.port_removal.reset();
        // Both lists are asked for again whichever kind was removed.
        page.port_rules.wanted = page.subnets.wanted = true;
        success_toast(app.state, "Rule removed");
      } else {
        page.port_removal->error = std::get<Failed>(*outcome).text;
      }
    }
}

// The exit machines' names, as the rules name them.
std::vector<std::string> exit_names(const mesh::names::ExitView& view, const std::vector<proto::Device>& devices) {
  // Follows the order of the approvals and names each machine once, even if it is approved more
  // than once. An approval whose machine is not among the devices gives no name.
  std::vector<std::string> names;
  for (const auto& a : view.approved)
    for (const auto& d : devices)
      if (d.id == a.machine && std::find(names.begin(), names.end(), d.name) == names.end()) names.push_back(d.name);
  return names;
}

// Needs exits.form to be set; exits_section calls it just in that case. Unlike the dialog for
// access rules, this form is checked when Add is pressed, not every frame.
void exits_form(DesktopApp& app, UiContext& ui, const mesh::names::ExitView& view) {
  auto& exits = app.exit_offers;
  auto& form = *exits.form;
  auto& state = app.state;
  labelled_text_field("Who", "##exit-subject", form.who, "A device name, tag:laptop, role:member, user:EMAIL or *");
  muted_label("Through");
  std::vector<std::string> labels{"Any exit"};
  for (auto& name : exit_names(view, state.link.members)) labels.push_back(std::move(name));
  // Position 0 is "Any exit" and is stored as an empty via, so the search starts at 1. With the
  // labels "Any exit" and "gate", picking position 1 stores "gate" and picking 0 stores the empty
  // text.
  std::size_t current = 0;
  for (std::size_t i = 1; i < labels.size(); ++i)
    if (labels[i] == form.via) current = i;
  ComboLook look;
  look.width = 260;
  if (choice_combo("##exit-via", "Any exit", labels, current, look))
    form.via = current == 0 ? std::string() : labels[current];
  if (form.error) coloured_label(*form.error, colour::warning);
  const std::optional<std::string_view> busy = exits.change ? std::optional<std::string_view>("Saving") : std::nullopt;
  const bool add = guarded(busy, [] { return accent_button(std::nullopt, "Add"); });
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Cancel")) {
    // form refers into exits.form, so nothing may touch it after the reset; the return makes sure
    // of that. The ImGui id pushed by exits_section is still popped there.
    exits.form.reset();
    return;
  }
  if (!add) return;
  auto from = mesh::rules::check_selector(trim(form.who));
  // An empty via skips the selector check and becomes Any directly. If both fields are wrong, the
  // error of the first one, who, is shown.
  auto via = form.via.empty() ? Result<proto::Selector>(proto::selector::Any{}) : mesh::rules::check_selector(form.via);
  if (!from || !via) {
    form.error = as_sentence((!from ? from.error() : via.error()).text());
    return;
  }
  if (!state.link.control || !state.endpoint || !state.link.network_id) return;
  form.error.reset();
  exits.change =
      spawn_ui_job<std::string>(state.executor, ui.repainter(),
                                add_exit_rule_page_job(names_link(state, state.endpoint, *state.link.control),
                                                       mesh::rules::ExitRuleSpec{std::move(*from), std::move(*via)}));
}

// Below the rules: who may leave through which exits, for a network that
// has exits or rules for them.
void exits_section(DesktopApp& app, UiContext& ui) {
  auto& exits = app.exit_offers;
  auto& state = app.state;
  if (!exits.view.value) return;
  const auto& view = *exits.view.value;
  if (view.approved.empty() && view.rules.empty()) return;
  vspace(14);
  heading_label("Exits");
  muted_label("Who may send all their internet traffic through which machines.");
  ImGui::PushID("exits");
  for (const auto& rule : view.rules) {
    ImGui::PushID(static_cast<int>(rule.id));
    plain_label(describe_exit_rule(rule.spec));
    ImGui::SameLine();
    // Adding and removing share exits.change, so while one is running the buttons for the others
    // are held back. Starting a job over it would replace the one still stored there.
    const std::optional<std::string_view> busy =
        exits.change ? std::optional<std::string_view>("Another change of the exits is being saved") : std::nullopt;
    if (guarded(busy, [] { return text_button("Remove"); }) && state.link.control && state.endpoint &&
        state.link.network_id) {
      exits.change = spawn_ui_job<std::string>(
          state.executor, ui.repainter(),
          remove_exit_rule_job(names_link(state, state.endpoint, *state.link.control), rule.id));
    }
    ImGui::PopID();
  }
  if (view.rules.empty()) muted_label("Nobody yet.");
  if (!exits.form) {
    if (text_button("Add a rule for exits")) exits.form.emplace();
  } else {
    exits_form(app, ui, view);
  }
  ImGui::PopID();
}

// What was clicked in a row, returned to the caller instead of acted on, because the three lists
// fill different removals and forms.
struct RowClicks {
  bool edit = false, remove = false;
};

// One rule: its sentence, what it matches now, and its removal. A click on
// the sentence copies the rule into the form, to be saved as a changed one.
RowClicks rule_row(const RuleSentence& sentence, const MatchText& match, bool admin) {
  RowClicks clicks;
  const float width = ImGui::GetContentRegionAvail().x;
  const float left = ImGui::GetCursorPosX();
  // Both texts wrap before the column of the removal's icon, at every text
  // size.
  const float wrap_at = left + std::max(points(100), width - points(40));
  // The group turns both texts into one item for ImGui, so the item rectangle read below covers
  // the sentence and the match line together.
  ImGui::BeginGroup();
  plain_label(sentence.text(), wrap_at);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(match.now ? colour::muted : colour::warning));
  plain_label(match.text, wrap_at);
  ImGui::PopStyleColor();
  ImGui::EndGroup();
  // The hover test on the window keeps a click in a dialog lying over the list from also hitting
  // the row beneath it. The rectangle ends before the icon, so a click on the icon is not taken as
  // an edit too.
  if (admin && ImGui::IsWindowHovered() &&
      ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax())) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("Click to change a copy of this rule");
    clicks.edit = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  }
  // The icon starts 28 points before the right edge and the texts stop 40 points before it, which
  // leaves a gap of 12 points. The maximum keeps the icon from moving left of the row's start in a
  // very narrow window.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), left + width - points(28)));
  clicks.remove = guarded(admin ? std::nullopt : std::optional<std::string_view>(admin_only),
                          [] { return icon_only_button(Icon::trash, "Remove this rule"); });
  vspace(4);
  ImGui::Separator();
  vspace(4);
  return clicks;
}

void everyone_card(DesktopApp& app, const AccessRules& loaded, bool admin) {
  // Looks for the first rule from anyone to everything with exactly all permissions. A rule that
  // lacks even one permission does not count, since the other rules could still add something to
  // it.
  const auto it = std::find_if(loaded.rules.begin(), loaded.rules.end(), [](const proto::Rule& r) {
    return std::holds_alternative<proto::selector::Any>(r.spec.from) &&
           std::holds_alternative<proto::selector::Any>(r.spec.to) && r.spec.allow.bits == proto::Permissions::all;
  });
  if (it == loaded.rules.end()) return;
  notice_box(colour::warning, fmt::format("Everyone can {} on all machines",
                                          permission_words(proto::Permissions{proto::Permissions::all})));
  muted_label(loaded.rules.size() == 1
                  ? "New networks start with this rule. Add a rule for admins and rules for the others, then remove it."
                  : "While this rule is here, the other access rules make no difference. Remove it when they cover "
                    "everyone.");
  if (guarded(admin ? std::nullopt : std::optional<std::string_view>(admin_only),
              [] { return plain_button(std::nullopt, "Remove rule"); }))
    app.access.rule_removal = AccessRuleRemoval{*it, std::nullopt, std::nullopt};
  vspace(6);
}

}  // namespace

// Draws the page and must run each frame while it is shown, as the jobs' outcomes are taken here.
// The parts depend on their order: refresh, removals, header, list, dialogs.
void access_page(DesktopApp& app, UiContext& ui) {
  auto& page = app.access;
  auto& state = app.state;
  const bool admin = state.is_admin();
  if (state.link.network_id) {
    const auto network = *state.link.network_id;
    // A true result raises page.changes, which makes the match texts below be worked out again.
    // Each of the three lists raises the same counter, because a single stamp covers the cache for
    // all of them.
    if (refresh_page_data(
            page.rules, state, ui, [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
              return load_access_rules_job(page_rules_client(state, std::move(endpoint), control), network);
            }))
      ++page.changes;
    if (refresh_page_data(page.port_rules, state, ui,
                          [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                            return load_port_rules_job(page_rules_client(state, std::move(endpoint), control), network);
                          }))
      ++page.changes;
    // Networks behind machines are for admins only.
    if (admin) {
      if (refresh_page_data(
              page.subnets, state, ui, [&](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                return load_network_offers(page_rules_client(state, std::move(endpoint), control), network);
              }))
        ++page.changes;
    }
  }
  refresh_exit_offers(app.exit_offers, state, ui);
  // Must stay before the references to the loaded lists are bound further down, since it erases
  // from those lists.
  take_removals(app);
  page_header("Access", "People can do what a rule allows, and nothing else", [&] {
    std::optional<std::string_view> reason;
    if (!admin)
      reason = admin_only;
    else if (!page.rules.value)
      reason = "The rules are still loading";
    if (guarded(reason, [] { return accent_button(Icon::add, "Add rule"); })) page.form = RuleForm{};
  });
  if (page.rules.error) {
    if (load_error_notice("the access rules", *page.rules.error, page.rules.value.has_value()))
      page.rules.wanted = true;
    vspace(8);
  }
  // Everything below needs the access rules. Returning here, before BeginChild, leaves no child
  // window open; an error has been shown above, so the spinner is for the time without one.
  if (!page.rules.value) {
    if (!page.rules.error) {
      vspace(24);
      page_spinner();
    }
    return;
  }
  // The loaded data is read in place: nothing below replaces it within the
  // frame, and a network of thousands of rules is not copied every frame.
  static const std::vector<proto::PortRule> no_port_rules;
  static const mesh::names::SubnetView no_subnets;
  const AccessRules& loaded = *page.rules.value;
  // Both sides of the choice are lasting objects, so this binds a reference without copying. With
  // a temporary empty list in place of the static one, the loaded list would be copied every
  // frame.
  const auto& port_rules = page.port_rules.value ? *page.port_rules.value : no_port_rules;
  const auto& subnets = page.subnets.value ? *page.subnets.value : no_subnets;
  const auto& devices = state.link.members;
  ImGui::BeginChild("##access", {0, 0}, false);
  everyone_card(app, loaded, admin);
  if (page.port_rules.error) {
    if (load_error_notice("the rules for ports", *page.port_rules.error, page.port_rules.value.has_value()))
      page.port_rules.wanted = true;
    vspace(6);
  }
  if (loaded.rules.empty() && port_rules.empty() && subnets.rules.empty()) {
    empty_state(Icon::shield, "No access rules", "Nobody can use any machine until you add a rule.", [&] {
      if (guarded(admin ? std::nullopt : std::optional<std::string_view>(admin_only),
                  [] { return accent_button(Icon::add, "Add rule"); }))
        page.form = RuleForm{};
    });
  } else {
    // What a rule matches takes a look at every person and device: it is
    // worked out again only after the rules or the network's data changed.
    const std::pair<std::uint64_t, std::uint64_t> now{page.changes, state.link.changes};
    // A change of either counter clears the whole cache: a stamp of (4, 9) is out of date at (5,
    // 9) as well as at (4, 10).
    if (page.matched_at != now) {
      page.matches.clear();
      page.matched_at = now;
    }
    // Calls make just when the key has no entry, so the costly matching is skipped on later
    // frames. The returned reference points into page.matches and is meant for immediate use.
    auto matched = [&](const std::string& key, auto make) -> const MatchText& {
      auto it = page.matches.find(key);
      if (it == page.matches.end()) it = page.matches.emplace(key, make()).first;
      return it->second;
    };
    for (const auto& rule : loaded.rules) {
      ImGui::PushID(static_cast<int>(rule.id));
      // The letter keeps the lists apart in the shared maps for texts and row heights: access rule
      // 7, port rule 7 and subnet rule 7 become a7, p7 and s7.
      const auto key = fmt::format("a{}", rule.id);
      row_in_view(page.row_heights, key, [&] {
        const auto clicks = rule_row(
            access_rule_sentence(rule.spec, loaded.people),
            matched(key, [&] { return rule_match_text(rule.spec.from, rule.spec.to, loaded.people, devices); }), admin);
        if (clicks.remove) page.rule_removal = AccessRuleRemoval{rule, std::nullopt, std::nullopt};
        // Replaces the form with a copy of the rule, including anything a form held before. The
        // copy carries on as a new rule; removing the old one is a separate step.
        if (clicks.edit) page.form = rule_form_from(rule.spec);
      });
      ImGui::PopID();
    }
    // Port rules have ids of their own that may equal those of access rules. The extra scope gives
    // their widgets different ImGui ids; the rules behind machines get one for the same reason.
    ImGui::PushID("ports");
    for (const auto& rule : port_rules) {
      ImGui::PushID(static_cast<int>(rule.id));
      const auto key = fmt::format("p{}", rule.id);
      row_in_view(page.row_heights, key, [&] {
        const auto clicks = rule_row(
            port_rule_sentence(rule.spec, loaded.people),
            matched(key, [&] { return rule_match_text(rule.spec.from, rule.spec.to, loaded.people, devices); }), admin);
        if (clicks.remove) page.port_removal = PortRuleRemoval{rule, std::nullopt, std::nullopt};
        if (clicks.edit) page.form = rule_form_from(rule.spec);
      });
      ImGui::PopID();
    }
    ImGui::PopID();
    ImGui::PushID("behind");
    for (const auto& rule : subnets.rules) {
      ImGui::PushID(static_cast<int>(rule.id));
      const auto key = fmt::format("s{}", rule.id);
      row_in_view(page.row_heights, key, [&] {
        const auto clicks = rule_row(
            network_rule_sentence(rule.spec, loaded.people),
            matched(key, [&] { return network_rule_match_text(rule.spec, loaded.people, devices, subnets.approved); }),
            admin);
        if (clicks.remove) page.port_removal = PortRuleRemoval{rule, std::nullopt, std::nullopt};
        if (clicks.edit) page.form = rule_form_from(rule.spec);
      });
      ImGui::PopID();
    }
    ImGui::PopID();
  }
  if (admin) exits_section(app, ui);
  vspace(18);
  // A null pointer stands for exits that are not loaded, which differs from a loaded view without
  // any exits.
  const auto* exits = app.exit_offers.view.value ? &*app.exit_offers.view.value : nullptr;
  effective_access_table(page.grid, {page.changes, state.link.changes}, loaded, port_rules,
                         routed_rules(&subnets, exits, state.link.map), devices,
                         state.link.me ? &*state.link.me : nullptr);
  vspace(8);
  ImGui::EndChild();

  // The dialogs come after the child window is closed and after the rows, so a click on a row
  // opens its dialog in the same frame.
  add_rule_dialog(app, ui, loaded, port_rules, subnets);
  removal_dialog(
      app, page.rule_removal, "remove-rule", [&] { removal_losses(app, loaded, page.rule_removal->rule); },
      [&](AccessRuleRemoval& removal, mesh::RulesClient client, proto::Bytes32 network) {
        removal.job = spawn_ui_job<proto::Rule>(state.executor, ui.repainter(),
                                                remove_access_rule_job(client, network, removal.rule.id));
      });
  removal_dialog(
      app, page.port_removal, "remove-port-rule",
      [&] {
        ImGui::PushTextWrapPos(0);
        const auto& rule = page.port_removal->rule;
        plain_label(std::holds_alternative<proto::PortRule>(rule)
                        ? port_rule_sentence(std::get<proto::PortRule>(rule).spec, loaded.people).text()
                        : network_rule_sentence(std::get<mesh::rules::SubnetRule>(rule).spec, loaded.people).text());
        vspace(4);
        muted_label("Connections through these ports end at once, unless another rule allows them too.");
        ImGui::PopTextWrapPos();
      },
      [&](PortRuleRemoval& removal, mesh::RulesClient client, proto::Bytes32 network) {
        // The kind decides both where the id is read from and which job is started; the two
        // choices must agree, as the same number can name a rule in either list.
        const bool port = std::holds_alternative<proto::PortRule>(removal.rule);
        const auto id =
            port ? std::get<proto::PortRule>(removal.rule).id : std::get<mesh::rules::SubnetRule>(removal.rule).id;
        removal.job = spawn_ui_job<RemovedRule>(
            state.executor, ui.repainter(),
            port ? remove_port_rule_job(client, network, id) : remove_subnet_rule_job(client, network, id));
      });
}

}  // namespace quorvel::desktop
