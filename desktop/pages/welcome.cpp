// Before this computer belongs to a network: the product's mark, what it
// does, and the sign-in pane with its choices (a pasted ticket, an e-mail
// code, the organisation's sign-in in the browser).
//
//   step  0 choose      the forms               4, 5 joined    approval screen
//         1 starting    "One moment…"           6 reaching     approval, reaching
//         2 browser     the sign-in page        7 failed       error above the forms
//         3 email code  code entry              8 removed      notice above the forms

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/code_points.hpp"
#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/pages.hpp"
#include "mesh/control/browser_address.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "mesh/rules/questions.hpp"

namespace quorvel::desktop {

namespace {

// The step is worked out anew from the link's state on each call and stored nowhere. The buttons
// of this page push events instead of setting a step, and the screen moves on when the link's
// status does.
SignInStep sign_in_step(const AppState& state) {
  const auto& link = state.link;
  switch (link.state.status) {
    case LinkStatus::starting:
      return SignInStep::starting;
    case LinkStatus::browser:
      return SignInStep::browser;
    case LinkStatus::email_code:
      return SignInStep::email_code;
    case LinkStatus::connected:
      // A connected device whose own record is there but not Active has joined and waits. Without
      // a record, or with an Active one, the page says that it is still reaching the network.
      return link.me && link.me->status != proto::DeviceStatus::Active ? SignInStep::joined : SignInStep::reaching;
    case LinkStatus::connecting:
    case LinkStatus::reconnecting:
      return SignInStep::reaching;
    case LinkStatus::failed:
      return SignInStep::failed;
    case LinkStatus::removed:
      return SignInStep::removed;
    default:
      return SignInStep::choose;
  }
}

// The address comes from the control plane: only a web address opens.
void open_sign_in_page(DesktopApp& app, const std::string& page) {
  // The page stays as it is when the address is refused or fails to open; the person sees the
  // reason in a toast and can click again.
  if (auto opened = mesh::open_sign_in_address(page); !opened) error_toast(app.state, opened.error().text());
}

void waiting_row(std::string_view text) {
  spinner();
  ImGui::SameLine();
  muted_label(text);
}

void email_form(DesktopApp& app, std::string_view heading) {
  auto& form = app.sign_in;
  heading_label(heading);
  // Unlike the other two forms, this one takes the focus when the number is anything but its own
  // 0, so a form that has just been switched back from the ticket starts with the keyboard in the
  // address.
  const bool focus = form.focused != 0;
  if (focus) form.focused = 0;
  auto field = labelled_text_field("Email address", "##email", form.email, "you@example.com", focus);
  vspace(4);
  const std::string address(trim(form.email));
  // A loose test that only holds back obvious slips: \"ann\" keeps the button disabled,
  // \"ann@home\" passes. Spaces around the address are already cut off.
  const bool valid = address.find('@') != std::string::npos;
  ImGui::BeginDisabled(!valid);
  const bool clicked = accent_button(std::nullopt, "Email me a code");
  ImGui::EndDisabled();
  // Enter in the field does not pass through the disabled button, so the address has to be tested
  // here as well.
  if (valid && (clicked || field.submitted)) {
    // A code typed for an earlier mail must not stand in the field when the code entry opens for
    // the new one.
    form.code.clear();
    app.state.events.push_back(app_event::SignInWithEmail{address});
  }
  vspace(2);
  muted_label("No password. We send you a code, and this computer is added to your account.");
}

void ticket_form(DesktopApp& app) {
  auto& form = app.sign_in;
  const bool focus = form.focused != 2;
  if (focus) form.focused = 2;
  auto field = labelled_text_field("Invite or sign-in ticket", "##ticket", form.ticket, "qvj\u2026", focus);
  vspace(4);
  // Nothing but emptiness is tested here. Whether a ticket is good shows up later as the failed
  // status, with its reason in the link's text.
  const bool valid = !trim(form.ticket).empty();
  ImGui::BeginDisabled(!valid);
  const bool clicked = accent_button(std::nullopt, "Join network");
  ImGui::EndDisabled();
  // A refused ticket stays in the field, to be mended rather than pasted
  // again; the refusal's notice goes once it is.
  if (field.changed && sign_in_step(app.state) == SignInStep::failed) form.failure_put_away = app.state.link.state.text;
  if (valid && (clicked || field.submitted)) {
    app.state.events.push_back(app_event::JoinWithTicket{form.ticket});
    // The next attempt may be refused in the very same words. Without this reset that notice would
    // count as put away and stay hidden.
    form.failure_put_away.reset();
    // The click took the field's focus: a refused ticket is mended at once.
    form.focused = 255;
  }
  vspace(2);
  muted_label(app.state.link.email_offered
                  ? "Someone who administers a network can make you an invite."
                  : "Ask an admin for an invite, or create your own network with quorvel-control.");
}

// The two buttons under the code field. Any typed code may be sent: the
// control plane tells a wrong one, and the form is back at once with the
// reason. `entered`: Enter was pressed in the field.
void code_sign_in_buttons(SignInForm& form, bool entered, const std::string& address, AppState& state) {
  const bool typed = !trim_space(form.code).empty();
  ImGui::BeginDisabled(!typed);
  const bool clicked = accent_button(std::nullopt, "Sign in");
  ImGui::EndDisabled();
  // The exchange moves the code into the event and leaves the field empty, so a second Enter finds
  // nothing typed and sends nothing.
  if (typed && (clicked || entered)) state.events.push_back(app_event::LinkText{std::exchange(form.code, {})});
  // Enter and the click take the field's keys: they come back to it, so that
  // a wrong code, or one not typed yet, is typed at once.
  if (clicked || entered) form.focused = 255;
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Send a new code")) state.events.push_back(app_event::SignInWithEmail{address});
}

// "One moment…", and under it what the sign-in waits for, with its seconds
// once it takes a while: a slow step is then told by its name.
void starting_rows(SignInForm& form, const std::string& step, UiContext& ui) {
  using namespace std::chrono;
  constexpr auto seconds_shown_after = seconds(3);
  const auto now = steady_clock::now();
  // The clock restarts whenever the step's text changes, so the seconds belong to the current step
  // and not to the whole sign-in. An empty text equals the cleared form.step and leaves the old
  // time standing, which does no harm because the return below comes before its use.
  if (step != form.step) {
    form.step = step;
    form.step_since = now;
  }
  waiting_row("One moment\u2026");
  if (step.empty()) return;
  // Cut down to whole seconds: after 4.3 s the line ends in \"4 s\", and after 2.9 s it still
  // shows the step alone.
  const auto waited = duration_cast<seconds>(now - form.step_since);
  muted_label(waited >= seconds_shown_after ? fmt::format("{} {} s", step, waited.count()) : step);
  // Asks for the next frame when the shown number is due to change. After 4.3 s, waited is 4, so 4
  // + 1 - 4.3 gives 700 ms. Without it the seconds would stand still while no input arrives.
  ui.request_repaint_after(duration_cast<milliseconds>(waited + seconds(1) - (now - form.step_since)));
}

// Draws what belongs to the current step. link.state.text and link.state.detail change their
// meaning with the status: the text is a failure's reason, the name of a step, a page's address or
// an email address, so each may be read only under its own case.
void sign_in_pane(DesktopApp& app, UiContext& ui) {
  auto& form = app.sign_in;
  const auto& link = app.state.link;
  const auto step = sign_in_step(app.state);
  // The next sign-in counts its steps' seconds afresh.
  if (step != SignInStep::starting) form.step.clear();
  switch (step) {
    case SignInStep::choose:
    case SignInStep::failed:
    case SignInStep::removed: {
      if (step == SignInStep::removed) notice_box(colour::warning, "This device was removed from its network.");
      // An empty failure_put_away differs from every text, so a failure is shown until the person
      // edits the refused ticket.
      const bool failure_shown = step == SignInStep::failed && form.failure_put_away != link.state.text;
      if (failure_shown) notice_box(colour::error, as_sentence(link.state.text));
      if (step == SignInStep::removed || failure_shown) vspace(6);
      if (step == SignInStep::choose && form.already_set_up) {
        heading_label("Sign in to Quorvel as yourself");
        muted_label(
            "Quorvel is already set up on this computer, but that gives you no access. Sign in with your own "
            "account, or ask an admin for an invite.");
        vspace(6);
      }
      // Where email sign-in is not offered the ticket form is the only one, whatever ticket_shown
      // says.
      if (link.email_offered && !form.ticket_shown)
        email_form(app, form.already_set_up ? "Your email address" : "Create an account or sign in");
      else
        ticket_form(app);
      break;
    }
    case SignInStep::starting:
      // While the sign-in is starting no field is drawn. Forgetting the last one lets whichever
      // form follows take the keyboard, even if it is the form that was just left.
      form.focused = 255;
      starting_rows(form, link.state.text, ui);
      break;
    case SignInStep::browser: {
      const auto& page = link.state.text;
      // The detail decides between two ways through the browser: with a code, the person has to
      // enter it on the page; without one, the organisation's page is expected to be enough. The
      // text is the page's address in both.
      const auto code = link.state.detail.value_or("");
      if (!code.empty()) {
        heading_label("Sign in to join");
        muted_label("Open the sign-in page in your browser and enter this code.");
        vspace(6);
        ImGui::PushFont(ui_fonts().code);
        coloured_label(code, colour::accent);
        ImGui::PopFont();
        ImGui::SameLine();
        copy_button("##copy-code", code, "the code");
        vspace(6);
        if (accent_button(std::nullopt, "Open the sign-in page")) open_sign_in_page(app, page);
      } else {
        heading_label("Sign in in your browser");
        muted_label(
            "Quorvel opened your organisation's sign-in page in your browser. On a work computer it may sign "
            "you in by itself. This screen continues once you are signed in.");
        vspace(6);
        if (plain_button(std::nullopt, "Open the page again")) open_sign_in_page(app, page);
      }
      ImGui::SameLine();
      waiting_row("Waiting for you");
      break;
    }
    case SignInStep::email_code: {
      heading_label("Check your email");
      muted_label("We sent a code to " + link.state.text + ". It works for 10 minutes. Look in the spam folder too.");
      // Here the detail is the reason why the last code was not taken, and the text above is the
      // address that the code went to. The resend button below uses that same address.
      if (link.state.detail) notice_box(colour::error, as_sentence(*link.state.detail));
      const bool focus = form.focused != 1;
      if (focus) form.focused = 1;
      auto field = labelled_text_field("Code", "##code", form.code, "1234 5678", focus);
      vspace(4);
      code_sign_in_buttons(form, field.submitted, link.state.text, app.state);
      break;
    }
    case SignInStep::joined:
    case SignInStep::reaching: {
      // An expired device counts as joined in sign_in_step, since it is connected and not Active,
      // but waiting for an approval would not help it. It gets a sign-in form instead, and the
      // break skips the approval text.
      if (link.me && link.me->status == proto::DeviceStatus::Expired) {
        notice_box(colour::warning, "This device was last signed in too long ago, so it has no access any more.");
        if (link.email_offered)
          email_form(app, "Sign in again");
        else
          ticket_form(app);
        break;
      }
      heading_label("Approve this computer");
      muted_label(
          "You are signed in. To keep your machines safe, open Quorvel on a computer you already use, go to "
          "Machines and approve " +
          link.my_name.value_or("") + ".");
      if (app.state.endpoint) {
        muted_label("It must show this code there:");
        ImGui::SameLine();
        ImGui::PushFont(ui_fonts().mono);
        // The code is made from this device's own id with the same function that the approval card
        // applies to the waiting entry's id, so the two screens can be compared by eye. Changing
        // one side alone would make matching devices look different.
        coloured_label(mesh::rules::check_code(app.state.endpoint->id()), colour::accent);
        ImGui::PopFont();
      }
      vspace(6);
      waiting_row(step == SignInStep::reaching ? "Trying to reach the network\u2026"
                                               : "Waiting for your approval. This screen continues by itself.");
      break;
    }
  }
}

// The row under the card offers other ways out for each step. While the sign-in is starting it
// stays empty.
void choices_row(DesktopApp& app) {
  auto& form = app.sign_in;
  const auto& link = app.state.link;
  const auto step = sign_in_step(app.state);
  if (step == SignInStep::choose || step == SignInStep::failed || step == SignInStep::removed) {
    if (link.rules_left_behind) {
      if (text_button("Leave my old network for good")) app.state.events.push_back(app_event::LeftNetwork{});
      // Asks about the item drawn last, so it has to follow the button directly, before anything
      // else is drawn.
      if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(
            "This computer still remembers who may change that network, so that nobody can pretend "
            "to be it. Leave it to join another one.");
        ImGui::EndTooltip();
      }
      ImGui::SameLine();
    }
    if (link.email_offered) {
      if (text_button(form.ticket_shown ? "Sign in with my email address" : "I have an invite")) {
        // The pane above was already drawn in this frame, so the other form appears with the next
        // one.
        form.ticket_shown = !form.ticket_shown;
        app.state.events.push_back(app_event::StartOver{});
      }
      ImGui::SameLine();
      // While the email form is shown the row ends here. Going on without a network is offered
      // beside the ticket form only, or where email sign-in is not offered.
      if (!form.ticket_shown) return;
    }
    if (text_button("Continue without a network")) app.state.events.push_back(app_event::OpenPage{Page::machines});
  } else if (step == SignInStep::browser || step == SignInStep::email_code) {
    if (text_button("Start over")) {
      form.code.clear();
      app.state.events.push_back(app_event::StartOver{});
    }
  } else if (step != SignInStep::starting) {
    if (text_button("All admins\u2019 devices are lost")) app.settings_pages.trust = trust_prompt::Recover{};
    ImGui::SameLine();
    if (text_button("Leave this network")) app.state.events.push_back(app_event::LeftNetwork{});
  }
}

}  // namespace

