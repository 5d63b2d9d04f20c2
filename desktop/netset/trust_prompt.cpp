/*
 * Shows the one open trust dialog in each frame and runs the jobs behind it. show_trust_prompt
 * takes the prompt out of its slot, collects a finished job, draws the matching body and puts the
 * prompt back unless it has ended. The bodies change nothing on the network themselves: they
 * report through the flags and the optional purpose handed to them, or start a job kept in the
 * prompt. A purpose leads to start_recovery_code, which fills the slot with a new code to write
 * down, and record_recovery_code sends that code to the network once two of its groups were typed
 * back.
 */
#include "desktop/netset/trust_prompt.hpp"

#include <imgui.h>

#include <array>
#include <chrono>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/netset/network_settings.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/trust/recovery_codes.hpp"
#include "mesh/trust/turn_on.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view lost_hint =
    "Without a code, a network whose admins\u2019 devices are all lost cannot be changed any more.";

// Chosen by position in CodePurpose: 0 is First, 1 Replace, 2 TurnOn, and the default is ComeBack.
// Reordering the variant would still compile and show the wrong sentence.
std::string_view first_sentence(const CodePurpose& purpose) {
  switch (purpose.index()) {
    case 0:
      return "It brings your network back when all admins\u2019 devices are lost.";
    case 1:
      return "It brings your network back when all admins\u2019 devices are lost. The one before stops working.";
    case 2:
      return "It brings your network back when all admins\u2019 devices are lost. Signed rules start once you wrote "
             "it down.";
    default:
      return "The code you typed only works once. This one is for the next time.";
  }
}

// Goes by the same positions as first_sentence; here First and Replace share the default.
std::string_view success_text(const CodePurpose& purpose) {
  switch (purpose.index()) {
    case 2:
      return "The rules of your network are signed now";
    case 3:
      return "This computer is the admin\u2019s device of your network now";
    default:
      return "The recovery code works now";
  }
}

// The write-down body; sets `go` once the groups were typed back.
void write_down_body(RecoveryCodeForm& form, bool& go, bool& close) {
  plain_label(first_sentence(form.purpose));
  vspace(2);
  code_box(form.code);
  muted_label(
      "Keep it on paper or in a password manager, not on this computer. Whoever has it and can sign in as an admin "
      "controls the network. We do not have it, and nobody can show it again.");
  // Groups are counted from 0 in the form and from 1 on the screen: first_group 2 and second_group
  // 5 read "Type groups 3 and 6".
  const std::string label = "Type groups " + std::to_string(form.first_group + 1) + " and " +
                            std::to_string(form.second_group + 1) + " from what you wrote down";
  // The flag remembers that the field was already given the focus. Asking for it in each frame
  // would pull it back from whatever else the user clicks.
  const bool focus = !form.flag;
  const auto field = labelled_secret_field(label, "##typed", form.typed, "ABCD EFGH", false, focus);
  if (focus) form.flag = true;
  if (form.error) notice_box(colour::error, *form.error);
  vspace(8);
  // With a job running, the spinner takes the button's place, so the same code cannot be sent
  // twice.
  if (form.job) {
    spinner();
  } else {
    bool pressed = accent_button(std::nullopt, "I wrote it down");
    // Enter in the field counts as the button, but not while some widget is active or a popup is
    // open, where the key may have been meant for that.
    if (field.submitted && !ImGui::IsAnyItemActive() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
      pressed = true;
    if (pressed) {
      if (recovery_groups_match(form.first_group, form.second_group, form.code, form.typed.view())) {
        form.error.reset();
        go = true;
      } else {
        form.error = "That is not what the code has there.";
        // Gives the field the focus again in the next frame, for another try.
        form.flag = false;
      }
    }
  }
  ImGui::SameLine();
  // Index 0 is First, the one purpose whose code can be put off; the others break off something
  // already begun.
  if (plain_button(std::nullopt, form.purpose.index() == 0 ? "Later" : "Cancel")) close = true;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(lost_hint).c_str());
}

