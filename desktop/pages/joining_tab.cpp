// The Network page's Joining tab: who decides about new devices, how long
// access lasts, the open join keys, and company sign-in.

#include <imgui.h>

#include <chrono>

#include "base/clock.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/netset/settings_pages.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/settings_cards.hpp"

namespace quorvel::desktop {

namespace {

// Milliseconds since the epoch of the system's wall clock, which may jump when somebody sets the
// clock.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Both texts switch the same setting, approve_devices. Under signed rules a device that somebody
// signs in on waits in either position, so the switch is worded for keys for several; otherwise it
// is about new sign-ins.
void new_devices_section(DesktopApp& app, UiContext& ui, const NetworkPageData& data) {
  const bool on = data.settings.approve_devices;
  const bool clicked =
      data.rules_signed
          ? switch_row("Keys for several need a yes too",
                           "A device that somebody signs in on always waits until an admin says yes. With this on, "
                           "devices that join with a key for several wait too.",
                           on, app.settings_pages.network.busy())
          : switch_row("New devices wait for a yes",
                           "A device that somebody signs in on has no access until an admin says yes.", on,
                           app.settings_pages.network.busy());
  if (!clicked) return;
  proto::control_request::ChangeSettings change;
  change.approve_devices = !on;
  // change is local to this call, so the lambda takes a copy that can outlive it. It carries the
  // opposite of the value shown.
  start_settings_change(app, ui, [change](mesh::RulesClient client, proto::Bytes32 network) {
    return change_network_settings(std::move(client), network, change);
  });
}

void join_keys_section(NetworkSettingsState& state, const NetworkPageData& data) {
  if (data.keys.empty()) {
    muted_label("No key can be used now.");
    return;
  }
  // Read once, so that all rows are described for the same moment.
  const std::uint64_t now = now_ms();
  for (const auto& key : data.keys) {
    const auto row =
        titled_section(join_key_title(key), join_key_detail(key, now), std::nullopt, colour::muted, true, "Revoke");
    // The click only opens a dialog; nothing is revoked while the rows are drawn.
    if (row.removed) state.open(settings_dialog::RevokeKey{key.id, key.id});
  }
}

// Goes through three cases in order: the server gave an error, sign-in is not set up, sign-in is
// set up. The error comes first, so that an unanswered question is not shown as "not set up".
void company_sign_in(NetworkSettingsState& state, const NetworkPageData& data, float width) {
  const auto& read = data.sign_in;
  if (read.error) {
    section_card("Company sign-in", "Your network's server did not say: " + as_sentence(*read.error), std::nullopt,
                 width);
    return;
  }
  // An answer without sign-in data and one without settings both count as not set up. Past this
  // point both can be dereferenced.
  if (!read.sso || !read.sso->settings) {
    if (section_card("Company sign-in",
                     "People join with an invite or a key. With your company's identity provider (Microsoft Entra "
                     "ID, AD FS, or another OpenID Connect provider) they sign in with their work account instead.",
                     "Set up", width))
      state.open(settings_dialog::SignIn{});
    return;
  }
  const auto& settings = *read.sso->settings;
  // The card's callback sets off while it draws, and the dialogs open only after the card is
  // complete.
  bool change = false, off = false;
  change = section_card(
      "Company sign-in",
      "People sign in with their work account, in their browser. Hand out the sign-in ticket: they paste it into "
      "the sign-in pane of the app.",
      "Change", width, [&] {
        const auto row = titled_section(settings.issuer,
                                        "Application " + settings.client_id + " \u00B7 " + who_may_sign_in(settings),
                                        "On", colour::success, true, "Turn off");
        off = row.removed;
        if (read.sso->ticket) {
          vspace(4);
          muted_label("Sign-in ticket");
          code_box(*read.sso->ticket);
        }
      });
  // Starts the dialog with the current settings filled in, while "Set up" opens it with an empty
  // form.
  if (change) state.open(settings_dialog::SignIn{sign_in_form(settings)});
  if (off) state.open(settings_dialog::SignInOff{});
}

void joining_body(DesktopApp& app, UiContext& ui, const NetworkPageData& data, float width) {
  auto& state = app.settings_pages.network;
  section_card("New devices", "Who decides that a new device may use the network", std::nullopt, width,
               [&] { new_devices_section(app, ui, data); });
  section_card("How long access lasts",
               "After this many days, people sign in again on their devices. Machines stay. 0 means that access "
               "does not end.",
               std::nullopt, width, [&] { access_lifetime_section(app, ui, data.settings); });
  // The callback draws the card's content; the result tells whether its button was clicked.
  if (section_card("Join keys",
                   "Machines and devices join with a key without an invite of their own. A key that you revoke "
                   "stops working; devices that joined with it stay.",
                   "Make a key", width, [&] { join_keys_section(state, data); }))
    state.open(settings_dialog::MakeKey{});
  company_sign_in(state, data, width);
}

}  // namespace

void joining_tab(DesktopApp& app, UiContext& ui) {
  // The wrapper hands over the data and the width, so joining_body needs no case for data that is
  // missing.
  network_settings_jobs(app, ui, [&](const NetworkPageData& data, float width) { joining_body(app, ui, data, width); });
}

}  // namespace quorvel::desktop
