#pragma once
// This device's side of quorvel/trust/1: one question per connection (the
// control server answers one request and closes), and the watch, whose
// stream stays open.
//
//   client -> server   TrustRequest frame, then the client finishes its side
//   server -> client   TrustAnswer frame
//   client             closes the connection with 0 "done", whatever came
//
// On top of it the catch-up of the keeper with the control plane, one call of
// sync_signed_rules, in this order:
//
//   claim    Present(own claim)     while the keeper holds this device's ticket
//                                   claim and the rules do not admit it yet
//   fetch    Versions(after) ...    pages until one says no more follow (at
//                                   most 1000 questions), checked as one run
//   keep     the keeper checks and keeps the newest; an admin's device that
//            got no list of people asks once more for the newest version
//   bind     Bind(binding)          at most once every 600 s per device
//   or, when the control plane holds no signed rules:
//   upload   Restore(versions)      the newest versions within 4 MiB
//   or, when it holds older ones:
//   push     Propose(versions)      the versions it lacks
//
// and the proposal of a version of this device's making (propose_rules).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/rules/keeper.hpp"
#include "mesh/rules/next_version.hpp"
#include "p2p/endpoint.hpp"
#include "proto/control_answer.hpp"
#include "proto/control_request.hpp"
#include "proto/trust_msg.hpp"

