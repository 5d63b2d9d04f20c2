/*
 * Wraps control-plane calls as coroutines that a page can run as jobs. Parameters are taken by
 * value so that the coroutine frame owns them: a reference to the caller's data could dangle once
 * the job suspends. Four of the jobs pass on the outcome of a single call as it is, while the
 * removal of devices loops over its calls and words its own result.
 */
#include "desktop/people/people_jobs.hpp"

#include <fmt/format.h>

#include "mesh/control/device_removal.hpp"
#include "mesh/control/people_and_activity.hpp"
#include "mesh/control/signed_edit.hpp"

namespace quorvel::desktop {

Task<Result<std::vector<proto::User>>> load_people_job(mesh::RulesClient client, proto::Bytes32 network) {
  co_return co_await mesh::list_users(client, network);
}

Task<Result<std::string>> create_invite_job(mesh::RulesClient client, proto::Bytes32 network, InviteRequest request) {
  co_return co_await mesh::invite_person(client, network, request.email, request.name, request.role,
                                         request.valid_secs, request.existing);
}

Task<Result<std::string>> set_role_job(mesh::RulesClient client, proto::Bytes32 network, std::string email,
                                       std::string shown, proto::Role role) {
  co_return co_await mesh::set_person_role(client, network, email, shown, role);
}

Task<Result<std::string>> remove_person_job(mesh::RulesClient client, proto::Bytes32 network, std::string email,
                                            std::string shown) {
  co_return co_await mesh::remove_person(client, network, email, shown);
}

Task<Result<std::string>> remove_devices_job(mesh::RulesClient client, proto::Bytes32 network, std::string name,
                                             std::vector<std::string> ids) {
  // With ids a, b and c and a failure at b, c is never tried and the result carries b's error
  // alone. An empty list makes no call and still reports success.
  for (const auto& id : ids) {
    auto removed = co_await mesh::remove_device(client, network, id);
    if (!removed) co_return fail(std::move(removed).error());
  }
  co_return fmt::format("{} removed from the network", name);
}

}  // namespace quorvel::desktop
