/*
 * Picks the handler for a control request by its type at compile time and lets the caller through
 * a gate first. Joining and finishing an email sign-in have no gate, since the caller may not be
 * enrolled yet; a rate limit stands in its place. For the gated requests, the gate yields the
 * Caller that the handler works with, or the refusal that is returned as the answer. Types without
 * a branch of their own are treated as admin requests.
 */
#include "control/server/dispatcher.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "control/server/families.hpp"
#include "control/server/sign_in.hpp"
#include "control/store/join_keys.hpp"

namespace quorvel::server {

namespace {

namespace rq = proto::control_request;

// The gate of a request: who may ask it at all.
enum class Gate { none, enrolled, active, client, machine, admin };

// Looks the caller up and returns it, or the refusal. wrong_kind is the message for a device of
// the wrong kind, so it matters for the client and machine gates only.
Refusable<Caller> pass_gate(const ControlServer& server, const EndpointId& id, Gate gate,
                            std::string_view wrong_kind = {}) {
  switch (gate) {
    case Gate::none:
    case Gate::enrolled:
      return caller_device(server, id);
    case Gate::active:
      return check_device_access(server, id);
    case Gate::client: {
      auto caller = check_device_access(server, id);
      // The test of caller comes first so that a failed access check is passed on with its own
      // error, not replaced by the wrong-kind one.
      if (caller && caller->device.kind != proto::DeviceKind::Client) {
        return refuse(ControlErrorCode::Forbidden, std::string(wrong_kind));
      }
      return caller;
    }
    case Gate::machine: {
      auto caller = check_device_access(server, id);
      if (caller && caller->device.kind != proto::DeviceKind::Agent) {
        return refuse(ControlErrorCode::Forbidden, std::string(wrong_kind));
      }
      return caller;
    }
    case Gate::admin:
      return require_admin(server, id);
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // gate is left out of the switch.
  return refuse(ControlErrorCode::Internal, "unknown gate");
}

// Declares caller in the enclosing scope and returns from the enclosing function on refusal. It
// expects server and id to be in scope, and being several statements it cannot be the body of an
// if without braces. The ## drops the comma when no message is given.
#define QV_GATE(gate, ...)                                  \
  auto caller = pass_gate(server, id, gate, ##__VA_ARGS__); \
  if (!caller) return refuse(std::move(caller).error())

// Chooses which limiter a join counts against. Enrolled devices and requests without a key use the
// general one at once, with no key lookup; a stranger's key is looked up first.
bool allow_join(const ControlServer& server, const EndpointId& id, const std::optional<std::string>& key) {
  const bool is_device = device_exists(server, id);
  const auto now = server.clock().steady_now();
  if (is_device || !key) return server.limits().joins.allow(id, is_device, now);
  bool live = false;
  {
    auto locked = server.lock_store();
    auto r = store::store_join_key_live(locked, *key, server.now_ms());
    // A failed lookup counts as a key that is not live, so a store error leads to the general
    // limiter and not to a refusal here.
    live = r && *r;
  }
  // Joins with a live key have a limiter of their own, so a flood of keyless or dead-key attempts
  // does not use up their allowance.
  auto& limiter = live ? server.limits().ticketed_joins : server.limits().joins;
  return limiter.allow(id, false, now);
}

Answered own_stream() { return refuse(ControlErrorCode::Invalid, std::string(own_stream_message)); }

Answered no_sign_in() { return refuse(ControlErrorCode::Invalid, std::string(no_sign_in_message)); }

}  // namespace

Answered handle_control_request(const ControlServer& server, const EndpointId& id, proto::ControlRequestKind request) {
  return std::visit(
      [&](auto& r) -> Answered {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, rq::Join>) {
          if (!allow_join(server, id, r.key)) return refuse(ControlErrorCode::Busy, std::string(busy_message));
          return handle_join(server, id, r);
        } else if constexpr (std::is_same_v<R, rq::EmailFinish>) {
          // Passing no key means that this counts against the general limiter, whoever asks.
          if (!allow_join(server, id, std::nullopt)) return refuse(ControlErrorCode::Busy, std::string(busy_message));
          auto flows = sign_in_of(server);
          if (!flows) return no_sign_in();
          return flows->email_finish(server, id, r);
        } else if constexpr (std::is_same_v<R, rq::Whoami>) {
          QV_GATE(Gate::enrolled);
          return proto::control_answer::Me{caller->network, caller->device};
        } else if constexpr (std::is_same_v<R, rq::SignedRules>) {
          QV_GATE(Gate::enrolled);
          return handle_signed_rules(server, *caller);
        } else if constexpr (std::is_same_v<R, rq::Watch> || std::is_same_v<R, rq::Login> ||
                             std::is_same_v<R, rq::EmailStart> || std::is_same_v<R, rq::LoginBrowser>) {
          return own_stream();
        } else if constexpr (std::is_same_v<R, rq::ListDevices>) {
          QV_GATE(Gate::client, "agents cannot list the network");
          auto view = network_view(server, *caller);
          if (!view) return refuse(std::move(view).error());
          return proto::control_answer::Devices{std::move(*view)};
        } else if constexpr (std::is_same_v<R, rq::CreateJoinKey>) {
          // No check of the kind: an active agent passes as well as an active client.
          QV_GATE(Gate::active);
          return handle_create_join_key(server, *caller, r);
        } else if constexpr (std::is_same_v<R, rq::ListRules>) {
          QV_GATE(Gate::client, "machines cannot read the access rules");
          return handle_list_rules(server, *caller);
        } else if constexpr (std::is_same_v<R, rq::RunAs>) {
          QV_GATE(Gate::client, "only people's devices list this");
          return handle_run_as(server, *caller);
        } else if constexpr (std::is_same_v<R, rq::RunAsReport>) {
          QV_GATE(Gate::machine, "only machines report this");
          return handle_run_as_report(server, *caller, r);
        } else if constexpr (std::is_same_v<R, rq::Sso>) {
          QV_GATE(Gate::admin);
          auto flows = sign_in_of(server);
          if (!flows) return no_sign_in();
          return flows->sso(server, *caller);
        } else if constexpr (std::is_same_v<R, rq::SetSso>) {
          QV_GATE(Gate::admin);
          auto flows = sign_in_of(server);
          if (!flows) return no_sign_in();
          return flows->set_sso(server, *caller, r);
        } else {
          // A new request type lands here by default and so needs an admin. It also needs a
          // handle_admin_request() overload, or the build fails.
          QV_GATE(Gate::admin);
          return handle_admin_request(server, *caller, r);
        }
      },
      request);
}

}  // namespace quorvel::server
