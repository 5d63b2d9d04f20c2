#pragma once
// The console's description of a waiting wish: the wish as this device's
// signed rules describe it, with the versions of the computers that an
// Update change names. It never fails; what could not be learned becomes
// text, and the causes go to the log ("quorvel_web::wish", debug).

#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/fleet_updates.hpp"
#include "proto/console.hpp"
#include "web/wish_answer.hpp"

namespace quorvel::web {

// The wish applied to a draft of this device's rules, one item per change;
// a view holding only the problem text when this device does not sign the
// rules. Errors of reading the rules are errors.
inline Task<Result<WishView>> preview_wish(const WishEnv& env, const proto::AskedWish& wish) {
  return prepare_wish(env, wish);
}

// The view to show: the preview, and under each Update change one line per
// computer with its version and the newest release of its system.
Task<WishView> describe_wish(const WishEnv& env, mesh::ReleaseCache& releases, crypto::EndpointId release_key,
                             const proto::AskedWish& wish);

}  // namespace quorvel::web
