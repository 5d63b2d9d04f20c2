#pragma once
// The People page's jobs: each is one run-time task whose outcome the page
// reads from its slot. The control-plane calls are the shared ones: they go
// through the signed rules when this device signs them and as plain
// requests otherwise.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/app/app_state.hpp"
#include "desktop/state/page_client.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {


Task<Result<std::vector<proto::User>>> load_people_job(mesh::RulesClient client, proto::Bytes32 network);

// The ticket's text. `person` names a person already here (another device
// of theirs); otherwise the person and their invitation are added at once.
struct InviteRequest {
  std::string email, name;
  proto::Role role = proto::Role::Member;
  std::uint64_t valid_secs = 0;
  bool existing = false;
};
Task<Result<std::string>> create_invite_job(mesh::RulesClient client, proto::Bytes32 network, InviteRequest request);

// "{} is now an admin" / "{} is now a member".
Task<Result<std::string>> set_role_job(mesh::RulesClient client, proto::Bytes32 network, std::string email,
                                       std::string shown, proto::Role role);
// "{} removed", or "{} removed with" the devices that went.
Task<Result<std::string>> remove_person_job(mesh::RulesClient client, proto::Bytes32 network, std::string email,
                                            std::string shown);

// One after the other; the first failure ends the job and what was removed
// before it stays removed. "{} removed from the network".
Task<Result<std::string>> remove_devices_job(mesh::RulesClient client, proto::Bytes32 network, std::string name,
                                             std::vector<std::string> ids);

}  // namespace quorvel::desktop
