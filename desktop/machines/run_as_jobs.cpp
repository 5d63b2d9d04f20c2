/*
 * Reads, edits and seals the run-as policy in coroutine jobs, and connects those jobs to the page
 * state. A click goes through start_run_as_job to run_as_edit_job, which applies the edits, then
 * seals a password against the policy they produced, and joins one message per step.
 * take_run_as_result later collects the outcome and asks for a reload, which refresh_run_as_data
 * carries out through run_as_load_job. Signed rules are the first choice for both reading and
 * editing, with the control plane's own policy as the fallback. Passwords are wiped when the job
 * ends, when it cannot start, and in the form after success.
 */
#include "desktop/machines/run_as_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "crypto/bytes.hpp"
#include "desktop/app/desktop_app.hpp"
#include "desktop/machines/run_as_badge.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/run_as_accounts.hpp"
#include "mesh/rules/run_as_edit.hpp"
#include "mesh/rules/run_as_seal.hpp"
#include "mesh/rules/run_as_status.hpp"

namespace quorvel::desktop {

namespace {

namespace rules = mesh::rules;
namespace edit_kind = proto::run_as_edit;

constexpr Duration run_as_limit = std::chrono::seconds(20);

// The control plane's RunAs answer; one too old to know the request says so.
Task<Result<proto::run_as::Overview>> ask_overview(const mesh::RulesClient& client, proto::ControlRequestKind request) {
  auto asking = mesh::ask_control_for<proto::control_answer::RunAs>(client, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) {
    // Null when the error is not a refusal that mesh::own_refusal recognises. Such errors, and
    // refusals with another code, go on unchanged; only UnsupportedVersion gets the text about an
    // old control plane added.
    const auto* refusal = mesh::own_refusal(answer.error());
    if (refusal && refusal->code == proto::ControlErrorCode::UnsupportedVersion)
      co_return fail(std::move(answer).error().context(std::string(run_as_too_old)));
    co_return fail(std::move(answer).error());
  }
  co_return std::move(answer->overview);
}

// The result points into `policy.accounts`: it is null for an unknown name, and it must not be
// kept once that policy is changed, moved or destroyed.
const rules::RunAsAccount* find_account(const rules::RunAsPolicy& policy, std::string_view name) {
  for (const auto& a : policy.accounts)
    if (a.name == name) return &a;
  return nullptr;
}

// What one edit did, in the words of the job's message; `after` is the
// policy with every edit applied.
std::string edit_message(const proto::RunAsEdit& edit, const rules::RunAsPolicy& after,
                         const std::vector<proto::Device>& machines) {
  // An Account edit carries both directions: with a logon it adds the account, without one it
  // removes it.
  if (const auto* account = std::get_if<edit_kind::Account>(&edit))
    return account->logon ? fmt::format("account {} added", account->name)
                          : fmt::format("account {} removed", account->name);
  if (const auto* renew = std::get_if<edit_kind::NewPassword>(&edit)) {
    // The version is looked up in the policy after the edits because the edit itself holds no
    // number here. It is 0 when a later edit of the same list removed the account.
    const auto* held = find_account(after, renew->name);
    return fmt::format("account {} has a new password (version {})", renew->name, held ? held->version : 0);
  }
  const auto& use = std::get<edit_kind::Use>(edit);
  const std::string where =
      fmt::format("{} on {}", run_as_programs_label(use.programs), run_as_scope_label(use.scope, machines));
  // `use.account` has two levels. An unset outer value withdraws the choice for this scope; a set
  // outer value with an empty inner one chooses the agent's own account, which the last line puts
  // into words.
  if (!use.account) return where + ": no own choice any more";
  return fmt::format("{} run as {}", where, use.account->value_or("the agent's own account"));
}

// One edit on the policy. An account that uses still name stays: its
// removal would take those uses with it unseen.
Result<std::string> apply_edit(rules::RunAsPolicy& policy, const proto::RunAsEdit& edit,
                               const std::function<bool(const proto::EndpointId&)>& is_machine) {
  // Only a removal, an Account edit without a logon, is checked against the uses. A list can
  // therefore drop the uses first and the account after them, since each edit sees the policy left
  // by the one before.
  if (const auto* account = std::get_if<edit_kind::Account>(&edit); account && !account->logon) {
    if (std::any_of(policy.uses.begin(), policy.uses.end(), [&](const auto& u) { return u.account == account->name; }))
      return fail(fmt::format("{} is still used: remove its uses first", account->name));
  }
  return rules::apply_run_as_edit(policy, edit, is_machine);
}

// The edits on a draft of the signed rules: its run-as part, decoded,
// edited and written back.
Result<rules::RunAsPolicy> edit_draft(rules::Draft& draft, const std::vector<proto::RunAsEdit>& edits) {
  // Works on a decoded copy: QV_TRY leaves on the first error, so the draft's run-as part is
  // written only after the whole list was accepted.
  auto policy = QV_TRY(rules::decode_run_as_part(draft.document.run_as));
  const auto& devices = draft.document.devices;
  // A scope may name only a device that the draft lists in the Machine place, so the id of an
  // app's device does not count here.
  const auto is_machine = [&](const proto::EndpointId& id) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const rules::Member& m) { return m.id == id && m.place == rules::Place::Machine; });
  };
  for (const auto& edit : edits) QV_TRY(apply_edit(policy, edit, is_machine));
  draft.document.run_as = rules::encode_run_as_part(policy);
  return policy;
}

