// The per-frame logic of the Joining and Relays tabs: the data kept fresh,
// the outcomes of the change and the make-key job, the one open dialog and
// what its submit starts.

#include <imgui.h>
#include <imgui_stdlib.h>

#include "base/text.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/netset/settings_pages.hpp"
#include "desktop/netset/days_field.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/rows.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/membership.hpp"
#include "p2p/relay/relay_address.hpp"

namespace quorvel::desktop {

namespace {

// Handed to modal_dialog for every dialog here, whatever its body.
constexpr float dialog_width = 460;

// What one frame of drawing the dialog reports. The bodies only set these; network_settings_jobs
// acts on them after the drawing, so the dialog's variant is not replaced or reset while a body
// still holds a reference to its form. They start false again each frame.
struct DialogFlags {
  bool submit = false;
  bool cancel = false;
  bool edited = false;
};

void dialog_error_notice(const std::optional<std::string>& error) {
  if (error) notice_box(colour::error, *error);
}

// Has two faces, chosen by form.made. While it is empty the choices are drawn; once
// network_settings_jobs puts the finished key's text there, that text is shown instead. Done is
// reported as a cancel, so it closes the dialog on the same path and the text goes away with the
// form.
void make_key_body(JoinKeyForm& form, const std::optional<std::string>& error, bool busy, DialogFlags& flags) {
  if (form.made) {
    plain_label(form.for_machines ? "Run this on the machine, after installing Quorvel. It is not shown again."
                                  : "Enter this ticket in the app on the new device. It is not shown again.");
    code_box(*form.made);
    if (copied_recently(ImGui::GetID((*form.made + "##copy").c_str()))) form.copied = true;
    vspace(6);
    if (accent_button(std::nullopt, "Done")) flags.cancel = true;
    return;
  }
  static constexpr ChoiceOption kinds[] = {{"Machines", "Servers and computers", Icon::servers, 0},
                                           {"Devices", "With the app", Icon::people, 1}};
  // The cards work on a number, 0 for machines and 1 for devices, as in the last member of each
  // entry of kinds. It is turned back into the form's flag right after the row, so the lines below
  // already see this frame's choice.
  std::uint8_t kind = form.for_machines ? 0 : 1;
  choice_card_row(kinds, kind);
  form.for_machines = kind == 0;
  if (!form.for_machines) checkbox("They become admins", form.admins);
  // The admins tick stays in the form when the choice goes back to machines, where its checkbox is
  // not drawn. Both flags are tested so that a leftover tick does not block reuse for a machine
  // key.
  const bool no_reuse = form.admins && !form.for_machines;
  ImGui::BeginDisabled(no_reuse);
  checkbox("It works many times, for a fleet", form.reusable);
  ImGui::EndDisabled();
  // Must come after the controls above and before the list below: a tick made this frame can
  // shorten the list, and the combo needs a lifetime that is in it. With 30 days (2'592'000)
  // chosen, ticking admins leaves at most 7 days on offer, so the form falls back to 86'400.
  settle_key_form(form);
  std::vector<ComboChoice> choices;
  for (const auto& c : offered_lifetimes(form)) choices.push_back({c.secs, c.label});
  ImGui::AlignTextToFramePadding();
  plain_label("It ends after");
  ImGui::SameLine();
  choice_combo("##key-ttl", choices, form.lifetime_secs, {110, "Lifetime", true});
  dialog_error_notice(error);
  vspace(6);
  settings_action_row("Make the key", false, busy, flags.submit, flags.cancel);
}

void own_relay_body(OwnRelayForm& form, const NetworkSettingsState& state, const std::optional<std::string>& error,
                    bool busy, DialogFlags& flags) {
  muted_label(
      "Enter the relay with its key, as quorvel-relay prints it. This computer checks first that it can use it.");
  const auto field =
      labelled_text_field("Relay", "##relay", form.relay, "https://relay.example.com/#key", ImGui::IsWindowAppearing());
  // The relays hold a text instead of a NetworkRelays when they could not be read. Then, and when
  // no device is too old, the checkbox is not drawn and move_anyway keeps the value it has, false
  // in a new form.
  if (state.view.value) {
    if (const auto* relays = std::get_if<proto::NetworkRelays>(&state.view.value->relays);
        relays && !relays->too_old.empty()) {
      coloured_label("These are too old to reach the network through it: " + join_names(relays->too_old),
                     colour::warning);
      checkbox("Move anyway, and update them afterwards", form.move_anyway);
    }
  }
  dialog_error_notice(error);
  vspace(6);
  // Enter in the field counts as the button, but not while a job runs: a second submit would put a
  // new job in the place of the running one.
  if (field.submitted && !busy) flags.submit = true;
  settings_action_row("Use it", false, busy, flags.submit, flags.cancel);
}

void sign_in_body(SignInProviderForm& form, const std::optional<std::string>& error, bool busy, DialogFlags& flags) {
  // Compared with the form after all fields are drawn, which catches a change in any of them, the
  // secret included, without asking each field.
  const SignInProviderForm before = form;
  muted_label(
      "Register a public client application at the provider with the redirect address http://127.0.0.1/quorvel "
      "(for AD FS with a fixed port, entered below too).");
  labelled_text_field("Issuer", "##issuer", form.issuer, "https://login.microsoftonline.com/<tenant ID>/v2.0");
  labelled_text_field("Client ID", "##client", form.client_id, "Application (client) ID");
  labelled_text_field("Email domains that may join without an invite", "##domains", form.email_domains, "example.com");
  checkbox("Use the sign-in name when there is no email (Entra ID, AD FS)", form.name_without_email);
  ImGui::BeginChild("##port", {140, 52}, false, ImGuiWindowFlags_NoScrollbar);
  ImGui::PushItemWidth(-1);
  labelled_text_field("Redirect port", "##port-field", form.redirect_port, "any");
  ImGui::PopItemWidth();
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##hint", {310, 52}, false, ImGuiWindowFlags_NoScrollbar);
  ImGui::PushItemWidth(-1);
  labelled_text_field("Domain hint", "##hint-field", form.domain_hint, "example.com");
  ImGui::PopItemWidth();
  ImGui::EndChild();
  muted_label("Client secret, only if the provider requires one");
  ImGui::BeginDisabled(form.remove_secret);
  secret_field("##secret", form.client_secret, form.has_secret ? "Keep the one there is" : "None", true);
  ImGui::EndDisabled();
  if (form.has_secret) checkbox("Remove the client secret", form.remove_secret);
  flags.edited = !(form == before);
  // The caller clears the error only after this drawing, so the outdated message is left out here
  // already in the frame of the edit.
  if (flags.edited)
    vspace(6);
  else
    dialog_error_notice(error);
  vspace(6);
  settings_action_row("Check and save", false, busy, flags.submit, flags.cancel);
}

void confirm_body(std::string_view text, std::string_view label, const std::optional<std::string>& error, bool busy,
                  DialogFlags& flags) {
  muted_label(text);
  dialog_error_notice(error);
  vspace(6);
  settings_action_row(label, true, busy, flags.submit, flags.cancel);
}

// Draws the open dialog; false once its window closed by itself.
bool draw_dialog(NetworkSettingsState& state, DialogFlags& flags) {
  // Covers both jobs, so a running settings change from the page also counts as busy in a dialog.
  const bool busy = state.busy();
  auto& dialog = *state.dialog;
  auto modal = [&](std::string_view key, std::string_view title, const std::function<void()>& body) {
    return modal_dialog(key, title, dialog_width, [&](bool&) { body(); });
  };
  using namespace settings_dialog;
  if (auto* d = std::get_if<MakeKey>(&dialog))
    return modal("make-key", "Make a join key", [&] { make_key_body(d->form, state.error, busy, flags); });
  if (auto* d = std::get_if<RevokeKey>(&dialog))
    return modal("revoke-key", "Revoke the key " + d->text + "?", [&] {
      confirm_body("Nobody can join with it any more. Devices that already did stay in the network.", "Revoke",
                   state.error, busy, flags);
    });
  if (auto* d = std::get_if<OwnRelay>(&dialog))
    return modal("own-relay", "A relay of your own", [&] { own_relay_body(d->form, state, state.error, busy, flags); });
  if (std::holds_alternative<ClearRelays>(dialog))
    return modal("clear-relays", "Use the server's relays again?", [&] {
      confirm_body("Devices move back to the relays of your network's server within moments.",
                   "Use the server's relays", state.error, busy, flags);
    });
  if (auto* d = std::get_if<SignIn>(&dialog))
    return modal("sso", "Company sign-in", [&] { sign_in_body(d->form, state.error, busy, flags); });
  // Reached by elimination: SignInOff is the one kind left. A kind added to SettingsDialog needs
  // its own test above, or it would be drawn as this question.
  return modal("sso-off", "Turn company sign-in off?", [&] {
    confirm_body("Nobody can join by signing in with the provider any more. Devices already in the network stay.",
                 "Turn off", state.error, busy, flags);
  });
}

// Needs an open dialog. Takes what the job needs out of the form, then either starts one job or
// leaves a message in state.error; the dialog stays open in both cases until network_settings_jobs
// takes the outcome.
void submit_dialog(DesktopApp& app, UiContext& ui) {
  auto& state = app.settings_pages.network;
  const auto& link = app.state.link;
  // Without a network, a control plane or an endpoint there is nobody to send to: no job starts
  // and the form stays as typed.
  if (!link.network_id || !link.control || !app.state.endpoint) return;
  const auto client = page_rules_client(app.state, app.state.endpoint, *link.control);
  const proto::Bytes32 network = *link.network_id;
  auto start = [&](Task<Result<std::string>> job) {
    state.action = spawn_ui_job<std::string>(app.state.executor, ui.repainter(), std::move(job));
  };
  using namespace settings_dialog;
  auto& dialog = *state.dialog;
  if (auto* d = std::get_if<MakeKey>(&dialog)) {
    state.error.reset();
    // Kept apart from state.action because its result is a text to show in the dialog, whereas the
    // result of an action is a toast that closes it.
    state.key_job =
        spawn_ui_job<std::string>(app.state.executor, ui.repainter(), make_join_key(client, network, d->form));
  } else if (auto* d = std::get_if<RevokeKey>(&dialog)) {
    start(revoke_key(client, network, d->id));
  } else if (auto* d = std::get_if<OwnRelay>(&dialog)) {
    // Nothing typed is asked for, not tried as a relay this computer cannot use.
    if (trim(d->form.relay).empty()) {
      state.error = std::string(p2p::relay::relay_missing_text);
      return;
    }
    // As typed: the action reads it (and says what is wrong with it) and
    // the control plane gets the text as the admin gave it.
    std::string entry = d->form.relay;
    // Moving to another relay carries over the fallback choice the network has now. It is false
    // when the relays have not been loaded or could not be read.
    bool fallback = false;
    if (state.view.value)
      if (const auto* relays = std::get_if<proto::NetworkRelays>(&state.view.value->relays))
        fallback = relays->fallback;
    mesh::RelayProbeSettings probe;
    // The probe takes the running link's endpoint options; without a link it keeps the defaults.
    if (app.link) probe.options = app.link->endpoint_options();
    start(own_relay(client, std::move(entry), fallback, d->form.move_anyway, std::move(probe)));
  } else if (std::holds_alternative<ClearRelays>(dialog)) {
    start(clear_relays(client));
  } else if (auto* d = std::get_if<SignIn>(&dialog)) {
    auto settings = sign_in_settings(d->form);
    if (!settings) {
      state.error = settings.error().text();
      return;
    }
    start(save_sign_in(client, std::move(*settings)));
  } else {
    // No settings means sign-in is turned off. As in draw_dialog this is the branch for whatever
    // is left, so a new kind of dialog without its own branch above would turn sign-in off when
    // submitted.
    start(save_sign_in(client, std::nullopt));
  }
}

}  // namespace

// Starts a change made on the page itself, without a dialog; false if there is no connection to
// send it over. It shares state.action with the dialogs, so a caller checks busy() first, as
// access_lifetime_section does, or it would replace a running job.
bool start_settings_change(DesktopApp& app, UiContext& ui, const ChangeJob& job) {
  const auto& link = app.state.link;
  if (!link.network_id || !link.control || !app.state.endpoint) return false;
  auto& state = app.settings_pages.network;
  state.error.reset();
  state.action =
      spawn_ui_job<std::string>(app.state.executor, ui.repainter(),
                                job(page_rules_client(app.state, app.state.endpoint, *link.control), *link.network_id));
  return true;
}

// Runs once per frame, and its order matters: outcomes are taken before anything is drawn, so a
// finished job shows at once, and the dialog comes last, so one that the body opens appears in the
// same frame.
void network_settings_jobs(DesktopApp& app, UiContext& ui, const SettingsBody& body) {
  auto& state = app.settings_pages.network;
  if (app.state.link.network_id)
    refresh_page_data(state.view, app.state, ui,
                      [&state = app.state, network = *app.state.link.network_id](
                          std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
                        // The membership is read anew for each load. If it is absent or unreadable
                        // the list stays empty and the page still loads.
                        std::vector<std::string> server_relays;
                        if (auto m = mesh::load_membership(state.settings.state_dir); m && *m)
                          server_relays = (*m)->control_addrs.relays;
                        return load_network_page(page_rules_client(state, std::move(endpoint), control), network,
                                                 std::move(server_relays));
                      });

  if (auto outcome = take_job_result(state.action)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      // Asks for a reload, so that the page shows what the control plane now holds and not the
      // values from before the change.
      state.view.wanted = true;
      state.dialog.reset();
      state.error.reset();
      success_toast(app.state, done->value);
    } else if (!state.dialog) {
      error_toast(app.state, as_sentence(std::get<Failed>(*outcome).text));
    } else {
      state.error = std::get<Failed>(*outcome).text;
    }
  }
  if (auto outcome = take_job_result(state.key_job)) {
    if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
      // The dialog stays open and its form gets the text, which turns make_key_body to its second
      // face. The reload below adds the new key to the list behind it.
      if (state.dialog)
        if (auto* key = std::get_if<settings_dialog::MakeKey>(&*state.dialog)) key->form.made = done->value;
      state.view.wanted = true;
    } else {
      state.error = std::get<Failed>(*outcome).text;
    }
  }

  if (state.view.error) {
    notice_box(colour::error, "Could not load the settings of the network." +
                                  std::string(state.view.value ? " What you see may be out of date." : ""));
    if (text_button("Try again")) state.view.wanted = true;
    vspace(8);
  }
  // Earlier data stays on the page when a reload fails. With no data yet there is either the
  // notice above or the spinner, not both.
  if (!state.view.value) {
    if (!state.view.error) {
      vspace(24);
      page_spinner();
    }
  } else {
    // The body gets a copy, so its data stays whole even if one of its controls changes state.view
    // while it draws.
    const NetworkPageData data = *state.view.value;
    ImGui::BeginChild("##network-settings", {0, 0}, false);
    const float width = std::min(ImGui::GetContentRegionAvail().x, 820.f);
    body(data, width);
    ImGui::EndChild();
  }

  if (!state.dialog) return;
  DialogFlags flags;
  const bool open = draw_dialog(state, flags);
  // Before the submit, so that a message the submit sets survives an edit made in the same frame.
  if (flags.edited) state.error.reset();
  if (flags.submit) submit_dialog(app, ui);
  // Dropping both jobs with the dialog keeps a late outcome from landing in the next dialog that
  // is opened. It comes after the submit, so a cancel in the same frame wins.
  if (!open || flags.cancel) {
    state.dialog.reset();
    state.action.reset();
    state.key_job.reset();
    state.error.reset();
  }
}

