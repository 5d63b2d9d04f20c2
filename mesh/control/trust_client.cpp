#include "mesh/control/trust_client.hpp"

#include <fmt/format.h>

#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "mesh/question.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/signatures.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

Task<Result<std::shared_ptr<p2p::Connection>>> connect_to(const RulesClient& client, std::string protocol) {
  p2p::ConnectOptions options;
  options.addresses = client.control_direct;
  auto connect = client.endpoint->connect(client.control, std::move(protocol), options);
  auto conn = co_await with_timeout(real_clock(), client.limit, std::move(connect));
  const std::string id = crypto::to_hex(client.control);
  if (!conn) {
    if (conn.error().kind() == ErrorKind::timed_out)
      co_return fail(fmt::format("timed out connecting to the control plane {}", id));
    co_return fail(fmt::format("connecting to the control plane {}: {}", id, conn.error().text()));
  }
  co_return std::move(*conn);
}

template <class Answer, class Request>
Task<Result<Answer>> ask_once(const RulesClient& client, std::string protocol, Request request) {
  auto conn = co_await connect_to(client, std::move(protocol));
  if (!conn) co_return fail(std::move(conn).error());
  auto ask = ask_over_stream<Answer>(**conn, request);
  auto answer = co_await with_timeout(real_clock(), client.limit, std::move(ask));
  (*conn)->close(0, "done");
  if (!answer) {
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    co_return fail(std::move(answer).error());
  }
  co_return std::move(*answer);
}

using Loaded = std::variant<NotSigned, std::shared_ptr<const rules::CheckedRules>>;

}  // namespace

Error refusal_error(const proto::ControlError& error) { return Error(error.message); }

proto::Binding own_binding(const crypto::SecretKey& key) {
  const auto pq = crypto::device_pq_key(key);
  proto::Binding b;
  b.device = key.public_key();
  b.key.assign(pq->public_key().begin(), pq->public_key().end());
  const proto::ByteString message = rules::binding_message(b.device, b.key);
  b.ed = rules::sign_bytes(key, message);
  const auto sig = pq->sign(message);
  b.pq.assign(sig.begin(), sig.end());
  return b;
}

Task<Result<void>> announce_pq_key(const RulesClient& client) {
  proto::TrustRequest bind = proto::trust_request::Bind{own_binding(client.endpoint->secret_key())};
  auto answer = co_await ask_trust(client, std::move(bind));
  if (!answer) co_return fail(std::move(answer).error());
  if (std::holds_alternative<proto::trust_answer::Done>(*answer) ||
      std::holds_alternative<proto::trust_answer::Unsigned>(*answer))
    co_return Result<void>{};
  if (const auto* r = std::get_if<proto::trust_answer::Refused>(&*answer)) co_return fail(refusal_error(r->error));
  co_return fail(unexpected_answer(*answer));
}

Error unexpected_answer(const proto::TrustAnswer& answer) {
  return Error(fmt::format("unexpected answer: {}", proto::diag_text(answer)));
}

Task<Result<proto::TrustAnswer>> ask_trust(const RulesClient& client, proto::TrustRequest request) {
  std::string protocol(trust_protocol_name);
  co_return co_await ask_once<proto::TrustAnswer>(client, std::move(protocol), std::move(request));
}

Task<Result<proto::ControlAnswer>> ask_control(const RulesClient& client, proto::ControlRequest request) {
  std::string protocol(control_protocol_name);
  auto answer = co_await ask_once<proto::ControlAnswer>(client, std::move(protocol), std::move(request));
  if (!answer) co_return fail(std::move(answer).error());
  if (const auto* error = std::get_if<proto::control_answer::Error>(&*answer)) co_return fail(refusal_error(error->error));
  co_return std::move(*answer);
}

