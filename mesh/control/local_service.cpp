/*
 * Carries the desktop's switches to the network service, each as one request on the service pipe
 * whose answer is passed on unchanged. read_private_network gathers several answers into one view,
 * starting from the status, which decides what else is asked. leave_network_service also begins
 * with the status, to learn whose network the service is in.
 */
#include "mesh/control/local_service.hpp"

#include "base/log.hpp"
#include "crypto/endpoint_id.hpp"

namespace quorvel::mesh {

namespace {
const Logger app_log = log_for("quorvel::app");
}

Task<Result<std::optional<ip::service_answer::ExitState>>> set_local_network_direct(const ServicePipe& pipe,
                                                                                     bool direct) {
  ip::NetworkServiceRequest request = ip::service_request::SetLan{direct};
  co_return co_await ask_service_exit(pipe, std::move(request));
}

Task<Result<std::optional<ip::service_answer::NamesState>>> set_all_names(const ServicePipe& pipe, bool all) {
  ip::NetworkServiceRequest request = ip::service_request::SetNames{all};
  co_return co_await ask_service_names(pipe, std::move(request));
}

Task<Result<std::optional<ip::service_answer::SubnetsState>>> set_subnets(const ServicePipe& pipe, bool use) {
  ip::NetworkServiceRequest request = ip::service_request::SetSubnets{use};
  co_return co_await ask_service_subnets(pipe, std::move(request));
}

Task<expected<PrivateNetworkView, std::string>> read_private_network(const ServicePipe& pipe) {
  PrivateNetworkView view;
  auto state = co_await service_state(pipe);
  if (!state) co_return unexpected<std::string>(state.error().text());
  // No service answered: the empty view is a success, and no further question is sent.
  if (!*state) co_return view;
  view.state = std::move(**state);
  if (view.state->on) {
    ip::NetworkServiceRequest names_request = ip::service_request::GetNames{};
    auto names = co_await ask_service_names(pipe, std::move(names_request));
    // A failed question leaves its part of the view empty and does not spoil the rest.
    if (names && *names) view.names = std::move(**names);
    ip::NetworkServiceRequest subnets_request = ip::service_request::GetSubnets{};
    auto subnets = co_await ask_service_subnets(pipe, std::move(subnets_request));
    if (subnets && *subnets) view.subnets = std::move(**subnets);
  }
  // Asked whether the private network is on or off, unlike the names and subnets.
  ip::NetworkServiceRequest exit_request = ip::service_request::GetExit{};
  auto exit = co_await ask_service_exit(pipe, std::move(exit_request));
  if (exit && *exit) view.exit = std::move(**exit);
  co_return view;
}

Task<bool> leave_network_service(const ServicePipe& pipe, proto::EndpointId control) {
  const std::string ours = crypto::format_endpoint_id(control);
  auto state = co_await service_state(pipe);
  if (!state) {
    app_log.warn("this computer's network service did not leave: {}", state.error().text());
    co_return false;
  }
  // Both ids are compared as text, so ours must be in the form the service reports. A service that
  // belongs to another control plane is left alone, and that is not logged as a failure.
  if (!*state || (*state)->control != ours) co_return false;
  ip::NetworkServiceRequest request = ip::service_request::Leave{};
  auto left = co_await ask_service_checked(pipe, std::move(request));
  if (!left) {
    app_log.warn("this computer's network service did not leave: {}", left.error().text());
    co_return false;
  }
  co_return true;
}

}  // namespace quorvel::mesh