// Go on only hands out the TurnOn purpose. Signed rules are requested later, after the new code
// was written down and typed back.
void turn_on_body(const AppState& state, std::optional<CodePurpose>& outcome, bool& close) {
  plain_label("From now on only these devices can change who may do what:");
  std::vector<std::string> admins;
  // Lists client devices with the admin role, each with its user's name behind a dot when it has
  // one.
  for (const auto& d : state.link.members)
    if (d.kind == proto::DeviceKind::Client && d.role == proto::Role::Admin)
      admins.push_back(d.user ? d.name + " \u00B7 " + *d.user : d.name);
  const float rows = static_cast<float>(admins.size()) * ImGui::GetTextLineHeightWithSpacing();
  // The list grows with its rows up to a height of 160 and scrolls beyond that.
  ImGui::BeginChild("##admins", {0, std::min(rows, 160.f) + 2}, false);
  for (const auto& name : admins) coloured_label(name, colour::accent);
  ImGui::EndChild();
  muted_label(
      "Remove those that do not belong there first. New devices need a yes from an admin, or from the same person on "
      "a device they already use. Tickets that were handed out before need a yes too.");
  notice_box(colour::warning, "This cannot be turned off again.");
  vspace(8);
  if (accent_button(std::nullopt, "Go on")) outcome = code_purpose::TurnOn{};
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Cancel")) close = true;
}

// The recover and upgrade bodies: the code is typed once and their job starts.
template <class Prompt, class Job>
void code_body(Prompt& prompt, std::string_view explanation, DesktopApp& app, UiContext& ui, Job&& job, bool& close) {
  // Prompt is Recover or Upgrade, which both have the job, error and typed members used here. Job
  // is the coroutine function that gets the client, the network and the typed code.
  muted_label(explanation);
  const auto field =
      labelled_secret_field("Recovery code", "##code", prompt.typed, "eight groups of four letters and digits", false,
                            ImGui::IsWindowAppearing());
  if (prompt.error) notice_box(colour::error, *prompt.error);
  vspace(8);
  if (prompt.job) {
    spinner();
  } else if (accent_button(std::nullopt, "Go on") || field.submitted) {
    prompt.error.reset();
    const auto& link = app.state.link;
    // All three must be there before they are dereferenced below. Without one of them no job
    // starts and the dialog stays open.
    if (link.network_id && link.control && app.state.endpoint)
      prompt.job = spawn_ui_job<NoValue>(
          app.state.executor, ui.repainter(),
          job(page_rules_client(app.state, app.state.endpoint, *link.control), *link.network_id, prompt.typed.text()));
  }
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Cancel")) close = true;
}

// Takes its arguments by value because the coroutine runs on after the frame that started it. The
// call and its wait are separate statements for the reason given at the jobs in
// website_console.cpp. The result is reduced to NoValue, so that the prompts can share one job
// type.
Task<Result<NoValue>> check_code_job(mesh::RulesClient client, proto::Bytes32 network, std::string code) {
  auto checking = mesh::trust::check_recovery_code(client, network, code);
  auto checked = co_await std::move(checking);
  if (!checked) co_return fail(std::move(checked).error());
  co_return NoValue{};
}

Task<Result<NoValue>> upgrade_job(mesh::RulesClient client, proto::Bytes32 network, std::string code) {
  auto upgrading = mesh::trust::upgrade_recovery_code(client, network, code);
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) co_return fail(std::move(upgraded).error());
  co_return NoValue{};
}

// A failed job's text, as the prompt shows it.
template <class T>
std::optional<std::string> failure_of(std::optional<JobOutcome<T>>& outcome) {
  // Gives nothing both when no outcome is there yet and when the job succeeded. Callers therefore
  // look at the text first and then at the outcome itself, which by then can only mean success.
  if (outcome)
    if (auto* failed = std::get_if<Failed>(&*outcome)) return as_sentence(failed->text);
  return std::nullopt;
}

}  // namespace

