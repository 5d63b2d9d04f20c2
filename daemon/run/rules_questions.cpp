#include "daemon/run/rules_questions.hpp"

#include <limits>
#include <optional>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/endpoint_id.hpp"
#include "mesh/control/control_client.hpp"
#include "mesh/control/devices.hpp"
#include "mesh/control/trust_client.hpp"
#include "mesh/question.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/trust/rules_follow.hpp"
#include "p2p/proof.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon {
namespace {

namespace tr = proto::trust_request;
namespace ta = proto::trust_answer;
using mesh::rules::CheckedRules;

constexpr std::size_t member_frame_bytes = 12'582'912;
constexpr std::size_t stranger_frame_bytes = 65'536;
constexpr std::size_t stranger_questions = 2;
constexpr auto stranger_limit = std::chrono::seconds(5);
constexpr std::uint64_t idle_code = 408;
constexpr std::string_view idle_reason = "idle";

const Logger& log() {
  static const Logger l = log_for("quorveld::rules");
  return l;
}

const Logger& client_log() {
  static const Logger l = log_for(mesh::trust_client_log_target);
  return l;
}

proto::TrustAnswer refused(proto::ControlErrorCode code, std::string message) {
  return ta::Refused{proto::ControlError{code, std::move(message)}};
}

proto::TrustAnswer versions_since(const CheckedRules& rules, std::optional<std::uint64_t> after) {
  auto message = mesh::rules::rules_message_since(rules, mesh::rules::Since::after, after.value_or(0),
                                                  mesh::rules::rules_message_budget);
  if (!message)
    return refused(proto::ControlErrorCode::NotFound, "this device does not have versions that old any more");
  proto::TrustState state;
  state.headers = std::move(message->headers);
  state.document = std::move(message->document);
  state.seals = std::move(message->seals);
  // The list of people never goes to another device.
  state.more = !state.headers.empty() && state.headers.back().header.number < rules.newest_number();
  return ta::State{std::move(state)};
}

Task<Result<void>> answer_on_stream(p2p::QuicBiStream stream, mesh::rules::Keeper& keeper,
                                    const proto::EndpointId& asker, std::size_t frame_limit) {
  auto body = co_await proto::read_frame(*stream.recv, frame_limit);
  if (!body) co_return fail(body.error().to_error());
  auto request = proto::decode_body<proto::TrustRequest>(*body);
  if (!request) co_return fail(proto::to_error(request.error()));
  auto answer = answer_rules_question(keeper, asker, std::move(*request));
  const auto encoded = proto::encode_body(answer);
  // An asker that stopped the stream leaves the next question answered.
  if (auto answered = co_await mesh::answer_question(*stream.send, encoded); !answered)
    co_return fail(std::move(answered).error());
  (void)co_await stream.send->stopped();
  co_return Result<void>{};
}

Task<Result<void>> question_loop(std::shared_ptr<p2p::Connection> conn, mesh::rules::Keeper& keeper,
                                 std::size_t frame_limit, std::size_t budget) {
  const proto::EndpointId asker = conn->remote_id();
  for (std::size_t taken = 0; taken < budget; ++taken) {
    auto stream = co_await conn->accept_bi_stream();
    if (!stream) co_return Result<void>{};
    auto answered = co_await answer_on_stream(std::move(*stream), keeper, asker, frame_limit);
    if (!answered) co_return answered;
  }
  co_return Result<void>{};
}

// The peer's mark in the set of running comparisons, owned by one connection.
class ComparingMark {
 public:
  ComparingMark(std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::set<proto::EndpointId>> set,
                const proto::EndpointId& peer)
      : mutex_(std::move(mutex)), set_(std::move(set)), peer_(peer) {
    std::lock_guard lock(*mutex_);
    owned_ = set_->insert(peer_).second;
  }
  ~ComparingMark() {
    if (!owned_) return;
    std::lock_guard lock(*mutex_);
    set_->erase(peer_);
  }
  ComparingMark(const ComparingMark&) = delete;
  ComparingMark& operator=(const ComparingMark&) = delete;
  bool owned() const { return owned_; }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::set<proto::EndpointId>> set_;
  proto::EndpointId peer_;
  bool owned_ = false;
};

}  // namespace

