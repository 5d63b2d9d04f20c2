#include "desktop/privnet/private_network.hpp"

#include "base/clock.hpp"
#include "base/log.hpp"
#include "crypto/encoding.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/ui/texts.hpp"

namespace quorvel::desktop {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& private_log() {
  static const Logger logger = log_for("quorvel::private");
  return logger;
}

std::optional<std::string> network_text(const AppState& state) {
  if (!state.link.network_id) return std::nullopt;
  return crypto::to_hex(*state.link.network_id);
}

// Remembers V as the decision; only a change is saved.
Result<void> save_private_network_choice(AppState& state, std::optional<std::string> value) {
  auto& prefs = state.settings.prefs;
  if (prefs.private_network == value) return {};
  prefs.private_network = std::move(value);
  if (auto saved = save_prefs(prefs, state.settings.state_dir); !saved)
    return fail(std::move(saved).error().context(std::string(could_not_save_settings)));
  return {};
}

// A typed ask's "no service" as the text the toast shows.
template <class T>
Task<Result<T>> answered(Task<Result<std::optional<T>>> ask) {
  auto got = co_await std::move(ask);
  if (!got) co_return fail(std::move(got).error());
  if (!*got) co_return fail("The network service does not run.");
  co_return std::move(**got);
}

// What the page shows of the service, to tell a new state from it.
struct ShownView {
  std::optional<ServiceSeen> service;
  std::optional<ip::service_answer::NamesState> names;
  std::optional<ip::service_answer::SubnetsState> subnets;
  std::optional<ip::service_answer::ExitState> exit;

  bool same_as(const expected<mesh::PrivateNetworkView, std::string>& view) const {
    if (!service) return false;
    if (!view) {
      const auto* cannot = std::get_if<service_seen::CannotAsk>(&*service);
      return cannot && cannot->error == view.error();
    }
    const auto* status = std::get_if<mesh::ServiceStatus>(&*service);
    const bool same_service =
        view->state ? status && *status == *view->state : std::holds_alternative<service_seen::NotSetUp>(*service);
    return same_service && names == view->names && subnets == view->subnets && exit == view->exit;
  }
};

// The service changes on its own (an exit that falls silent, quorvel-net
// that stops, the server that answers again): the refresh asks again every
// half second while the answer is what the page shows, and ends at once
// with a new one, or with the same one once `up_to` has passed. The page
// hears of a change within a moment of the service, and the window wakes
// only for a change or at the page's cadence.
Task<Result<mesh::PrivateNetworkView>> refresh(mesh::ServicePipe pipe, ShownView shown, Duration up_to) {
  const SteadyTime until = real_clock().steady_now() + up_to;
  for (;;) {
    auto view = co_await mesh::read_private_network(pipe);
    if (!shown.same_as(view) || real_clock().steady_now() + refresh_again_after >= until) {
      if (!view) co_return fail(std::move(view).error());
      co_return std::move(*view);
    }
    co_await real_clock().sleep(refresh_again_after);
  }
}

Task<Result<ip::service_answer::ExitState>> choose_exit(mesh::ServicePipe pipe, std::string choice) {
  co_return co_await answered(mesh::set_service_exit(pipe, choice));
}
Task<Result<ip::service_answer::ExitState>> choose_lan(mesh::ServicePipe pipe, bool direct) {
  co_return co_await answered(mesh::set_local_network_direct(pipe, direct));
}
Task<Result<ip::service_answer::NamesState>> choose_names(mesh::ServicePipe pipe, bool all) {
  co_return co_await answered(mesh::set_all_names(pipe, all));
}
Task<Result<ip::service_answer::SubnetsState>> choose_subnets(mesh::ServicePipe pipe, bool use) {
  co_return co_await answered(mesh::set_subnets(pipe, use));
}

// A page job's result: the new state, or a red toast; true on a new state.
template <class T>
bool take_setting(std::optional<UiJob<T>>& job, std::optional<T>& into, PrivateNetworkState& net, AppState& state) {
  auto outcome = take_job_result(job);
  if (!outcome) return false;
  if (auto* failed = std::get_if<Failed>(&*outcome)) {
    error_toast(state, as_sentence(failed->text));
    return false;
  }
  into = std::move(std::get<Done<T>>(*outcome).value);
  net.refresh_job.reset();
  return true;
}

std::chrono::seconds interval(const PrivateNetworkState& net, Clock::time_point now) {
  if (!net.last_change) return std::chrono::seconds(10);
  if (*net.last_change > now || now - *net.last_change < std::chrono::seconds(10)) return std::chrono::seconds(1);
  return std::chrono::seconds(10);
}

}  // namespace

bool service_in_network(const PrivateNetworkState& net, const std::optional<std::string>& network_id) {
  const mesh::ServiceStatus* status = net.status();
  return status && network_id && status->member && status->member->network == *network_id;
}