// Returns the policy as it stands after the edits, by one of two ways: a single signed change that
// holds the whole list, or, when edit_signed_rules reports anything but `changed`, one control
// request per edit.
Task<Result<rules::RunAsPolicy>> apply_edits(const mesh::RulesClient& client, const proto::Bytes32& network,
                                             const std::vector<proto::RunAsEdit>& edits,
                                             const std::vector<proto::Device>& machines) {
  std::optional<rules::RunAsPolicy> made;
  mesh::DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    // Keeps the edited policy for the return below, so that it need not be read again. The
    // assignment replaces an earlier value if the change is run on another draft. The lambda
    // refers to locals of this coroutine, which stay alive while it awaits the edit.
    made = QV_TRY(edit_draft(draft, edits));
    return {};
  };
  auto editing = mesh::edit_signed_rules(client, network, std::move(change));
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == mesh::Edited::changed) co_return std::move(*made);
  // Without signed rules the control plane keeps the policy and applies
  // each edit itself, one request each. The whole list is tried on its
  // policy first, so that a list whose third edit fails does not leave the
  // first two applied.
  auto reading = ask_overview(client, proto::control_request::RunAs{});
  auto overview = co_await std::move(reading);
  if (!overview) co_return fail(std::move(overview).error());
  auto trial = rules::decode_run_as_part(overview->policy);
  if (!trial) co_return fail(std::move(trial).error());
  // There is no draft on this path, so the caller's list of machines decides which ids are known.
  const auto is_machine = [&](const proto::EndpointId& id) {
    return std::any_of(machines.begin(), machines.end(), [&](const proto::Device& m) { return m.id == id; });
  };
  for (const auto& edit : edits) {
    auto tried = apply_edit(*trial, edit, is_machine);
    if (!tried) co_return fail(std::move(tried).error());
  }
  for (const auto& edit : edits) {
    auto asking = ask_overview(client, proto::control_request::EditRunAs{edit});
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer).error());
    // Each answer carries the policy after that edit, so the last one is what gets decoded and
    // returned.
    overview = std::move(*answer);
  }
  co_return rules::decode_run_as_part(overview->policy);
}