Task<Result<Loaded>> sync_signed_rules(const RulesClient& client, rules::Keeper& keeper) {
  auto held = rules::keeper_rules(keeper);
  std::optional<std::uint64_t> since;
  if (held) since = held->newest_number();
  // Pages of one run are gathered and checked together: only the last
  // carries the document that the newest header names.
  proto::TrustState gathered;
  for (;;) {
    proto::TrustRequest get = proto::trust_request::Versions{since};
    auto answer = co_await ask_trust(client, std::move(get));
    if (!answer) co_return fail(std::move(answer).error());
    if (std::holds_alternative<proto::trust_answer::Unsigned>(*answer)) co_return Loaded(NotSigned{});
    if (const auto* r = std::get_if<proto::trust_answer::Refused>(&*answer)) co_return fail(refusal_error(r->error));
    if (std::holds_alternative<proto::trust_answer::Behind>(*answer)) break;
    auto* state = std::get_if<proto::trust_answer::State>(&*answer);
    if (!state) co_return fail(unexpected_answer(*answer));
    proto::TrustState& page = state->state;
    if (page.headers.empty()) co_return fail("the control plane sent no version");
    if (!gathered.headers.empty() && page.headers.front().header.number != gathered.headers.back().header.number + 1)
      co_return fail("the control plane sent versions out of order");
    since = page.headers.back().header.number;
    for (auto& h : page.headers) gathered.headers.push_back(std::move(h));
    for (auto& s : page.seals) gathered.seals.push_back(std::move(s));
    if (page.more) continue;
    gathered.more = false;
    gathered.document = std::move(page.document);
    gathered.directory = std::move(page.directory);
    gathered.claims = std::move(page.claims);
    gathered.waiting = std::move(page.waiting);
    gathered.checked = std::move(page.checked);
    gathered.sealing = page.sealing;
    gathered.bindings = std::move(page.bindings);
    if (auto accepted = rules::keeper_accept_versions(keeper, gathered); !accepted)
      co_return fail(std::move(accepted).error());
    break;
  }
  auto rules = rules::keeper_rules(keeper);
  if (!rules) co_return fail("this device has no signed rules yet");
  co_return Loaded(std::move(rules));
}

Task<Result<Loaded>> load_rules(const RulesClient& client, rules::Keeper& keeper) {
  auto kept = rules::keeper_rules(keeper);
  if (client.keeper_followed && kept) co_return Loaded(std::move(kept));
  auto synced = co_await sync_signed_rules(client, keeper);
  if (synced) co_return std::move(*synced);
  if (!kept) co_return fail(std::move(synced).error());
  rules::keeper_set_status(keeper, synced.error().text());
  co_return Loaded(std::move(kept));
}

Task<Result<bool>> restore_rules(const RulesClient& client, rules::Keeper& keeper, const rules::CheckedRules& held,
                                 const rules::NextVersion& version) {
  proto::RulesVersions proposal{version.headers, version.document, version.directory, version.seals};
  for (int round = 0; round < 2; ++round) {
    proto::TrustRequest propose = proto::trust_request::Propose{proposal};
    auto answer = co_await ask_trust(client, std::move(propose));
    if (!answer) co_return fail(std::move(answer).error());
    if (std::holds_alternative<proto::trust_answer::Done>(*answer)) {
      rules::RulesVersions own{proposal.headers, proposal.document, proposal.directory, proposal.seals};
      if (auto kept = rules::keeper_apply_own_version(keeper, own); !kept) co_return fail(std::move(kept).error());
      co_return true;
    }
    if (const auto* r = std::get_if<proto::trust_answer::Refused>(&*answer)) co_return fail(refusal_error(r->error));
    const auto* behind = std::get_if<proto::trust_answer::Behind>(&*answer);
    if (!behind) co_return fail(unexpected_answer(*answer));
    if (round > 0 || held.newest_number() <= behind->number) co_return false;
    // The server lost versions this device has: send them with the new one.
    auto missing = rules::rules_message_since(held, rules::Since::after, behind->number, rules::rules_message_budget);
    if (!missing || missing->headers.empty()) co_return fail("the control plane lost the network's rules");
    proto::RulesVersions both;
    both.headers = missing->headers;
    both.headers.insert(both.headers.end(), version.headers.begin(), version.headers.end());
    both.document = version.document;
    both.directory = version.directory;
    both.seals = missing->seals;
    both.seals.insert(both.seals.end(), version.seals.begin(), version.seals.end());
    proposal = std::move(both);
  }
  co_return false;
}

Task<Result<RulesWatch>> RulesWatch::open(const RulesClient& client, std::optional<std::uint64_t> since) {
  std::string protocol(trust_protocol_name);
  auto conn = co_await connect_to(client, std::move(protocol));
  if (!conn) co_return fail(std::move(conn).error());
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) co_return fail(stream.error().context("opening stream"));
  proto::TrustRequest request = proto::trust_request::Status{since};
  const std::vector<std::uint8_t> body = proto::encode_body(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) co_return fail(sent.error().to_error());
  RulesWatch watch;
  watch.conn_ = std::move(*conn);
  watch.send_ = std::move(stream->send);
  watch.recv_ = std::move(stream->recv);
  co_return watch;
}

Task<Result<proto::TrustAnswer>> RulesWatch::next() {
  auto answer = co_await proto::recv_frame<proto::TrustAnswer>(*recv_);
  if (!answer) co_return fail(answer.error().to_error());
  co_return std::move(*answer);
}

Task<Result<void>> RulesWatch::report(std::uint64_t checked) {
  const std::vector<std::uint8_t> body = proto::encode_body(checked);
  auto sent = co_await proto::write_frame(*send_, body);
  if (!sent) co_return fail(sent.error().to_error());
  co_return Result<void>{};
}

void RulesWatch::close() {
  if (conn_) conn_->close(0, "done");
}

}  // namespace quorvel::mesh
