/*
 * Brings the rules this device keeps and the control plane's copy into step, in either direction,
 * and proposes new versions made here. ask_trust and ask_control go through ask_once, which opens
 * a connection per question, while RulesWatch holds one connection open. A catch-up runs from
 * sync_signed_rules: it shows the claim, pages through versions with fetch_rules_pages, and then
 * keeps, uploads or pushes depending on how that fetch ended. The keeper is the state these steps
 * share, so the resulting rules are read back from it at the end. Refusals travel as errors with a
 * detail attached, which own_refusal and is_trust_refused look up.
 */
#include "mesh/control/trust_client.hpp"

#include "mesh/control/topic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/timeout.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/connection_errors.hpp"
#include "mesh/question.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/messages.hpp"
#include "mesh/rules/signatures.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

namespace {

using RulesPtr = std::shared_ptr<const rules::CheckedRules>;

// The function-local static is built on first use, once even with several threads, so no other
// static's construction order matters.
const Logger& trust_log() {
  static const Logger log = log_for(trust_client_log_target);
  return log;
}

// The protocol name picks the way to connect: the control protocol gets connect_control_plane and
// its error wording, anything else goes through connect_topic. The limit is applied to connecting
// and to the exchange separately, so with a limit of 20 s a call can take close to 40 s.
template <class Answer, class Request>
Task<Result<Answer>> ask_once(const RulesClient& client, std::string protocol, Request request, Duration limit) {
  // connect_control_plane takes its time-out from the client's own limit, so a caller's different
  // limit only reaches it through this changed copy. The copy lives in the coroutine frame and
  // outlasts the awaits that refer to it.
  RulesClient bounded = client;
  bounded.limit = limit;
  // The starting error only gives the variable a value; both branches below replace it.
  Result<std::shared_ptr<p2p::Connection>> conn = fail("not connected");
  if (protocol == control_protocol_name) {
    conn = co_await connect_control_plane(bounded, std::move(protocol));
  } else {
    conn = co_await connect_topic(bounded, protocol, limit);
  }
  if (!conn) co_return fail(std::move(conn).error());
  auto ask = ask_over_stream<Answer>(**conn, request);
  // The exchange refers to the connection and to the request, both held in this frame, so it must
  // finish or be dropped before the function returns. The connection is closed before the answer
  // is looked at, which covers failures as well.
  auto answer = co_await with_timeout(real_clock(), limit, std::move(ask));
  (*conn)->close(0, "done");
  if (!answer) {
    // Only the time-out is reworded; other stream failures keep their own error so that callers
    // can still inspect them.
    if (answer.error().kind() == ErrorKind::timed_out) co_return fail("the control plane does not answer");
    co_return fail(std::move(answer).error());
  }
  co_return std::move(*answer);
}

// A linear search; an empty list names nobody.
bool names(const std::vector<proto::Bytes32>& ids, const proto::Bytes32& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where a fetch starts: after the newest kept version, else just before the
// version this device's ticket names, else from the start.
std::optional<std::uint64_t> ask_after(rules::Keeper& keeper) {
  // The state is read under its mutex in a plain function, so the lock is gone before the caller
  // awaits anything.
  std::lock_guard lock(keeper.state_mutex);
  if (keeper.state.rules) return keeper.state.rules->newest_number();
  // The server is asked for versions after a number, so a ticket naming version 5 gives 4 and
  // version 5 itself is fetched. Zero stays zero because the unsigned subtraction would wrap
  // round.
  if (keeper.state.asked) return keeper.state.asked->number == 0 ? 0 : keeper.state.asked->number - 1;
  return std::nullopt;
}

// Turns a rejection by the keeper into a wrong-rules error, carrying over only its text, so
// callers can tell rules that do not verify from a connection that failed.
Result<void> keep_fetched(rules::Keeper& keeper, const proto::TrustState& state) {
  auto accepted = rules::keeper_accept_versions(keeper, state);
  if (!accepted) return fail(wrong_rules(Error(accepted.error().text())));
  return {};
}

// Devices whose binding was announced, and when: one table for the process.
struct BindingTable {
  // Guards the map below, which every client in the process shares.
  std::mutex mutex;
  std::map<proto::Bytes32, std::chrono::steady_clock::time_point> announced;
};
BindingTable& binding_table() {
  static BindingTable table;
  return table;
}

// Stays silent when the kept rules already list a post-quantum key for this device, or when no
// claim in them comes from it. A failed announcement is only logged and does not affect the
// catch-up that called it.
Task<void> announce_binding(const RulesClient& client, const rules::CheckedRules& kept) {
  const proto::Bytes32 device = client.endpoint->id();
  const auto& pq = kept.document.pq;
  if (pq && std::any_of(pq->keys.begin(), pq->keys.end(), [&](const auto& k) { return k.first == device; })) co_return;
  if (std::none_of(kept.claims.begin(), kept.claims.end(), [&](const proto::Claim& c) { return c.device == device; }))
    co_return;
  // This must stay the last check, because a true result also marks the device as announced. Asked
  // earlier, it would use up the 600 s slot on a call that then sends nothing.
  if (!binding_due(device)) co_return;
  proto::TrustRequest bind = proto::trust_request::Bind{own_binding(client.endpoint->secret_key())};
  auto answer = co_await ask_trust(client, std::move(bind), bind_limit);
  if (!answer)
    trust_log().debug("saying which post-quantum key is this device's: {}", answer.error().text());
  else if (!std::holds_alternative<proto::trust_answer::Done>(*answer))
    trust_log().debug("saying which post-quantum key is this device's: {}", unexpected_answer(*answer).text());
}

// The control plane holds only versions up to `newest`: it gets the ones it
// lacks. Never fails; what did not work is the keeper's status.
Task<Result<void>> push_missing(const RulesClient& client, rules::Keeper& keeper, std::uint64_t newest) {
  // Without kept rules there is nothing to give, and this is the one case that returns an error. A
  // push that is refused or does not get through still returns success and leaves a status, so the
  // caller goes on with the rules it has.
  auto kept = rules::keeper_rules(keeper);
  if (!kept) co_return fail("the control plane only has older rules than this device's ticket");
  const std::uint64_t mine = kept->newest_number();
  // With version 9 kept here and 6 there, this asks for what comes after 6, that is 7 to 9, within
  // the message budget.
  auto missing = rules::rules_message_since(*kept, rules::Since::after, newest, rules::rules_message_budget);
  if (missing && !missing->headers.empty()) {
    proto::TrustRequest push = proto::trust_request::Propose{
        proto::RulesVersions{missing->headers, missing->document, missing->directory, missing->seals}};
    auto answer = co_await ask_trust(client, std::move(push));
    if (!answer) {
      trust_log().debug("the control plane does not take what it lacks: {}", answer.error().text());
    } else {
      // Behind can also mean success: if this device has version 9 and the answer names 9 or more,
      // the control plane caught up some other way meanwhile. An answer naming 8 falls through to
      // the status below.
      const auto* behind = std::get_if<proto::trust_answer::Behind>(&*answer);
      if (std::holds_alternative<proto::trust_answer::Done>(*answer) || (behind && behind->number >= mine)) {
        trust_log().warn("the control plane only had version {} of the rules and got version {}", newest, mine);
        rules::keeper_set_status(keeper, std::nullopt);
        co_return Result<void>{};
      }
    }
  }
  // Reached when no message could be built, when the question failed, and when the answer shows
  // the control plane still lacking versions.
  rules::keeper_set_status(
      keeper, fmt::format("the control plane only has version {} of the rules, and this device knows version {}",
                          newest, mine));
  co_return Result<void>{};
}

}  // namespace

// True when this device's binding is due, and then marks it announced now.
bool binding_due(const proto::Bytes32& device) {
  // The check and the mark happen under one lock, so of two simultaneous callers for the same
  // device only one gets true. The mark is set before anything is sent, so an announcement that
  // then fails is not retried until the interval has passed.
  BindingTable& table = binding_table();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(table.mutex);
  auto it = table.announced.find(device);
  // The steady clock keeps the interval independent of changes to the system time. The age is cut
  // to whole seconds: 599.9 s counts as 599 and is too early, while 600 s is due.
  if (it != table.announced.end() &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < bind_interval)
    return false;
  table.announced[device] = now;
  return true;
}

Task<void> show_own_claim(const RulesClient& client, rules::Keeper& keeper) {
  const proto::Bytes32 device = client.endpoint->id();
  // The keeper supplies the place and proof for the claim; when it has no admission to show for
  // this device, no question is sent.
  auto own = rules::keeper_own_admission(keeper, device);
  if (!own) co_return;
  proto::Claim claim;
  claim.device = device;
  claim.place = own->place;
  claim.proof = own->proof;
  claim.name = client.name;
  claim.host = std::nullopt;
  claim.time_ms = rules::unix_now_ms();
  proto::TrustRequest present = proto::trust_request::Present{std::move(claim)};
  auto answer = co_await ask_trust(client, std::move(present));
  // Both Done and Unsigned pass without a log line. Anything else, a refusal included, is logged
  // at debug level and the caller carries on.
  if (!answer)
    trust_log().debug("this device's ticket does not count: {}", answer.error().text());
  else if (!std::holds_alternative<proto::trust_answer::Unsigned>(*answer) &&
           !std::holds_alternative<proto::trust_answer::Done>(*answer))
    trust_log().debug("this device's ticket does not count: {}", unexpected_answer(*answer).text());
}

// The control plane holds no signed rules: an admin's device that holds them
// with their list of people gives them back.
Task<Result<void>> upload_rules(const RulesClient& client, rules::Keeper& keeper) {
  auto kept = rules::keeper_rules(keeper);
  // All three conditions are checked before anything is sent: rules must be kept, this device must
  // be a signer of the next version, and the list of people must be present.
  if (!kept || !signs_next_version(*kept, client.endpoint->id()) || !kept->directory)
    co_return fail(std::string(cannot_be_unsigned));
  const rules::RulesVersions message = rules::rules_message_within(*kept);
  proto::TrustRequest upload = proto::trust_request::Restore{
      proto::RulesVersions{message.headers, message.document, message.directory, message.seals}};
  auto answer = co_await ask_trust(client, std::move(upload));
  if (!answer) co_return fail(std::move(answer).error().context(std::string(cannot_be_unsigned)));
  if (std::holds_alternative<proto::trust_answer::Done>(*answer)) {
    trust_log().warn("the control plane did not know that the rules are signed, and got them from this device");
    rules::keeper_set_status(keeper, std::nullopt);
    co_return Result<void>{};
  }
  // Behind ends the upload without an error, but unlike Done it leaves the keeper's status as it
  // was.
  if (std::holds_alternative<proto::trust_answer::Behind>(*answer)) co_return Result<void>{};
  co_return fail(std::string(cannot_be_unsigned));
}

// The limit covers connecting only. The direct addresses go along as connect options, next to the
// control plane's id.
Task<Result<std::shared_ptr<p2p::Connection>>> dial_control_plane(const RulesClient& client, std::string protocol,
                                                                   Duration limit) {
  p2p::ConnectOptions options;
  options.addresses = client.control_direct;
  auto connect = client.endpoint->connect(client.control, std::move(protocol), options);
  co_return co_await with_timeout(real_clock(), limit, std::move(connect));
}

// Not a coroutine: it reads the client's limit at once and hands on the other overload's task.
// That task refers to the client, which must therefore outlive it.
Task<Result<std::shared_ptr<p2p::Connection>>> dial_control_plane(const RulesClient& client, std::string protocol) {
  return dial_control_plane(client, std::move(protocol), client.limit);
}

Task<Result<std::shared_ptr<p2p::Connection>>> connect_control_plane(const RulesClient& client, std::string protocol) {
  auto dialling = dial_control_plane(client, std::move(protocol));
  auto conn = co_await std::move(dialling);
  // The time-out is told apart by its kind, so both failures get this client's wording with the
  // control plane's id in it.
  if (!conn) {
    if (conn.error().kind() == ErrorKind::timed_out) co_return fail(control_connect_timeout(client.control));
    co_return fail(control_connect_error(client.control, conn.error()));
  }
  co_return std::move(*conn);
}

// The newest version's header names who may sign its successor, so the answer can change with each
// version kept.
bool signs_next_version(const rules::CheckedRules& rules, const proto::Bytes32& device) {
  return names(rules.newest().header.signers, device);
}

bool keeper_sealing(rules::Keeper& keeper) {
  std::lock_guard lock(keeper.state_mutex);
  return keeper.state.sealing;
}

// Carries the text without a Refused detail, so is_trust_refused does not recognise the result;
// trust_refused makes the kind it does.
Error refusal_error(const proto::ControlError& error) { return Error(error.message); }

std::string Refused::debug() const { return fmt::format("Refused({})", proto::diag_text(error)); }

Error trust_refused(proto::ControlError error) {
  // The message is copied into the error first, because the next step moves the whole refusal into
  // the detail.
  Error e(error.message, ErrorKind::permission_denied);
  e.set_detail(std::make_shared<const Refused>(std::move(error)));
  return e;
}

bool is_trust_refused(const Error& error) { return error.detail<Refused>() != nullptr; }

// Looks for a trust refusal first and then for one from the control protocol. The pointer leads
// into the error's own detail, so it must not be used after the error is gone.
const proto::ControlError* own_refusal(const Error& error) {
  if (const auto* r = error.detail<Refused>()) return &r->error;
  return control_refusal(error);
}

proto::Binding own_binding(const crypto::SecretKey& key) {
  const auto pq = crypto::device_pq_key(key);
  proto::Binding b;
  b.device = key.public_key();
  b.key.assign(pq->public_key().begin(), pq->public_key().end());
  // Device and key have to be filled in before this, since the message is built from them. Both
  // signatures cover the same bytes, which ties each key to the other.
  const proto::ByteString message = rules::binding_message(b.device, b.key);
  b.ed = rules::sign_bytes(key, message);
  const auto sig = pq->sign(message);
  b.pq.assign(sig.begin(), sig.end());
  return b;
}

// Sends the binding every time it is called: it neither asks binding_due nor marks the device as
// announced. Unsigned counts as success here, whereas announce_binding logs it.
Task<Result<void>> announce_pq_key(const RulesClient& client) {
  proto::TrustRequest bind = proto::trust_request::Bind{own_binding(client.endpoint->secret_key())};
  auto answer = co_await ask_trust(client, std::move(bind));
  if (!answer) co_return fail(std::move(answer).error());
  if (std::holds_alternative<proto::trust_answer::Done>(*answer) ||
      std::holds_alternative<proto::trust_answer::Unsigned>(*answer))
    co_return Result<void>{};
  if (auto* r = std::get_if<proto::trust_answer::Refused>(&*answer)) co_return fail(trust_refused(std::move(r->error)));
  co_return fail(unexpected_answer(*answer));
}

Error unexpected_answer(const proto::TrustAnswer& answer) {
  return Error(fmt::format("unexpected answer: {}", proto::diag_text(answer)));
}

Task<Result<FetchedRules>> fetch_rules_pages(const RulesClient& client, rules::Keeper& keeper,
                                             std::optional<std::uint64_t> after, const PageQuestion& question) {
  FetchedRules out;
  out.end = FetchedRules::End::complete;
  // The cursor is the number after which the next page starts; an empty one leaves the start to
  // the question's default.
  std::optional<std::uint64_t> cursor = after;
  std::vector<proto::SignedHeader> headers;
  std::vector<proto::Seal> seals;
  rules::Keeper* held = &keeper;
  // The first header received has no predecessor in the gathered list, so it is checked against
  // what the keeper holds; later ones are checked against the headers before them.
  const rules::FirstHeaderCheck first_check = [held](const proto::SignedHeader& h) {
    return rules::keeper_check_first_header(*held, h);
  };
  for (std::size_t asked = 0;; ++asked) {
    // The count starts at 0, so questions 0 to 999 are sent, and a fetch still unfinished after
    // those fails here without sending another.
    if (asked == max_fetch_questions) co_return fail("there are too many versions of the rules");
    proto::TrustRequest get = question(cursor);
    auto answer = co_await ask_trust(client, std::move(get));
    if (!answer) co_return fail(std::move(answer).error());
    // Unsigned or Behind may also arrive after some pages; the headers and seals gathered so far
    // are then dropped with this call, and nothing reaches the keeper.
    if (std::holds_alternative<proto::trust_answer::Unsigned>(*answer)) {
      out.end = FetchedRules::End::not_signed;
      co_return out;
    }
    if (const auto* behind = std::get_if<proto::trust_answer::Behind>(&*answer)) {
      out.end = FetchedRules::End::behind;
      out.newest = behind->number;
      co_return out;
    }
    if (auto* r = std::get_if<proto::trust_answer::Refused>(&*answer))
      co_return fail(trust_refused(std::move(r->error)));
    auto* state = std::get_if<proto::trust_answer::State>(&*answer);
    if (!state) co_return fail(unexpected_answer(*answer));
    proto::TrustState& page = state->state;
    // A page without versions while more follow would never end the fetch.
    auto appended = rules::append_rules_headers(headers, page.headers, page.more, first_check);
    if (!appended) co_return fail(wrong_rules(std::move(appended).error()));
    seals.insert(seals.end(), page.seals.begin(), page.seals.end());
    if (page.more) {
      // If the gathered headers end with version 6, the next question asks for what comes after 6.
      // Reading the last header relies on the append above having refused an empty page that
      // promises more.
      cursor = headers.back().header.number;
      continue;
    }
    // Only the last page carries the document and the lists of the newest.
    out.state = std::move(page);
    // The order matters: the page is moved in first with its own headers and seals, and these two
    // lines then replace them with the full run. The other way round, the last page would
    // overwrite the earlier ones.
    out.state.headers = std::move(headers);
    out.state.seals = std::move(seals);
    co_return out;
  }
}

Task<Result<proto::TrustAnswer>> ask_trust(const RulesClient& client, proto::TrustRequest request) {
  co_return co_await ask_trust(client, std::move(request), client.limit);
}

Task<Result<proto::TrustAnswer>> ask_trust(const RulesClient& client, proto::TrustRequest request, Duration limit) {
  std::string protocol(trust_protocol_name);
  co_return co_await ask_once<proto::TrustAnswer>(client, std::move(protocol), std::move(request), limit);
}

Task<Result<proto::ControlAnswer>> ask_control(const RulesClient& client, proto::ControlRequest request) {
  std::string protocol(control_protocol_name);
  auto answer = co_await ask_once<proto::ControlAnswer>(client, std::move(protocol), std::move(request), client.limit);
  if (!answer) co_return fail(std::move(answer).error());
  // An Error answer becomes a failure here, so callers see it as an error and not as one of the
  // answer's alternatives.
  if (auto* error = std::get_if<proto::control_answer::Error>(&*answer))
    co_return fail(control_refused(std::move(error->error)));
  co_return std::move(*answer);
}

// Runs the exchange itself rather than through ask_control, because it must keep three cases
// apart: failing to connect and passing the limit are errors, while any other failure on the open
// connection is the outcome no_answer.
Task<Result<SignedRulesOutcome>> fetch_signed_rules(const RulesClient& client) {
  std::string protocol(control_protocol_name);
  auto conn = co_await connect_control_plane(client, std::move(protocol));
  if (!conn) co_return fail(std::move(conn).error());
  proto::ControlRequest request;
  request.request = proto::control_request::SignedRules{};
  auto ask = ask_over_stream<proto::ControlAnswer>(**conn, request);
  auto answer = co_await with_timeout(real_clock(), client.limit, std::move(ask));
  (*conn)->close(0, "done");
  if (!answer) {
    if (answer.error() == deadline_elapsed()) co_return fail("the control plane does not answer");
    co_return SignedRulesOutcome::no_answer;
  }
  const auto* rules_answer = std::get_if<proto::control_answer::SignedRules>(&*answer);
  // Any other answer lands here, an Error answer included, since this function does not turn it
  // into a failure.
  if (!rules_answer) co_return SignedRulesOutcome::not_known;
  if (rules_answer->newest) co_return SignedRulesOutcome::signed_rules;
  co_return rules_answer->flag ? SignedRulesOutcome::can_be_signed : SignedRulesOutcome::not_known;
}

Task<Result<RulesPtr>> sync_signed_rules(const RulesClient& client, rules::Keeper& keeper) {
  const proto::Bytes32 device = client.endpoint->id();
  // Goes first, so the claim has been shown before versions are asked for. Its outcome is not
  // looked at, and the fetch runs either way.
  co_await show_own_claim(client, keeper);

  const PageQuestion versions = [](std::optional<std::uint64_t> after) -> proto::TrustRequest {
    return proto::trust_request::Versions{after};
  };
  auto fetched = co_await fetch_rules_pages(client, keeper, ask_after(keeper), versions);
  if (!fetched) co_return fail(std::move(fetched).error());
  // Set only after a complete fetch was kept, so no binding is announced in a round that ended
  // with an upload or a push.
  bool may_bind = false;
  if (fetched->end == FetchedRules::End::not_signed) {
    auto uploaded = co_await upload_rules(client, keeper);
    if (!uploaded) co_return fail(std::move(uploaded).error());
  } else if (fetched->end == FetchedRules::End::behind) {
    auto pushed = co_await push_missing(client, keeper, fetched->newest);
    if (!pushed) co_return fail(std::move(pushed).error());
  } else {
    if (auto kept = keep_fetched(keeper, fetched->state); !kept) co_return fail(std::move(kept).error());
    // An admin's device needs the list of people to make the next version:
    // it asks for the newest version once more, with the list.
    auto kept = rules::keeper_rules(keeper);
    // Read back from the keeper because the signer list that counts is the one in the version just
    // kept, which may differ from the one before the fetch.
    if (kept && !kept->directory && signs_next_version(*kept, device)) {
      const std::uint64_t newest = kept->newest_number();
      // With version 7 as the newest, asking after 6 brings version 7 again; zero is kept from
      // wrapping round.
      auto again = co_await fetch_rules_pages(client, keeper, newest == 0 ? 0 : newest - 1, versions);
      if (!again) co_return fail(std::move(again).error());
      // If this second fetch ends as not signed or behind, it is ignored and the rules from the
      // first one stand.
      if (again->end == FetchedRules::End::complete)
        if (auto kept_again = keep_fetched(keeper, again->state); !kept_again)
          co_return fail(std::move(kept_again).error());
    }
    // A complete round clears an older complaint. The push and the upload set or clear the status
    // themselves.
    rules::keeper_set_status(keeper, std::nullopt);
    may_bind = true;
  }

  auto rules = rules::keeper_rules(keeper);
  if (may_bind && rules && keeper_sealing(keeper)) co_await announce_binding(client, *rules);
  if (!rules) co_return fail("this device has no signed rules yet");
  co_return rules;
}

Task<Result<LoadedRules>> load_rules(const RulesClient& client, rules::Keeper& keeper) {
  auto kept = rules::keeper_rules(keeper);
  // A follower that has not caught up yet (just after a start, or after a
  // failed round) leaves the keeper as it was: the control plane is asked.
  if (client.keeper_followed && keeper.in_step.load()) {
    if (kept) co_return LoadedRules(std::move(kept));
    co_return LoadedRules(NotSigned{});
  }
  // Only a keeper without rules needs the question whether the network signs them at all;
  // otherwise the catch-up starts directly.
  if (!rules::keeper_has_rules(keeper)) {
    auto outcome = co_await fetch_signed_rules(client);
    if (!outcome) co_return fail(std::move(outcome).error());
    if (*outcome != SignedRulesOutcome::signed_rules) co_return LoadedRules(NotSigned{});
  }
  auto synced = co_await sync_signed_rules(client, keeper);
  if (synced) co_return LoadedRules(std::move(*synced));
  // Read again, because a catch-up can keep a newer version and fail only afterwards, for example
  // in the second fetch for the list of people. The snapshot from the start could then be out of
  // date or empty.
  kept = rules::keeper_rules(keeper);
  if (!kept) co_return fail(std::move(synced).error());
  rules::keeper_set_status(keeper, synced.error().text());
  co_return LoadedRules(std::move(kept));
}

Task<Result<bool>> propose_rules(const RulesClient& client, rules::Keeper& keeper, const rules::CheckedRules& base,
                                 const rules::NextVersion& version) {
  proto::RulesVersions proposal{version.headers, version.document, version.directory, version.seals};
  // The second round exists only to resend with the lost versions in front; whatever its answer,
  // it returns from inside the loop.
  for (int round = 0; round < 2; ++round) {
    proto::TrustRequest propose = proto::trust_request::Propose{proposal};
    auto answer = co_await ask_trust(client, std::move(propose));
    if (!answer) co_return fail(std::move(answer).error());
    if (std::holds_alternative<proto::trust_answer::Done>(*answer)) {
      // Built from the proposal as it was sent, so after a second round it also contains the older
      // versions that were put in front.
      rules::RulesVersions own{proposal.headers, proposal.document, proposal.directory, proposal.seals};
      if (auto kept = rules::keeper_apply_own_version(keeper, own); !kept) co_return fail(std::move(kept).error());
      co_return true;
    }
    if (auto* r = std::get_if<proto::trust_answer::Refused>(&*answer))
      co_return fail(trust_refused(std::move(r->error)));
    const auto* behind = std::get_if<proto::trust_answer::Behind>(&*answer);
    if (!behind) co_return fail(unexpected_answer(*answer));
    // With base version 9, an answer of 9 or more means the proposal is not taken, and the caller
    // gets false. An answer of 7 means versions 8 and 9 are missing there, and the code goes on to
    // add them.
    if (round > 0 || base.newest_number() <= behind->number) co_return false;
    // The server lost versions this device has: send them with the new one.
    auto missing = rules::rules_message_since(base, rules::Since::after, behind->number, rules::rules_message_budget);
    if (!missing || missing->headers.empty()) co_return fail("the control plane lost the network's rules");
    proto::RulesVersions both;
    both.headers = missing->headers;
    // The lost versions come first and the new one last, so 8, 9 and 10 form one run. The document
    // and the list of people come from the new version alone, as they describe the newest state.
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
  // The limit covers connecting; opening the stream, sending the request and waiting in next have
  // no time-out of their own here.
  auto conn = co_await connect_topic(client, trust_protocol_name, client.limit);
  if (!conn) co_return fail(std::move(conn).error());
  (*conn)->set_keep_alive(watch_keep_alive);
  auto stream = co_await (*conn)->open_bi_stream();
  if (!stream) co_return fail(stream.error().context("opening stream"));
  proto::TrustRequest request = proto::trust_request::Watch{since};
  const std::vector<std::uint8_t> body = proto::encode_body(request);
  auto sent = co_await proto::write_frame(*stream->send, body);
  if (!sent) co_return fail(sent.error().to_error());
  // Connection and both stream halves move into the watch together. The sending half is kept
  // unfinished because report writes further frames on it.
  RulesWatch watch;
  watch.conn_ = std::move(*conn);
  watch.send_ = std::move(stream->send);
  watch.recv_ = std::move(stream->recv);
  co_return watch;
}

// Waits for one frame and returns it undigested, so Refused, Unsigned or Behind arrive as ordinary
// answers. Only a failure to receive is an error.
Task<Result<proto::TrustAnswer>> RulesWatch::next() {
  auto answer = co_await proto::recv_frame<proto::TrustAnswer>(*recv_);
  if (!answer) co_return fail(answer.error().to_error());
  co_return std::move(*answer);
}

// The number is sent as a frame body of its own, without a request around it, and no reply is
// awaited here; answers keep coming through next.
Task<Result<void>> RulesWatch::report(std::uint64_t checked) {
  const std::vector<std::uint8_t> body = proto::encode_body(checked);
  auto sent = co_await proto::write_frame(*send_, body);
  if (!sent) co_return fail(sent.error().to_error());
  co_return Result<void>{};
}

// Does nothing on a watch without a connection, such as a default-made or moved-from one.
void RulesWatch::close() {
  if (conn_) conn_->close(0, "done");
}

}  // namespace quorvel::mesh