void access_lifetime_section(DesktopApp& app, UiContext& ui, const proto::NetworkSettings& settings) {
  auto& state = app.settings_pages.network;
  // Whole days, rounded down: 7'776'000 seconds show as 90, and 90'000 seconds as 1.
  const std::string current = std::to_string(settings.max_device_age_secs / 86'400);
  std::string text = state.days_draft.value_or(current);
  const bool editable = !state.busy();
  // Blanks around the number change nothing.
  const bool changed = trim(text) != current;
  ImGui::BeginDisabled(!editable);
  ImGui::PushItemWidth(80);
  const auto field = text_field("##days", text, "");
  ImGui::PopItemWidth();
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  plain_label("days");
  ImGui::SameLine();
  ImGui::BeginDisabled(!editable || !changed);
  bool save = icon_button(std::nullopt, "Save", accent_colours);
  ImGui::EndDisabled();
  if (editable && changed && (field.submitted || key_pressed(ImGuiKey_Enter))) save = true;
  if (!editable) {
    ImGui::SameLine();
    spinner();
  }
  if (save && editable && changed) {
    // Text that does not parse starts no job and stays in the field as the draft, with the reason
    // below it.
    if (auto secs = parse_days(text)) {
      state.days_error.reset();
      proto::control_request::ChangeSettings change;
      change.max_device_age_secs = *secs;
      start_settings_change(app, ui, [change](mesh::RulesClient client, proto::Bytes32 network) {
        return change_network_settings(std::move(client), network, change);
      });
    } else {
      state.days_error = secs.error().text();
    }
  }
  // A draft exists only while it differs from the saved value, so an untouched field follows each
  // reload. After 90 is changed to 30 and saved, the reload makes the current value 30, the draft
  // equals it and is dropped.
  if (trim(text) == current)
    state.days_draft.reset();
  else
    state.days_draft = text;
  if (editable && state.days_error) notice_box(colour::error, as_sentence(*state.days_error));
}

}  // namespace quorvel::desktop
