/*
 * Turns the service's state into answers for the local pipe and carries out two changes to it.
 * Each report joins the settings, which are there at any time, with what the running network says,
 * and keeps default values for the latter while nothing runs. The two changes touch both the disk
 * and the watch values that the engine follows, so their order decides what a failure leaves
 * behind.
 */
#include "network/service_reports.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/version.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::network {

namespace fs = std::filesystem;

mesh::ServiceStatus build_service_status(const ServiceState& state) {
  mesh::ServiceStatus status;
  status.version = std::string(version_text);
  std::optional<MapView> map;
  std::optional<std::string> adapter_failure;
  std::optional<std::string> control_problem;
  AdapterState adapter;
  if (state.running) {
    auto [published, flag] = state.running->map();
    map = std::move(published);
    status.map_flag = flag;
    auto reported = state.running->adapter();
    if (reported) {
      adapter = std::move(*reported);
    } else {
      // `adapter` keeps its defaults then, and the adapter fields of the status are filled from
      // those.
      adapter_failure = std::move(reported).error();
    }
    control_problem = state.running->control_problem();
    status.network_name = state.running->network_name();
  } else if (state.membership) {
    if (auto control = crypto::parse_endpoint_id(state.membership->control)) {
      // While the network is off, the kept map still supplies the name and addresses.
      map = state.parts->saved_map(state.state_dir, *control);
    }
  }
  if (state.membership) {
    status.member = mesh::ServiceMember{state.membership->network, state.membership->name};
    status.control = state.membership->control;
  }
  status.server_answers = state.running && state.running->server_answers();
  status.net_unreached = state.running && state.running->net_unreached();
  status.on = state.membership && state.enabled;
  // A kept map is not enough: the network must be running, its adapter up and a map published.
  status.ready = state.running && !adapter_failure && map;
  if (map) {
    status.dns_name = map->dns_name;
    status.addresses = map->addresses;
    status.map_ipv4 = map->map_ipv4;
    status.id_ipv6 = map->id_ipv6;
  }
  status.here = adapter.here;
  status.names = adapter.names;
  status.problems = std::move(adapter.problems);
  status.machine = adapter.machine;
  // Only one problem is shown: a failed turn-on comes before the control plane's problem, and that
  // before the adapter's.
  if (state.last_error) {
    status.problem = state.last_error;
  } else if (control_problem) {
    status.problem = std::move(control_problem);
  } else {
    status.problem = std::move(adapter_failure);
  }
  return status;
}

ip::service_answer::NamesState names_report(const ServiceState& state) {
  ip::service_answer::NamesState report;
  if (state.running) report = state.running->names();
  // Set after the running network's answer, which would otherwise overwrite the setting.
  report.names = state.own_names.get();
  return report;
}

ip::service_answer::SubnetsState subnets_report(const ServiceState& state) {
  ip::service_answer::SubnetsState report;
  RunningSubnets running;
  if (state.running) running = state.running->subnets();
  switch (state.subnets.get()) {
    case SubnetChoice::on: report.subnets = true; break;
    case SubnetChoice::off: report.subnets = false; break;
    // Without a choice the answer is what the engine does at the moment, or the default of
    // `RunningSubnets` while nothing runs.
    case SubnetChoice::not_chosen: report.subnets = running.used; break;
  }
  report.entries = std::move(running.routes);
  report.number = running.count;
  return report;
}

// The choice comes from the setting and the routing from the running network, so a chosen exit can
// be reported before it is routed.
ip::service_answer::ExitState exit_report(const ServiceState& state) {
  const ExitSetting setting = state.exit.get();
  RunningExit running;
  if (state.running) running = state.running->exit();
  ip::service_answer::ExitState report;
  report.exit = exit_choice_text(setting.choice);
  report.lan = setting.lan;
  report.texts = std::move(running.machines);
  report.fourth = std::move(running.through);
  report.fifth = running.routed;
  report.sixth = running.blocked;
  report.seventh = std::move(running.problem);
  return report;
}

Result<void> set_exit_lan(ServiceState& state, bool lan) {
  ExitSetting setting = state.exit.get();
  setting.lan = lan;
  // A failed save returns here, so the watch keeps the value that is still on disk.
  QV_TRY(save_exit_setting(state.state_dir, setting));
  state.exit.set(setting);
  return {};
}

// Does not touch `state.running`; turning the network off is left to the caller.
Result<void> leave_network(ServiceState& state) {
  // If the marker cannot be cleared, the membership is still whole in memory and on disk.
  QV_TRY(set_flag_file(state.state_dir, trust_https_marker, false));
  state.trust_https.set(false);
  state.membership.reset();
  mesh::rules::forget_saved_rules(state.state_dir);
  QV_TRY(mesh::remove_membership(state.state_dir));
  std::error_code ignored;
  fs::remove(state.state_dir / "network_map", ignored);
  fs::remove(state.state_dir / "network_dns", ignored);
  fs::remove_all(state.state_dir / "block-lists", ignored);
  const fs::path key = state.state_dir / "device.key";
  // A key that is already gone counts as deleted, so leaving can be repeated.
  if (::unlink(key.c_str()) < 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno).context("deleting the key"));
  }
  return {};
}

}  // namespace quorvel::network
