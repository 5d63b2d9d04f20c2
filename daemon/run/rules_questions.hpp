#pragma once
// The daemon's side of quorvel/trust/1: other devices of the network compare
// their signed rules with this machine's. One question a stream:
//
//   peer -> agent   TrustRequest   Versions(after?)      the versions after that number
//                                  OfferVersions(...)    versions the peer has
//   agent -> peer   TrustAnswer    Unsigned | State | Done | Behind(newest) | Refused
//
// every other question is refused ("only the control plane answers this").
// A current member of the network may ask with frames of 12 MiB and without
// a count; anyone else (and everyone while this machine holds no signed
// rules) with 64 KiB, two questions and 5 seconds in all. A State carries at
// most 4 MiB of versions, never the list of people; `more` says that the
// asker should ask again from its last version.
//
// Per connection: one permit of 256 for devices the rules list or of 32 for
// others and one comparison per peer at a time (else 429), the proof
// exchange (4033), then 60 seconds for the questions (408 "idle").

#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "base/semaphore.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/router.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::daemon {

inline constexpr std::size_t rules_member_permits = 256;
inline constexpr std::size_t rules_stranger_permits = 32;
inline constexpr auto rules_questions_limit = std::chrono::seconds(60);

// Whether the rules in force list the peer as a device whose membership
// has not expired.
bool asker_is_current_member(const mesh::rules::CheckedRules& rules, const proto::EndpointId& asker,
                             std::uint64_t now_ms);

// Never fails: failures are Refused answers.
proto::TrustAnswer answer_rules_question(mesh::rules::Keeper& keeper, const proto::EndpointId& asker,
                                         proto::TrustRequest request);

// Ends without error when the asker closes or the budget is used up.
Task<Result<void>> serve_rules_questions(std::shared_ptr<p2p::Connection> conn, mesh::rules::Keeper& keeper);

class RulesService final : public p2p::ProtocolHandler {
 public:
  RulesService(std::shared_ptr<mesh::rules::Keeper> keeper, crypto::SecretKey secret)
      : keeper_(std::move(keeper)), secret_(std::move(secret)) {}
  Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

 private:
  std::shared_ptr<mesh::rules::Keeper> keeper_;
  crypto::SecretKey secret_;
  std::shared_ptr<Semaphore> members_ = std::make_shared<Semaphore>(rules_member_permits);
  std::shared_ptr<Semaphore> strangers_ = std::make_shared<Semaphore>(rules_stranger_permits);
  std::shared_ptr<std::mutex> comparing_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<proto::EndpointId>> comparing_ = std::make_shared<std::set<proto::EndpointId>>();
};

}  // namespace quorvel::daemon
