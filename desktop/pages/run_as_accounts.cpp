// The editor of the accounts for commands: every click becomes a short list
// of edits (and at most one password) for the one edit job, whose outcome
// the Machines page takes at its top. A typed password leaves the field
// when a click takes it and is gone once the job has sealed it.

#include "desktop/pages/run_as_accounts.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "base/text.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/run_as_badge.hpp"
#include "desktop/machines/run_as_jobs.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/choice_fields.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/rules/run_as_accounts.hpp"
#include "mesh/rules/run_as_seal.hpp"
#include "mesh/rules/run_as_status.hpp"

namespace quorvel::desktop {

namespace {

namespace rules = mesh::rules;
namespace edit = proto::run_as_edit;

constexpr std::string_view busy_reason = "Wait until the change that is being made is done";

std::string password_length_error() {
  return fmt::format("Type the password: 1 to {} characters.", rules::max_run_as_password_bytes);
}
bool password_fits(const std::string& password) {
  return !password.empty() && password.size() <= rules::max_run_as_password_bytes;
}
// The password out of the field, which is empty afterwards.
std::string take_password(RunAsPageState& page) {
  std::string out = page.password;
  forget_password(page.password);
  return out;
}

// Starts the next piece of a wrapping row on this line when it fits
// before `right`, else on the next.
void next_in_row(float width, float right) {
  if (ImGui::GetItemRectMax().x + points(8) + width <= right) ImGui::SameLine(0, points(8));
}
// A text on one line in the colour, as high as the text buttons beside it
// and on their line of text; recorded like the kit's labels.
void inline_label(std::string_view text, Rgba colour) {
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ImGui::Dummy({ts.x, ts.y + points(8)});
  const ImVec2 min = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddText({min.x, min.y + points(4)}, u32(colour), text.data(), text.data() + text.size());
  record_item(text, false);
}

// A text button that waits while an edit job runs.
bool edit_button(const RunAsPageState& page, std::string_view text) {
  const std::optional<std::string_view> reason =
      page.edit_job ? std::optional<std::string_view>(busy_reason) : std::nullopt;
  return guarded(reason, [&] { return text_button(text); });
}

void account_row(RunAsPageState& page, DesktopApp& app, UiContext& ui, const RunAsData& data,
                 const rules::RunAsAccount& account, float right) {
  ImGui::PushID(account.name.c_str());
  const bool with_password = rules::has_password(account.logon);
  ImGui::PushFont(ui_fonts().semibold14);
  inline_label(account.name, colour::text);
  ImGui::PopFont();
  const std::string kind = rules::run_as_account_label(rules::logon_account(account.logon), with_password);
  ImGui::PushFont(ui_fonts().body);
  next_in_row(ImGui::CalcTextSize(kind.c_str()).x, right);
  ImGui::PopFont();
  inline_label(kind, colour::muted);
  if (with_password) {
    const auto waiting =
        rules::machines_waiting_for_password(data.policy, account.name, app.state.machines, data.reports);
    if (!waiting.empty()) {
      const std::string count =
          waiting.size() == 1 ? std::string("1 machine") : fmt::format("{} machines", waiting.size());
      const std::string text = fmt::format("{} wait for the password", count);
      next_in_row(badge_size(text).x, right);
      // Centred on the row's line of text.
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points(2));
      badge(text, colour::warning);
      if (ImGui::IsItemHovered()) {
        std::vector<std::string> names;
        for (const auto* m : waiting) names.push_back(m->name);
        ImGui::SetTooltip("%s", join_names(names).c_str());
      }
      next_in_row(text_button_size("Give it to them").x, right);
      if (edit_button(page, "Give it to them")) {
        page.password_account = account.name;
        page.give = true;
      }
    }
    next_in_row(text_button_size("New password").x, right);
    if (edit_button(page, "New password")) {
      page.password_account = account.name;
      page.give = false;
    }
  }
  next_in_row(text_button_size("Remove").x, right);
  if (edit_button(page, "Remove"))
    start_run_as_job(page, app, ui, {edit::Account{account.name, std::nullopt}}, std::nullopt);
  ImGui::PopID();
  if (page.password_account == account.name) run_as_password_form(page, app, ui, account.name);
}

void add_account(RunAsPageState& page, DesktopApp& app, UiContext& ui) {
  const std::string name(trim(page.new_account_name));
  auto account = rules::check_run_as_account_name(trim(page.new_account_account));
  if (!account) {
    page.error = as_sentence(account.error().text());
    return;
  }
  const bool with_password = page.new_account_with_password;
  if (auto fits = rules::check_run_as_account(*account, with_password); !fits) {
    page.error = as_sentence(fits.error().text());
    return;
  }
  std::optional<PasswordToSeal> password;
  if (with_password) {
    if (!password_fits(page.password)) {
      page.error = password_length_error();
      return;
    }
    password = PasswordToSeal{name, take_password(page)};
  }
  proto::AccountLogon logon = with_password ? proto::AccountLogon(proto::account_logon::WithPassword{*account})
                                            : proto::AccountLogon(proto::account_logon::WithoutPassword{*account});
  start_run_as_job(page, app, ui, {edit::Account{name, std::move(logon)}}, std::move(password));
}

void account_fields(RunAsPageState& page, DesktopApp& app, UiContext& ui) {
  plain_label("Add an account");
  ImGui::PushItemWidth(points(120));
  text_field("##run-as-name", page.new_account_name, "sql");
  ImGui::PopItemWidth();
  ImGui::SameLine();
  ImGui::PushItemWidth(points(220));
  text_field("##run-as-account", page.new_account_account, "CORP\\sql-svc or CORP\\gmsa$");
  ImGui::PopItemWidth();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  checkbox("With a password", page.new_account_with_password);
  if (page.new_account_with_password && !page.password_account) {
    password_field("##run-as-new-password", page.password, "Password", 240);
    muted_label(
        "It is sealed to the machines that use the account once a use gives it machines; give it again then, if "
        "none does yet.");
  }
  if (edit_button(page, "Add account")) add_account(page, app, ui);
}

// The scope typed for a use, or the error.
Result<proto::RunAsScope> typed_scope(const std::string& text, const std::vector<proto::Device>& machines) {
  const std::string scope(trim(text));
  if (scope.empty()) return fail("say where: all, tag:<tag> or a machine");
  if (scope == "all" || scope == "windows") return proto::RunAsScope(proto::run_as_scope::All{});
  if (scope.starts_with("tag:")) return proto::RunAsScope(proto::run_as_scope::Tag{scope.substr(4)});
  const std::string wanted = lower(scope);
  for (const auto& m : machines)
    if (lower(m.name) == wanted) return proto::RunAsScope(proto::run_as_scope::Machine{m.id});
  return fail(fmt::format("there is no machine {}", scope));
}

void add_use(RunAsPageState& page, DesktopApp& app, UiContext& ui) {
  if (page.new_use_account.empty()) {
    page.error = as_sentence("choose an account");
    return;
  }
  std::optional<std::string> account;
  if (page.new_use_account != "own") account = page.new_use_account;
  auto scope = typed_scope(page.new_use_scope, app.state.machines);
  if (!scope) {
    page.error = as_sentence(scope.error().text());
    return;
  }
  auto programs = rules::parse_program_list(page.new_use_programs);
  if (!programs) {
    page.error = as_sentence(programs.error().text());
    return;
  }
  start_run_as_job(page, app, ui, {edit::Use{std::move(*scope), std::move(*programs), std::make_optional(account)}},
                   std::nullopt);
}

void use_rows(RunAsPageState& page, DesktopApp& app, UiContext& ui, const RunAsData& data) {
  for (std::size_t i = 0; i < data.policy.uses.size(); ++i) {
    const auto& use = data.policy.uses[i];
    ImGui::PushID(static_cast<int>(i));
    inline_label(fmt::format("{}: {} as {}", run_as_scope_label(use.scope, app.state.machines),
                             run_as_programs_label(use.programs), use.account.value_or("the agent's own account")),
                 colour::text);
    ImGui::SameLine(0, points(8));
    if (edit_button(page, "Remove"))
      start_run_as_job(page, app, ui, {edit::Use{use.scope, use.programs, std::nullopt}}, std::nullopt);
    ImGui::PopID();
  }
}

void use_form(RunAsPageState& page, DesktopApp& app, UiContext& ui, const RunAsData& data) {
  std::vector<SearchEntry> entries{{"own", "the agent's own account"}};
  for (const auto& a : data.policy.accounts) entries.push_back({a.name, a.name});
  searchable_combo("##run-as-use", "Account", 140, page.new_use_account, entries);
  ImGui::SameLine();
  ImGui::PushItemWidth(points(180));
  text_field("##run-as-scope", page.new_use_scope, "all, tag:sql or a machine");
  ImGui::SameLine();
  text_field("##run-as-programs", page.new_use_programs, "programs: sqlcmd, ssms");
  ImGui::PopItemWidth();
  ImGui::SameLine();
  // On the fields' line of text: the fields are 28 points high, the button 22.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points(3));
  if (edit_button(page, "Use")) add_use(page, app, ui);
}

}  // namespace

