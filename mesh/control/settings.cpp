/*
 * Reads and changes a network's settings, splitting one change between the signed rules and the
 * control plane. change_settings first edits the rules, or reads them when the change touches none
 * of their fields, and then sends the control plane what is left. If no rules record came back,
 * the whole change goes to the control plane; otherwise its answer is overlaid with the recorded
 * values. set_update_channel skips the rules altogether.
 */
#include "mesh/control/settings.hpp"

#include "mesh/control/admin_view.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/draft_edits.hpp"

namespace quorvel::mesh {

namespace {

Task<Result<proto::NetworkSettings>> ask_settings(const RulesClient& client, SettingsChange change) {
  // Copied before the move, because settings_taken needs what was asked beside the answer.
  const SettingsChange asked = change;
  auto asking = ask_control_for<proto::control_answer::Settings>(client, std::move(change));
  auto settings = co_await std::move(asking);
  if (!settings) co_return fail(std::move(settings).error());
  co_return settings_taken(asked, *settings);
}

rules::SettingsChange rules_part(const SettingsChange& change) {
  // Filled by position, so this order must follow the field order of rules::SettingsChange.
  return {change.max_device_age_secs, change.approve_devices, change.reports, change.reports_log};
}

SettingsChange control_part(SettingsChange change) {
  change.approve_devices.reset();
  change.max_device_age_secs.reset();
  change.reports.reset();
  change.reports_log.reset();
  return change;
}

}  // namespace

Task<Result<proto::NetworkSettings>> change_settings(const RulesClient& client, const proto::Bytes32& network,
                                                     SettingsChange change) {
  const SettingsChange whole = change;
  std::optional<proto::NetworkSettings> recorded;
  const rules::SettingsChange in_rules = rules_part(whole);
  if (in_rules.approve_devices || in_rules.max_device_age_secs || in_rules.reports_on || in_rules.reports_log) {
    // The edit may run again on a newer draft, so it assigns recorded afresh; the settings of the
    // last run are the ones kept.
    DraftChange edit = [&recorded, in_rules](rules::Draft& draft) -> Result<void> {
      recorded = QV_TRY(rules::apply_settings_change(draft, in_rules));
      return {};
    };
    auto editing = edit_signed_rules(client, network, std::move(edit));
    auto edited = co_await std::move(editing);
    if (!edited) co_return fail(std::move(edited).error());
    if (*edited == Edited::not_signed) recorded.reset();
  } else {
    auto view = co_await admin_view(client, network);
    if (!view) co_return fail(std::move(view).error());
    if (*view) recorded = (*view)->document.settings;
  }
  if (!recorded) {
    auto asking = ask_settings(client, whole);
    co_return co_await std::move(asking);
  }
  // Sent even when nothing is left, since an empty change reads the settings. A change of device
  // age and update channel, for example, sends only the channel here, the age having gone through
  // the rules.
  auto asking = ask_settings(client, control_part(whole));
  auto answered = co_await std::move(asking);
  if (!answered) co_return fail(std::move(answered).error());
  proto::NetworkSettings out = *answered;
  out.approve_devices = recorded->approve_devices;
  out.max_device_age_secs = recorded->max_device_age_secs;
  out.reports = recorded->reports;
  co_return out;
}

Task<Result<proto::UpdateChannel>> set_update_channel(const RulesClient& client, proto::UpdateChannel channel) {
  SettingsChange change;
  change.update_channel = channel;
  auto asking = ask_settings(client, change);
  auto settings = co_await std::move(asking);
  if (!settings) co_return fail(std::move(settings).error());
  co_return settings->update_channel;
}

}  // namespace quorvel::mesh
