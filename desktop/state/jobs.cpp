#include "desktop/state/jobs.hpp"

#include <chrono>
#include <cstdlib>

#include "base/command.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "desktop/files/local_places.hpp"
#include "desktop/files/local_files.hpp"
#include "mesh/control/join_keys.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/join_ticket.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

Task<Result<std::string>> ticket_text(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                      std::array<std::uint8_t, 32> network, mesh::JoinKeyOptions options) {
  mesh::RulesClient client;
  client.endpoint = std::move(endpoint);
  client.control = control;
  auto made = co_await mesh::create_join_key(client, network, std::move(options));
  if (!made) co_return fail(std::move(made).error());
  co_return mesh::encode_join_ticket(made->ticket);
}

}  // namespace

Task<Result<std::string>> command_line_ticket(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                              std::array<std::uint8_t, 32> network, std::optional<std::string> person,
                                              proto::Role role) {
  mesh::JoinKeyOptions options;
  options.kind = proto::DeviceKind::Client;
  options.role = role;
  options.reusable = false;
  options.ttl_secs = command_line_ticket_secs;
  options.user = std::move(person);
  return ticket_text(std::move(endpoint), control, network, std::move(options));
}

Task<Result<std::string>> machine_ticket(std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control,
                                         std::array<std::uint8_t, 32> network, bool several) {
  mesh::JoinKeyOptions options;
  options.kind = proto::DeviceKind::Agent;
  options.role = proto::Role::Member;
  options.reusable = several;
  options.ttl_secs = machine_ticket_secs;
  return ticket_text(std::move(endpoint), control, network, std::move(options));
}

Task<Result<std::optional<fs::path>>> choose_save_location(std::string proposed_name) {
  return files::choose_save_path(files::init_downloads_folder(), std::move(proposed_name));
}

}  // namespace quorvel::desktop