// Uses 20 of the 32 random bytes: each of the 4 blocks packs 5 bytes into 40 bits and cuts them
// into 8 symbols of 5 bits, highest bits first. A block whose first byte is 0x08 (00001000) starts
// with index 1, the letter B. The mask 31 fits because the alphabet has exactly 32 symbols, so
// each is equally likely.
Result<std::string> new_recovery_code() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto drawn = crypto::random_bytes(bytes); !drawn) return fail(std::move(drawn).error());
  std::string out;
  for (int block = 0; block < 4; ++block) {
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) value = value << 8 | bytes[block * 5 + i];
    for (int s = 0; s < 8; ++s) {
      // A dash goes before each group but the first: 7 dashes and 32 symbols make 39 characters.
      // recovery_groups_match relies on these dashes to find the groups.
      if (s == 0 && block > 0) out += '-';
      if (s == 4) out += '-';
      out += recovery_alphabet[(value >> (35 - 5 * s)) & 31];
    }
  }
  // The code can be worked out from these bytes, so they are not left on the stack.
  crypto::wipe(bytes);
  return out;
}

Result<void> start_recovery_code(std::optional<TrustPrompt>& slot, CodePurpose purpose) {
  auto code = new_recovery_code();
  if (!code) return fail(std::move(code).error());
  // A second draw, apart from the code's own bytes, picks the groups to ask for. The slot is
  // written only after both draws succeeded.
  std::array<std::uint8_t, 32> bytes{};
  if (auto drawn = crypto::random_bytes(bytes); !drawn) return fail(std::move(drawn).error());
  const std::uint64_t d = bytes[0] % 8;
  // Adding 1 to 7 modulo 8 can never come back to d, so the two groups differ. Bytes 13 and 20
  // give d = 5 and e = (5 + 1 + 6) % 8 = 4. The 8 has to match the number of groups in a code.
  const std::uint64_t e = (d + 1 + bytes[1] % 7) % 8;
  crypto::wipe(bytes);
  RecoveryCodeForm form;
  form.code = std::move(*code);
  form.purpose = std::move(purpose);
  // Put in rising order, because the typed text is compared in this order and the label names the
  // groups so.
  form.first_group = std::min(d, e);
  form.second_group = std::max(d, e);
  slot = trust_prompt::WriteDown{std::move(form)};
  return {};
}