void welcome_page(DesktopApp& app, UiContext& ui) {
  const float available = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetContentRegionAvail().y;
  // At most 460 points wide and centred: with 1000 points available, (1000 - 460) / 2 leaves 270
  // on the left. A narrower window gives the column all its width.
  const float column = std::min(available, points(460));
  // The top gap is 16 % of the height, rounded to 1/32 and never under 10 points. A height of 800
  // gives 128; at scale 1 a height of 50 would give 8 and is raised to 10. The division turns
  // pixels back into the points that vspace takes.
  vspace(std::max(std::round(0.16f * height * 32) / 32, points(10)) / points(1));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (available - column) / 2);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
  ImGui::Dummy({points(56), points(56)});
  paint_logo(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), points(56));
  vspace(14);
  ImGui::PushFont(ui_fonts().tagline);
  plain_label("All your machines, one quorum away");
  ImGui::PopFont();
  muted_label("Shells, files and screens, encrypted end to end. No open ports.");
  vspace(18);

  // The card with the sign-in pane.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  auto* draw = ImGui::GetWindowDrawList();
  // A splitter of its own, because the draw list's built-in channels cannot be nested: a widget
  // inside the pane may still split those for itself.
  ImDrawListSplitter splitter;
  splitter.Split(draw, 2);
  splitter.SetCurrentChannel(draw, 1);
  ImGui::SetCursorScreenPos({start.x + points(16), start.y + points(16)});
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column - points(32));
  ImGui::PushItemWidth(column - points(32));
  // Has no height, but stretches the group to the card's full inner width even when the content is
  // narrow.
  ImGui::Dummy({column - points(32), 0});
  {
    // The labels of the pane wrap at the card's inner edge, not the window's.
    RightEdge edge(start.x + column - points(16));
    sign_in_pane(app, ui);
  }
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + points(16);
  // The background is drawn last, when the bottom is known, and lands under the content because
  // channel 0 is merged first.
  splitter.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start, {start.x + column, bottom}, u32(colour::card), points(10));
  draw->AddRect(start, {start.x + column, bottom}, u32(colour::border), points(10));
  splitter.Merge(draw);
  ImGui::SetCursorScreenPos({start.x, bottom});
  ImGui::Dummy({column, 0});
  vspace(8);
  choices_row(app);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

}  // namespace quorvel::desktop