void run_as_password_form(RunAsPageState& page, DesktopApp& app, UiContext& ui, std::string_view account) {
  ImGui::PushID("run-as-password-form");
  password_field("##run-as-password", page.password, "Password", 240);
  ImGui::SameLine();
  const std::string_view action = page.give ? "Give" : "Change";
  const std::optional<std::string_view> reason =
      page.edit_job ? std::optional<std::string_view>(busy_reason) : std::nullopt;
  if (guarded(reason, [&] { return accent_button(std::nullopt, action); })) {
    if (!password_fits(page.password)) {
      page.error = password_length_error();
    } else {
      const std::string name(account);
      PasswordToSeal sealed{name, take_password(page)};
      std::vector<proto::RunAsEdit> edits;
      if (!page.give) edits.push_back(edit::NewPassword{name});
      start_run_as_job(page, app, ui, std::move(edits), std::move(sealed));
    }
  }
  ImGui::SameLine();
  if (plain_button(std::nullopt, "Cancel")) {
    page.password_account.reset();
    forget_password(page.password);
  }
  ImGui::PopID();
}

void run_as_accounts_editor(RunAsPageState& page, DesktopApp& app, UiContext& ui, const RunAsData& data) {
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  muted_label(
      "Commands and terminals run as the agent's own account unless an account is chosen here. Where they do the "
      "job, a group managed service account (DOMAIN\\name$) or an account without a password are the better "
      "choice: there is no password to keep or change. A password typed here is sealed on this computer to each "
      "machine that uses the account; the control plane and other devices cannot read it, and it is not kept "
      "here.");
  vspace(6);
  for (const auto& account : data.policy.accounts) account_row(page, app, ui, data, account, right);
  vspace(4);
  account_fields(page, app, ui);
  vspace(6);
  plain_label("Where they are used (the most specific counts)");
  use_rows(page, app, ui, data);
  use_form(page, app, ui, data);
  muted_label(
      "Programs are matched by their file name. This is a convenience, not a fence: whoever may run commands can "
      "start any program through another.");
  if (page.error) notice_box(colour::error, *page.error);
}

void run_as_accounts_section(RunAsPageState& page, DesktopApp& app, UiContext& ui) {
  if (!app.state.is_admin() || !page.data.value) return;
  const RunAsData data = *page.data.value;
  vspace(16);
  const bool open = ImGui::CollapsingHeader("Accounts for commands on Windows machines");
  record_item("Accounts for commands on Windows machines", true);
  if (open) run_as_accounts_editor(page, app, ui, data);
}

}  // namespace quorvel::desktop