// Seals the password on this computer to each machine that the policy
// gives the account and that lacks its current version, and hands the
// sealed copies to the control plane; the step's message.
Task<Result<std::string>> seal_password(const mesh::RulesClient& client, const rules::RunAsPolicy& policy,
                                        const PasswordToSeal& password, const std::vector<proto::Device>& machines) {
  // Looked up in the policy the caller passes, which has to include the edits of the same job: a
  // new account must be found here, and a renewed password must be sealed under its new version.
  const auto* account = find_account(policy, password.account);
  if (!account) co_return fail(fmt::format("there is no account {}", password.account));
  if (!rules::has_password(account->logon))
    co_return fail(fmt::format("{} logs on without a password", password.account));
  // The reports are read afresh, because they and the policy together decide which machines still
  // lack the current version.
  auto reading = ask_overview(client, proto::control_request::RunAs{});
  auto overview = co_await std::move(reading);
  if (!overview) co_return fail(std::move(overview).error());
  const auto waiting = rules::machines_waiting_for_password(policy, account->name, machines, overview->reports);
  if (waiting.empty())
    co_return fmt::format("no machine uses {} yet: give the password again once one does", account->name);
  proto::control_request::RunAsSealed request;
  for (const auto* machine : waiting) {
    // Each copy is sealed for one machine id, account name and version. The copies are collected
    // first and sent in one request, so a failure to seal for one machine sends none.
    auto sealed = rules::seal_run_as_password(machine->id, account->name, account->version, password.password);
    if (!sealed) co_return fail(std::move(sealed).error());
    request.passwords.push_back(std::move(*sealed));
  }
  auto sending = mesh::ask_control_for<proto::control_answer::Noted>(client, std::move(request));
  auto noted = co_await std::move(sending);
  if (!noted) co_return fail(std::move(noted).error());
  co_return fmt::format("the password was sealed to {} {}", waiting.size(),
                        waiting.size() == 1 ? "machine" : "machines");
}

}  // namespace