// Cuts the code at its dashes and compares the two groups, joined without a blank. For the groups
// K7QM and 2XPA, "k7qm 2xpa" and "K7QM-2XPA" both match; the same groups the other way round do
// not.
bool recovery_groups_match(std::uint64_t first, std::uint64_t second, std::string_view code, std::string_view typed) {
  std::vector<std::string_view> groups;
  for (std::size_t start = 0;;) {
    const auto dash = code.find('-', start);
    groups.push_back(code.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // A position beyond the code's groups is a mismatch, not a read past the end.
  if (first >= groups.size() || second >= groups.size()) return false;
  const std::string expected = std::string(groups[first]) + std::string(groups[second]);
  std::string got;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    // Only a to z are raised, by the ASCII distance of 32; other characters stay and then fail the
    // comparison.
    got += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return got == expected;
}

Task<Result<NoValue>> record_recovery_code(mesh::RulesClient client, proto::Bytes32 network, CodePurpose purpose,
                                           std::string code) {
  if (std::holds_alternative<code_purpose::TurnOn>(purpose)) {
    // A named local lives in the coroutine's frame, so it is still there during the wait, however
    // the call takes it.
    const std::optional<std::string> recovery = code;
    auto turning = mesh::trust::turn_on_signed_rules(client, network, recovery);
    auto turned = co_await std::move(turning);
    if (!turned) co_return fail(std::move(turned).error());
    co_return NoValue{};
  }
  // Coming back needs both codes: the old one that the user typed and the new one just written
  // down.
  if (const auto* back = std::get_if<code_purpose::ComeBack>(&purpose)) {
    auto recovering = mesh::trust::recover_with_code(client, network, back->old_code, code);
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return fail(std::move(recovered).error());
    co_return NoValue{};
  }
  // First and Replace both end here, with the same call.
  const std::optional<std::string> recovery = code;
  auto setting = mesh::trust::set_recovery_code(client, network, recovery);
  auto set = co_await std::move(setting);
  if (!set) co_return fail(std::move(set).error());
  co_return NoValue{};
}

// The prompt is held in a local while it is handled, so each early return closes the dialog. Only
// the last line puts it back.
void show_trust_prompt(DesktopApp& app, UiContext& ui) {
  auto& slot = app.settings_pages.trust;
  if (!slot) return;
  std::optional<TrustPrompt> prompt = std::move(slot);
  // A moved-from optional still holds a value, so the slot has to be emptied explicitly.
  slot.reset();
  if (!app.state.link.network_id) return;
  std::optional<CodePurpose> outcome;
  bool close = false, closed_window = false;
  using namespace trust_prompt;
  if (std::holds_alternative<TurnOn>(*prompt)) {
    modal_dialog("trust-on", "Turn on signed rules?", 480, [&](bool&) { turn_on_body(app.state, outcome, close); });
  } else if (auto* recover = std::get_if<Recover>(&*prompt)) {
    // The outcome is taken before the dialog is drawn, so that an error shows in the same frame. A
    // code that passed the check travels on inside ComeBack, since recording the new code needs it
    // again.
    auto result = take_job_result(recover->job);
    if (auto text = failure_of(result))
      recover->error = *text;
    else if (result)
      outcome = code_purpose::ComeBack{recover->typed.text()};
    modal_dialog("trust-recover", "Come back with the recovery code", 480, [&](bool&) {
      code_body(
          *recover,
          "For when all devices of the network\u2019s admins are lost. This computer becomes its only admin\u2019s "
          "device. Your other devices are removed, the other admins become members, and tickets that were "
          "handed out stop working.",
          app, ui, check_code_job, close);
    });
  } else if (auto* upgrade = std::get_if<Upgrade>(&*prompt)) {
    auto result = take_job_result(upgrade->job);
    if (auto text = failure_of(result)) {
      upgrade->error = *text;
    } else if (result) {
      // An upgrade keeps the user's code, so there is nothing to write down and the prompt ends
      // here.
      success_toast(app.state, "The recovery code is post-quantum now");
      return;
    }
    modal_dialog("trust-upgrade", "Make the recovery code post-quantum", 480, [&](bool&) {
      code_body(*upgrade,
                "The code you wrote down stays the same. Typing it once lets this computer sign its post-quantum "
                "half into the rules, so that it counts against a quantum computer too.",
                app, ui, upgrade_job, close);
    });
  } else {
    auto& form = std::get<WriteDown>(*prompt).form;
    auto result = take_job_result(form.job);
    if (auto text = failure_of(result)) {
      form.error = *text;
    } else if (result) {
      success_toast(app.state, std::string(success_text(form.purpose)));
      app.settings_pages.network.view.wanted = true;
      return;
    }
    bool go = false;
    closed_window = !modal_dialog("trust-code", "Write down your recovery code", 500,
                                  [&](bool&) { write_down_body(form, go, close); });
    const auto& link = app.state.link;
    if (go && link.network_id && link.control && app.state.endpoint) {
      form.error.reset();
      // Purpose and code are passed as copies. If the job fails, the form still has the code that
      // the user wrote down and can send it again.
      form.job =
          spawn_ui_job<NoValue>(app.state.executor, ui.repainter(),
                                record_recovery_code(page_rules_client(app.state, app.state.endpoint, *link.control),
                                                     *link.network_id, form.purpose, form.code));
    }
    // Closing the window while the code is being recorded keeps the form, so that the outcome is
    // still told. The Later or Cancel button leaves even then.
    if (close || (closed_window && !form.job)) return;
  }
  if (outcome) {
    if (auto started = start_recovery_code(slot, std::move(*outcome)); !started)
      error_toast(app.state, as_sentence(started.error().text()));
    // Returns before the last line, which would overwrite the new write-down prompt with the one
    // that led to it.
    return;
  }
  if (close) return;
  slot = std::move(prompt);
}

}  // namespace quorvel::desktop