void start_private_network_change(PrivateNetworkState& net, AppState& state, UiContext& ui, bool on, SetUpHint hint) {
  std::optional<TurnOnWith> with;
  if (on) {
    if (!state.link.network_id || !state.link.me || !state.link.control || !state.endpoint) {
      net.error = std::string(not_connected_text);
      return;
    }
    with = TurnOnWith{state.endpoint, *state.link.control, *state.link.network_id, *state.link.me};
  }
  net.error.reset();
  ServiceSetup setup = service_setup::Skip{};
  if (std::holds_alternative<set_up_hint::CheckSetUp>(hint)) setup = service_setup::HelperOnly{};
  if (auto* program = std::get_if<set_up_hint::Program>(&hint)) setup = service_setup::Install{program->path};
  net.switch_job = spawn_ui_job(state.executor, ui.repainter(),
                                set_up_network_service(net.places, on, std::move(with), std::move(setup)));
  net.switching = on ? Switching::on : Switching::off;
  net.switch_started = Clock::now();
}

void start_exit_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, std::string choice) {
  net.exits_job = spawn_ui_job(state.executor, ui.repainter(), choose_exit(net.places.service, std::move(choice)));
}
void start_local_network_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, bool direct) {
  net.exits_job = spawn_ui_job(state.executor, ui.repainter(), choose_lan(net.places.service, direct));
}
void start_names_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, bool all) {
  net.names_job = spawn_ui_job(state.executor, ui.repainter(), choose_names(net.places.service, all));
}
void start_subnets_choice(PrivateNetworkState& net, AppState& state, UiContext& ui, bool use) {
  net.subnets_job = spawn_ui_job(state.executor, ui.repainter(), choose_subnets(net.places.service, use));
}

void update_private_network(PrivateNetworkState& net, AppState& state, UiContext& ui) {
  const auto now = Clock::now();
  const std::optional<std::string> network = network_text(state);

  // 1. The switch's result.
  if (net.switching != Switching::idle && net.switch_job) {
    if (auto outcome = net.switch_job->slot().take()) {
      if (std::holds_alternative<Done<mesh::ServiceStatus>>(*outcome)) {
        success_toast(state, std::string(net.switching == Switching::on ? turned_on_text : turned_off_text));
        if (auto saved = save_private_network_choice(state, network); !saved) error_toast(state, saved.error().text());
      } else {
        const std::string& text = std::get<Failed>(*outcome).text;
        if (net.auto_started)
          private_log().warn("the private network did not turn itself on: {}", text);
        else
          net.error = text;
      }
      net.auto_started = false;
      net.switching = Switching::idle;
      net.switch_job.reset();
      net.refresh_job.reset();
      net.last_refresh.reset();
      net.last_change = now;
    }
  }

  // 2.-4. The page's jobs.
  take_setting(net.names_job, net.names, net, state);
  if (take_setting(net.subnets_job, net.subnets, net, state)) net.last_change = now;
  if (take_setting(net.exits_job, net.exit, net, state)) net.last_change = now;
  if (!net.exits_job && net.pending_exit) {
    std::string choice = std::move(*net.pending_exit);
    net.pending_exit.reset();
    start_exit_choice(net, state, ui, std::move(choice));
  }

  // 5. The refresh's result; a failed one is dropped.
  if (auto outcome = take_job_result(net.refresh_job)) {
    if (auto* done = std::get_if<Done<mesh::PrivateNetworkView>>(&*outcome)) {
      auto& view = done->value;
      net.names = std::move(view.names);
      net.subnets = std::move(view.subnets);
      net.exit = std::move(view.exit);
      if (view.state)
        net.service = std::move(*view.state);
      else
        net.service = service_seen::NotSetUp{};
    } else {
      // The status question failed: the page tells why.
      net.service = service_seen::CannotAsk{std::get<Failed>(*outcome).text};
    }
  }

  // 6.-7. The next refresh. One that found nothing new ran for the whole
  // interval; one that found a change is followed at once, but never two
  // starts within half a second.
  const auto every = interval(net, now);
  const bool due =
      !net.last_refresh || (*net.last_refresh <= now && now - *net.last_refresh >= refresh_again_after);
  if (net.switching == Switching::idle && !net.refresh_job && due) {
    net.last_refresh = now;
    net.refresh_job = spawn_ui_job(state.executor, ui.repainter(),
                                   refresh(net.places.service, ShownView{net.service, net.names, net.subnets, net.exit},
                                           every));
  }

  // 8. Remembering, and the turn-on by itself.
  const auto& me = state.link.me;
  if (net.service && network && me) {
    const mesh::ServiceStatus* status = net.status();
    if (status && status->on && service_in_network(net, network)) {
      if (auto saved = save_private_network_choice(state, status->member->network); !saved)
        private_log().warn("{}", saved.error().text());
    } else if (me->status == proto::DeviceStatus::Active && !net.auto_tried &&
               (me->user || me->role == proto::Role::Admin) && net.switching == Switching::idle &&
               state.settings.prefs.private_network != network && (!status || !status->member)) {
      net.auto_tried = true;
      SetUpHint hint = set_up_hint::CheckSetUp{};
      if (status) hint = set_up_hint::ServiceRuns{};
      start_private_network_change(net, state, ui, true, std::move(hint));
      net.auto_started = net.switching == Switching::on;
    }
  }

  // 9. Keeps the cadence without input.
  ui.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(every));
}

}  // namespace quorvel::desktop