// The bytes are wiped before clear(), which by itself only sets the length to zero and leaves the
// old characters in the buffer.
void forget_password(std::string& text) {
  crypto::wipe(crypto::MutableByteSpan(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

Task<Result<RunAsData>> ask_run_as(Duration limit, mesh::RulesClient client, proto::Bytes32 network) {
  client.limit = limit;
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto loading = mesh::load_rules(client, *keeper);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return fail(std::move(loaded).error());
  RunAsData out;
  // Filled from the signed rules when load_rules yields them, otherwise from the control plane's
  // answer further down. The overview is requested in both cases, since the reports come from
  // there.
  std::optional<rules::RunAsPolicy> from_rules;
  if (const auto* checked = std::get_if<std::shared_ptr<const rules::CheckedRules>>(&*loaded)) {
    out.signed_rules = true;
    auto decoded = rules::decode_run_as_part((*checked)->document.run_as);
    if (!decoded) co_return fail(std::move(decoded).error());
    from_rules = std::move(*decoded);
  }
  auto asking = ask_overview(client, proto::control_request::RunAs{});
  auto overview = co_await std::move(asking);
  if (!overview) co_return fail(std::move(overview).error());
  if (!from_rules) {
    auto decoded = rules::decode_run_as_part(overview->policy);
    if (!decoded) co_return fail(std::move(decoded).error());
    from_rules = std::move(*decoded);
  }
  out.policy = std::move(*from_rules);
  out.reports = std::move(overview->reports);
  co_return out;
}

// Not a coroutine itself: it hands on the task of ask_run_as, which takes its arguments by value
// and so does not depend on this call's parameters.
Task<Result<RunAsData>> run_as_load_job(proto::Bytes32 network, mesh::RulesClient client) {
  return ask_run_as(run_as_limit, std::move(client), network);
}

Task<Result<std::string>> run_as_edit_job(proto::Bytes32 network, mesh::RulesClient client,
                                          std::vector<proto::RunAsEdit> edits, std::optional<PasswordToSeal> password,
                                          std::vector<proto::Device> machines) {
  client.limit = run_as_limit;
  // Wipes the password on each way out of the coroutine, including the early error returns. It
  // holds a reference to the parameter, which outlives the locals of the coroutine.
  struct Forget {
    std::optional<PasswordToSeal>& password;
    ~Forget() {
      if (password) forget_password(password->password);
    }
  } forget{password};
  // Checked before the edits, so that a password of the wrong length does not leave the edits
  // applied without it. The limit counts bytes: a letter that takes two bytes in UTF-8 counts
  // twice.
  if (password && (password->password.empty() || password->password.size() > rules::max_run_as_password_bytes))
    co_return fail(fmt::format("the password must have 1 to {} characters", rules::max_run_as_password_bytes));
  std::vector<std::string> steps;
  std::optional<rules::RunAsPolicy> policy;
  if (!edits.empty()) {
    auto applying = apply_edits(client, network, edits, machines);
    auto after = co_await std::move(applying);
    if (!after) co_return fail(std::move(after).error());
    for (const auto& edit : edits) steps.push_back(edit_message(edit, *after, machines));
    policy = std::move(*after);
  }
  if (password) {
    // Without edits there is no policy at hand yet, as when the current password is only given
    // again, so it is read now.
    if (!policy) {
      auto reading = ask_run_as(run_as_limit, client, network);
      auto data = co_await std::move(reading);
      if (!data) co_return fail(std::move(data).error());
      policy = std::move(data->policy);
    }
    auto sealing = seal_password(client, *policy, *password, machines);
    auto sealed = co_await std::move(sealing);
    if (!sealed) co_return fail(std::move(sealed).error());
    steps.push_back(std::move(*sealed));
  }
  co_return as_sentence(fmt::format("{}", fmt::join(steps, "; ")));
}

void start_run_as_job(RunAsPageState& page, DesktopApp& app, UiContext& ui, std::vector<proto::RunAsEdit> edits,
                      std::optional<PasswordToSeal> password) {
  auto& state = app.state;
  auto client = rules_client_of(state);
  // A click that cannot be sent says why rather than doing nothing.
  if (!state.link.network_id || !client) {
    // The password was moved into this call and no job will take it over, so it is wiped here.
    if (password) forget_password(password->password);
    page.error = std::string(run_as_not_connected);
    return;
  }
  page.error.reset();
  // The held job is dropped before the new one is spawned, so the two do not overlap in this slot.
  page.edit_job.reset();
  page.edit_job = spawn_ui_job<std::string>(state.executor, ui.repainter(),
                                            run_as_edit_job(*state.link.network_id, std::move(*client),
                                                            std::move(edits), std::move(password), state.machines));
}

// Does nothing until the job has an outcome. Success empties the forms; a failure leaves them as
// typed, password included, so that the user can correct and send them again.
void take_run_as_result(RunAsPageState& page, DesktopApp& app) {
  auto outcome = take_job_result(page.edit_job);
  if (!outcome) return;
  if (auto* done = std::get_if<Done<std::string>>(&*outcome)) {
    page.new_account_name.clear();
    page.new_account_account.clear();
    forget_password(page.password);
    page.new_use_account.clear();
    page.new_use_scope.clear();
    page.new_use_programs.clear();
    page.password_account.reset();
    page.give = false;
    page.error.reset();
    page.new_account_with_password = false;
    success_toast(app.state, done->value);
  } else {
    page.error = as_sentence(std::get<Failed>(*outcome).text);
  }
  // Set after a failure too, so that the page shows what the network holds now rather than what
  // was loaded before the edit.
  page.data.wanted = true;
}

void refresh_run_as_data(RunAsPageState& page, DesktopApp& app, UiContext& ui) {
  auto& state = app.state;
  if (!state.link.network_id) return;
  const proto::Bytes32 network = *state.link.network_id;
  // The state before the call is kept for comparison. An error is shown only if a load was
  // running, delivered nothing, and has since ended or been replaced by one with another start
  // time. Without this an old error would raise a toast on each frame.
  const bool loading = page.data.job.has_value();
  const auto started = page.data.started;
  const bool delivered = refresh_page_data(
      page.data, state, ui, [&state, network](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
        return run_as_load_job(network, page_rules_client(state, std::move(endpoint), control));
      });
  // A load that failed in this call: the page keeps what it had.
  if (loading && !delivered && page.data.error && (!page.data.job || page.data.started != started))
    error_toast(state, as_sentence(*page.data.error));
}

}  // namespace quorvel::desktop