namespace quorvel::mesh {

inline constexpr std::string_view trust_protocol_name = "quorvel/trust/1";
inline constexpr Duration admin_change_limit = std::chrono::seconds(20);
inline constexpr std::string_view trust_client_log_target = "quorvel_mesh::trust::client";
// One fetch asks at most this many questions.
inline constexpr std::size_t max_fetch_questions = 1000;
// The binding announcement has a limit of its own, whatever the caller's.
inline constexpr Duration bind_limit = std::chrono::seconds(30);
// A device announces its binding at most once in this time.
inline constexpr auto bind_interval = std::chrono::seconds(600);

// Where and how this device reaches the control server.
struct RulesClient {
  std::shared_ptr<p2p::Endpoint> endpoint;
  proto::EndpointId control{};
  std::vector<p2p::SocketAddr> control_direct;
  Duration limit = admin_change_limit;
  // A rules follower of this device keeps the keeper current (its watch):
  // while it is in step with the control plane (Keeper::in_step) the
  // keeper's rules are used as they are.
  bool keeper_followed = false;
  // The name this device asks for when it shows its own ticket's claim.
  std::string name;
};

// A connection to the control plane on `protocol` within the client's limit,
// failing with the endpoint's own error (of kind timed_out when the limit
// passed), for callers that say the failure in their own words.
Task<Result<std::shared_ptr<p2p::Connection>>> dial_control_plane(const RulesClient& client, std::string protocol);
Task<Result<std::shared_ptr<p2p::Connection>>> dial_control_plane(const RulesClient& client, std::string protocol,
                                                                   Duration limit);
// The same in this client's words. Errors: "timed out connecting to the control plane {id}", "connecting to
// the control plane {id}: {cause}".
Task<Result<std::shared_ptr<p2p::Connection>>> connect_control_plane(const RulesClient& client,
                                                                      std::string protocol);

// One question on a connection of its own, closed with 0 "done" after the
// answer. Errors: "timed out connecting to the control plane {id}",
// "connecting to the control plane {id}: {cause}", "the control plane does
// not answer" (time-out), the stream's failure.
Task<Result<proto::TrustAnswer>> ask_trust(const RulesClient& client, proto::TrustRequest request);
// The same with a limit of its own in place of the client's.
Task<Result<proto::TrustAnswer>> ask_trust(const RulesClient& client, proto::TrustRequest request, Duration limit);
// True when this device's binding is due (at most one announcement every
// 600 s per device in the process), and then marks it announced now.
bool binding_due(const proto::Bytes32& device);
// Shows the control plane this device's own ticket claim, when the keeper
// holds one; failures are only logged.
Task<void> show_own_claim(const RulesClient& client, rules::Keeper& keeper);

inline constexpr std::string_view cannot_be_unsigned =
    "the control plane says that the rules of this network are not signed any more, which cannot be. This device "
    "keeps the ones it knows";
// The control plane holds no signed rules: an admin's device that holds them
// with their list of people gives them back; otherwise fails with
// cannot_be_unsigned.
Task<Result<void>> upload_rules(const RulesClient& client, rules::Keeper& keeper);

// The same on quorvel/control/4; an Error answer fails as ControlRefused.
Task<Result<proto::ControlAnswer>> ask_control(const RulesClient& client, proto::ControlRequest request);

// Whether the network's rules are signed, as the control plane says on
// quorvel/control/4 (SignedRules: its newest version number, and whether it
// can keep signed rules at all).
enum class SignedRulesOutcome {
  signed_rules,   // it holds a version
  can_be_signed,  // it holds none and can keep them
  not_known,      // another answer: it does not keep signed rules
  no_answer,      // the exchange failed after the connection stood
};
// Fails when it cannot connect, or with "the control plane does not answer"
// when the limit passes first.
Task<Result<SignedRulesOutcome>> fetch_signed_rules(const RulesClient& client);

// This device's binding of its ed25519 key to its ML-DSA-65 key, signed with both.
proto::Binding own_binding(const crypto::SecretKey& key);
// Tells the control server which post-quantum key is this device's own
// (BindPq), so that an admin's device can record it in the rules.
Task<Result<void>> announce_pq_key(const RulesClient& client);

// Whether `device` is among the admin devices that may sign the version
// after the newest.
bool signs_next_version(const rules::CheckedRules& rules, const proto::Bytes32& device);
// Whether the control plane keeps post-quantum signatures, as the keeper
// last heard it.
bool keeper_sealing(rules::Keeper& keeper);

// A plain error whose text is the refusal's message.
Error refusal_error(const proto::ControlError& error);

// The control plane's refusal on quorvel/trust/1 (a Refused answer); its text
// is the control plane's message alone.
struct Refused final : ErrorDetail {
  explicit Refused(proto::ControlError e) : error(std::move(e)) {}
  proto::ControlError error;
  std::string debug() const override;
};
Error trust_refused(proto::ControlError error);
// The refusal of either protocol that an error carries, or null: the control
// plane's own no, after which nothing of the change was stored.
const proto::ControlError* own_refusal(const Error& error);
bool is_trust_refused(const Error& error);

// "unexpected answer: {}" with the answer's diagnostic form.
Error unexpected_answer(const proto::TrustAnswer& answer);

struct NotSigned {};
using LoadedRules = std::variant<NotSigned, std::shared_ptr<const rules::CheckedRules>>;

// One catch-up with the control plane (see the top of this file): the
// keeper's newest verified rules afterwards, or the failure ("this device has
// no signed rules yet" when it still holds none). Versions that do not verify
// against what the keeper holds fail marked as WrongRules (is_wrong_rules).
Task<Result<std::shared_ptr<const rules::CheckedRules>>> sync_signed_rules(const RulesClient& client,
                                                                            rules::Keeper& keeper);

// One fetch of versions in pages: asks `question(after)` until a page says
// that no more follow (at most 1000 questions, "there are too many versions
// of the rules" otherwise), checks each page against the one before and the
// first against the keeper, and gathers the headers and seals. A Refused
// answer fails as Refused, a page that does not follow as WrongRules;
// Unsigned and Behind end the fetch.
struct FetchedRules {
  enum class End { complete, not_signed, behind } end = End::complete;
  // complete: every header and seal received, with the last page's parts.
  proto::TrustState state;
  // behind: the newest number the control plane holds.
  std::uint64_t newest = 0;
};
using PageQuestion = std::function<proto::TrustRequest(std::optional<std::uint64_t> after)>;
Task<Result<FetchedRules>> fetch_rules_pages(const RulesClient& client, rules::Keeper& keeper,
                                             std::optional<std::uint64_t> after, const PageQuestion& question);

// Before an edit: the keeper's rules as they are when a follower keeps them
// current and is in step; else, when the rules are known to be signed (or the control plane
// says so), sync_signed_rules. A failed sync with kept rules is recorded as
// the keeper's status and the kept rules are used. NotSigned when the
// network's rules are not signed.
Task<Result<LoadedRules>> load_rules(const RulesClient& client, rules::Keeper& keeper);

// Proposes `version` (made on `base`): true when the server took it (the
// keeper then keeps it), false when the server holds a newer version than
// the base. A server that lost versions the base has gets them with the new
// one in a second proposal ("the control plane lost the network's rules"
// when the base cannot give them).
Task<Result<bool>> propose_rules(const RulesClient& client, rules::Keeper& keeper, const rules::CheckedRules& base,
                                 const rules::NextVersion& version);

// The watch: sends the request and gives the answers as they come, one by
// one; `report` writes a check report on the same stream.
class RulesWatch {
 public:
  static Task<Result<RulesWatch>> open(const RulesClient& client, std::optional<std::uint64_t> since);
  Task<Result<proto::TrustAnswer>> next();
  Task<Result<void>> report(std::uint64_t checked);
  void close();

 private:
  std::shared_ptr<p2p::Connection> conn_;
  std::unique_ptr<p2p::QuicSendStream> send_;
  std::unique_ptr<p2p::QuicRecvStream> recv_;
};

}  // namespace quorvel::mesh
