#pragma once
// Join keys that the signed rules hold. On a network whose rules are signed an
// admin's device records each key it makes as an invitation in the next
// version of the rules and tells the control plane nothing else: the control
// plane learns of the key from the rules, where it finds it by the BLAKE3 hash
// of the key's text (the invitation's gate), as it finds its own keys in
// join_keys. The rules take a single-use invitation away only in a later
// version, so the devices that joined with one are kept here (invite_uses)
// to keep its text from enrolling a second device meanwhile.

#include <cstdint>
#include <optional>
#include <string>

#include "control/store/store.hpp"
#include "crypto/blake3.hpp"
#include "proto/member.hpp"

namespace quorvel::store {

struct SignedInvite {
  std::string network;
  proto::DeviceKind kind = proto::DeviceKind::Client;
  // The role its devices get: admin only when the invitation and, for a
  // person's, that person are admins.
  proto::Role role = proto::Role::Member;
  bool reusable = false;
  // The person whose devices it enrols, as the rules' list of people has them.
  struct Person {
    std::string email;
    std::string name;
    proto::Role role = proto::Role::Member;
    std::uint64_t created_ms = 0;
  };
  std::optional<Person> person;
};

// The open invitation of some network's newest signed rules whose gate is
// `gate`; none when no signed rules hold one that is open at `now_ms`.
StoreResult<std::optional<SignedInvite>> find_signed_invite(LockedStore& store, const crypto::Hash& gate,
                                                            std::uint64_t now_ms);

// Whether a device other than `device` joined with the invitation.
StoreResult<bool> signed_invite_used_by_another(LockedStore& store, std::string_view network, const crypto::Hash& gate,
                                                const proto::EndpointId& device);
StoreResult<void> record_signed_invite_use(LockedStore& store, std::string_view network, const crypto::Hash& gate,
                                           const proto::EndpointId& device, std::uint64_t now_ms);

// The invitation's person gets a row of the network's people when the store
// does not have them yet: the rules add people without the control plane.
StoreResult<void> keep_invited_person(LockedStore& store, const SignedInvite& invite);

}  // namespace quorvel::store
