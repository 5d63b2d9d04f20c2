/*
 * Answers what the pages ask by refreshing the signed rules and laying the control plane's device
 * list over them. list_devices picks one of two paths: a refresh and a listing side by side when
 * the keeper is followed or has rules, else one connection carrying both questions. A path that
 * ends without a usable list falls through to a plain ListDevices. The keeper is the state they
 * share: rules_state updates it through load_rules, and devices_for_view reads it last, so the
 * refresh has to come first.
 */
#include "mesh/trust/rules_state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/timeout.hpp"
#include "mesh/control/devices.hpp"
#include "mesh/question.hpp"
#include "mesh/rules/keeper.hpp"

namespace quorvel::mesh::trust {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Devices = std::vector<proto::Device>;

proto::ControlRequest request_of(proto::ControlRequestKind kind) {
  proto::ControlRequest request;
  request.request = std::move(kind);
  return request;
}

// ListDevices alone; anything but Devices is unexpected.
Task<Result<Devices>> ask_devices(const RulesClient& client) {
  proto::ControlRequest list = request_of(proto::control_request::ListDevices{});
  auto answer = co_await ask_control(client, std::move(list));
  if (!answer) co_return fail(std::move(answer).error());
  auto devices = answer_as<proto::control_answer::Devices>(std::move(*answer));
  if (!devices) co_return fail(std::move(devices).error());
  co_return std::move(devices->devices);
}

// Both questions on one connection, each on a stream of its own, bounded
// together by the limit.
struct Joint {
  // Both start as failures, so neither can be read as an answer before the real results are moved
  // in.
  Result<proto::ControlAnswer> signed_rules = fail("");
  Result<proto::ControlAnswer> devices = fail("");
};
Task<Result<Joint>> ask_jointly(const RulesClient& client) {
  std::string protocol(control_protocol_name);
  auto conn = co_await connect_control_plane(client, std::move(protocol));
  if (!conn) co_return fail(std::move(conn).error());
  // The requests are locals of this coroutine and outlive both tasks, which are made here but
  // awaited further down.
  const proto::ControlRequest signed_rules = request_of(proto::control_request::SignedRules{});
  const proto::ControlRequest list = request_of(proto::control_request::ListDevices{});
  auto first = ask_over_stream<proto::ControlAnswer>(**conn, signed_rules);
  auto second = ask_over_stream<proto::ControlAnswer>(**conn, list);
  // The tasks come in as parameters, so they live in the lambda's own coroutine frame. A failed
  // Result is a value, not an exception, so one question failing does not cancel the other.
  auto both = [](Task<Result<proto::ControlAnswer>> a, Task<Result<proto::ControlAnswer>> b)
      -> Task<std::tuple<Result<proto::ControlAnswer>, Result<proto::ControlAnswer>>> {
    co_return co_await (std::move(a) && std::move(b));
  };
  auto joint = both(std::move(first), std::move(second));
  // The limit starts here, after the connect, and covers the two questions as a pair.
  auto answers = co_await with_timeout(real_clock(), client.limit, std::move(joint));
  (*conn)->close(0, "done");
  // Only the missed limit fails the whole call; a question that failed by itself stays in its own
  // Result for list_devices to judge.
  if (!answers) co_return fail("the control plane does not answer");
  Joint out;
  out.signed_rules = std::move(std::get<0>(*answers));
  out.devices = std::move(std::get<1>(*answers));
  co_return out;
}

}  // namespace

Task<Result<void>> rules_state(const RulesClient& client, const proto::Bytes32& network) {
  auto keeper = rules::shared_keeper(client.endpoint->id(), network, std::nullopt);
  auto loaded = co_await load_rules(client, *keeper);
  if (!loaded && !is_trust_refused(loaded.error())) co_return fail(std::move(loaded).error());
  co_return Result<void>{};
}

std::vector<proto::Device> devices_for_view(std::vector<proto::Device> listed, rules::Keeper& keeper,
                                            const proto::EndpointId& self) {
  // Verified rules win over everything else. What is left is either a network with rules that are
  // not verified here, or one with none known.
  if (auto kept = rules::keeper_rules(keeper)) return devices_through_rules(listed, *kept, self, rules::unix_now_ms());
  if (!rules::keeper_has_rules(keeper)) return listed;
  for (proto::Device& d : listed) {
    // With no verified rules to confirm them, the control plane's status and access are
    // overwritten; names and the other fields stay as listed.
    d.status = proto::DeviceStatus::Pending;
    d.access = proto::Permissions{};
  }
  return listed;
}

Task<Result<std::vector<proto::Device>>> list_devices(const RulesClient& client, const proto::Bytes32& network) {
  const proto::EndpointId self = client.endpoint->id();
  auto keeper = rules::shared_keeper(self, network, std::nullopt);
  std::optional<Devices> devices;
  if (client.keeper_followed || rules::keeper_has_rules(*keeper)) {
    auto state = rules_state(client, network);
    proto::ControlRequest list = request_of(proto::control_request::ListDevices{});
    auto listing = ask_control(client, std::move(list));
    auto both = co_await (std::move(state) && std::move(listing));
    auto& [stated, listed] = both;
    // A failed refresh ends the call even when the listing came. A failed listing does not: it
    // leaves devices empty and is asked again below.
    if (!stated) co_return fail(std::move(stated).error());
    if (listed)
      if (auto* given = std::get_if<proto::control_answer::Devices>(&*listed)) devices = std::move(given->devices);
  } else {
    auto joint = co_await ask_jointly(client);
    if (!joint) co_return fail(std::move(joint).error());
    const auto* rules_answer =
        joint->signed_rules ? std::get_if<proto::control_answer::SignedRules>(&*joint->signed_rules) : nullptr;
    auto* given = joint->devices ? std::get_if<proto::control_answer::Devices>(&*joint->devices) : nullptr;
    // The list is taken without a refresh only if SignedRules was answered with no newest version
    // and Devices came too. If a newest version exists, the list that came along is dropped, the
    // rules are loaded, and ListDevices is asked anew.
    if (rules_answer && !rules_answer->newest && given) {
      devices = std::move(given->devices);
    } else {
      auto state = co_await rules_state(client, network);
      if (!state) co_return fail(std::move(state).error());
    }
  }
  if (!devices) {
    auto alone = co_await ask_devices(client);
    if (!alone) co_return fail(std::move(alone).error());
    devices = std::move(*alone);
  }
  co_return devices_for_view(std::move(*devices), *keeper, self);
}

}  // namespace quorvel::mesh::trust