bool asker_is_current_member(const CheckedRules& rules, const proto::EndpointId& asker, std::uint64_t now_ms) {
  // The document's members and the devices its claims admit, a later
  // record of an id counting.
  bool member = false;
  for (const auto& device : mesh::devices_from_rules(rules, now_ms))
    if (device.id == asker) member = device.status == proto::DeviceStatus::Active;
  return member;
}

proto::TrustAnswer answer_rules_question(mesh::rules::Keeper& keeper, const proto::EndpointId& asker,
                                         proto::TrustRequest request) {
  auto rules = mesh::rules::keeper_rules(keeper);
  if (!rules) return ta::Unsigned{};
  const bool member = asker_is_current_member(*rules, asker, mesh::rules::unix_now_ms());
  if (auto* since = std::get_if<tr::Versions>(&request)) {
    // A device that is ahead is told so, whoever it is.
    if (since->after && rules->newest_number() < *since->after) return ta::Behind{rules->newest_number()};
    if (!member) return refused(proto::ControlErrorCode::Forbidden, "this device is not in the network");
    return versions_since(*rules, since->after);
  }
  if (auto* offer = std::get_if<tr::OfferVersions>(&request)) {
    const auto& v = offer->versions;
    auto taken = mesh::rules::keeper_accept_offered_versions(
        keeper, mesh::rules::RulesVersions{v.headers, v.document, v.directory, v.seals});
    if (!taken) {
      const std::string& text = taken.error().message();
      if (text != mesh::only_from_control_text && member)
        mesh::rules::keeper_set_status(keeper, "another device has other rules: " + text);
      return refused(proto::ControlErrorCode::Invalid, text);
    }
    if (*taken) client_log().info("another device had newer rules than the control plane sent");
    return ta::Done{};
  }
  return refused(proto::ControlErrorCode::Invalid, "only the control plane answers this");
}

Task<Result<void>> serve_rules_questions(std::shared_ptr<p2p::Connection> conn, mesh::rules::Keeper& keeper) {
  auto rules = mesh::rules::keeper_rules(keeper);
  if (rules && asker_is_current_member(*rules, conn->remote_id(), mesh::rules::unix_now_ms()))
    co_return co_await question_loop(conn, keeper, member_frame_bytes, std::numeric_limits<std::size_t>::max());
  auto limited = co_await with_timeout(stranger_limit, question_loop(conn, keeper, stranger_frame_bytes,
                                                                     stranger_questions));
  if (!limited && limited.error().kind() == ErrorKind::timed_out) co_return fail("timed out");
  co_return limited;
}

Task<void> RulesService::accept(std::shared_ptr<p2p::Connection> conn) {
  const proto::EndpointId peer = conn->remote_id();
  auto permit = mesh::trust::keeper_lists_device(*keeper_, peer) ? members_->try_acquire() : strangers_->try_acquire();
  ComparingMark mark(comparing_mutex_, comparing_, peer);
  if (!permit || !mark.owned()) {
    conn->close(429, "too many connections");
    co_return;
  }
  std::optional<crypto::PqKeyId> recorded;
  if (auto key = mesh::rules::recorded_pq_key(secret_.public_key(), peer)) recorded = *key;
  auto proved = co_await p2p::exchange_pq_proof(secret_, conn, recorded);
  if (!proved) {
    log().warn("refused a device that did not prove its post-quantum key: {} peer={}", proved.error().text(),
               crypto::format_endpoint_id(peer));
    co_return;
  }
  auto served = co_await with_timeout(rules_questions_limit, serve_rules_questions(conn, *keeper_));
  if (!served && served.error().kind() == ErrorKind::timed_out && served.error().message() != "timed out") {
    if (!conn->close_reason()) conn->close(idle_code, idle_reason);
    co_return;
  }
  if (!served)
    log().info("comparing rules failed: {} peer={}", served.error().text(), crypto::format_endpoint_id(peer));
}

}  // namespace quorvel::daemon
