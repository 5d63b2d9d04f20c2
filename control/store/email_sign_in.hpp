#pragma once
// Signing in by e-mail code: which network an address belongs to, and the
// enrolment that follows a good code, setting up a network of its own for an
// address that has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/store/devices.hpp"
#include "control/store/store.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

// The network with e-mail sign-in on where the address has an account: the
// one it owns first, else its oldest membership.
StoreResult<std::optional<std::string>> store_email_network(LockedStore& store, std::string_view email);

struct EmailEnrolment {
  std::string network;
  StoredDevice device;
  bool created = false;
};
// Enrols the device for the address in its network, or in a new network
// named after the address with the address as admin. The person's first
// device there is approved at once; its name ends in "-app".
StoreResult<EmailEnrolment> store_set_up_network(LockedStore& store, std::string_view email,
                                                 const proto::EndpointId& id, const proto::DeviceInfo& info,
                                                 std::uint64_t now_ms);

}  // namespace quorvel::store
