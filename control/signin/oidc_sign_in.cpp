// OpenID Connect sign-in: the device authorization grant (Login) and the
// authorization code grant with PKCE (LoginBrowser), their shared ending,
// and the network's settings (Sso, SetSso).
//
//   Login:        LoginPrompt frame; poll the token endpoint every interval
//                 (slow_down adds 5 s) until an ID token, a refusal, the
//                 code's end (at most 900 s) or the device going away.
//   LoginBrowser: LoginOpen frame; the device's BrowserReply frame (at most
//                 8 KiB within 900 s); the code is redeemed with the verifier.
//   both:         Joined, or Error; then the stream is finished.

#include "control/signin/oidc_sign_in.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "base/clean_text.hpp"
#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "control/server/frames.hpp"
#include "control/server/request_stream.hpp"
#include "control/signin/base64url.hpp"
#include "control/signin/curl_global.hpp"
#include "control/signin/id_token.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/sign_in_state.hpp"
#include "control/signin/ticket_sign_in.hpp"
#include "control/wire/serving_checks.hpp"
#include "crypto/sha.hpp"
#include "proto/frame.hpp"

namespace quorvel::signin {

using proto::ControlErrorCode;
using server::refuse;
using json::Json;

namespace {

const Logger& log() {
  static const Logger l = log_for("quorvel_control");
  return l;
}

// openid is what makes the provider return an ID token; email and profile ask for the address and
// name claims that check_id_token reads.
constexpr std::string_view scopes = "openid email profile";
// This text is also a marker: login compares the flow's error message with it to choose the error
// code, so both places must use this constant.
constexpr std::string_view stopped_waiting = "the device stopped waiting";

// Token expiry is counted in whole seconds, so the milliseconds are cut off: 1999 ms gives 1.
std::uint64_t wall_secs(const server::ControlServer& server) { return server.now_ms() / 1000; }

// For failures after the person was sent to the provider: the same text goes to the log and to the
// device.
server::ControlError forbidden_after_start(std::string_view network, const Error& e) {
  log().info("sign-in did not complete: {} network={}", e.text(), network);
  return {ControlErrorCode::Forbidden, e.text()};
}

proto::ControlAnswer as_answer(server::Answered a) {
  if (a) return std::move(*a);
  return proto::ControlAnswer{proto::control_answer::Error{std::move(a).error()}};
}

// The last answer of a flow, then the end of the stream. Taken by reference:
// g++ 12 destroys a temporary passed by value to a coroutine twice, and the
// callers' temporaries live until their co_await ends.
Task<Result<void>> send_last(const server::ControlServer& server, SendStream& send, server::Answered&& answered) {
  // Kept in a named local because send_frame works on it until the co_await below has ended.
  const proto::ControlAnswer answer = as_answer(std::move(answered));
  auto sent = co_await proto::send_frame(send, answer);
  if (!sent) co_return fail(sent.error().to_error().context("sending the answer"));
  // This ends the stream, so nothing may be sent after it; callers return the result of send_last
  // directly.
  co_return co_await server::finish_answer(server.clock(), send);
}

// Watches the receive half while the person signs in: true when the device
// reset the stream or the connection went, false when it merely finished
// its side (it may still be waiting for the answer).
Task<bool> device_gone(RecvStream& recv) {
  // The bytes themselves are thrown away; what counts is how the reading ends.
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) co_return true;
    if (*n == 0) co_return false;
  }
}

// Exchanges the browser's authorization code for an ID token and checks it. `start` is held by
// reference, so the caller has to keep it alive until this task is done.
Task<Result<store::TokenIdentity>> redeem(const TicketSignIn& start,
                                          std::vector<std::pair<std::string, std::string>> pairs,
                                          std::uint64_t now_secs, std::optional<std::string> nonce) {
  auto answer = co_await post_form(start.client, start.provider.token_endpoint, start.record, std::move(pairs));
  if (!answer) co_return fail(std::move(answer).error());
  const Json& value = *answer->value;
  // Looked at before the token, because a refusal carries an error description in the body
  // instead.
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("the identity provider refused the sign-in: {}", provider_error_text(value)));
  // The reply may be any JSON value, so the object test comes before the lookup and guards the
  // comparison with end() as well.
  auto token = value.is_object() ? value.find("id_token") : value.end();
  if (!value.is_object() || token == value.end() || !token->is_string())
    co_return fail("the identity provider sent no ID token (is the openid scope allowed?)");
  co_return check_id_token(token->get<std::string>(), start.provider.issuer, start.record, now_secs, nonce);
}

// Polls the token endpoint; the error "the device stopped waiting" when it went away.
Task<Result<store::TokenIdentity>> oidc_device_flow(const server::ControlServer& server, const TicketSignIn& start,
                                                    const DeviceCode& code, RecvStream& recv) {
  Clock& clock = server.clock();
  // The provider's lifetime is capped: if it grants 1800 seconds, polling still stops after the
  // 900 named at the top.
  const SteadyTime deadline =
      clock.steady_now() + std::chrono::seconds(std::min(code.expires_in, device_code_max_secs));
  std::uint64_t interval = std::min(code.interval, device_poll_max_secs);
  // An interval of zero would poll without a pause, so at least one second is kept.
  if (interval == 0) interval = 1;
  // True until the device finishes its sending side. After that a read would return at once, so
  // the clock alone paces the loop.
  bool watching = true;
  for (;;) {
    // Computed anew in each round because slow_down raises the interval.
    const Duration wait = std::chrono::seconds(interval);
    if (watching) {
      auto watch = device_gone(recv);
      // One call does two jobs: it pauses between polls and notices a device that goes away. An
      // empty result means that the interval passed while the stream stayed open, so it is time to
      // poll.
      auto gone = co_await with_timeout(clock, wait, std::move(watch));
      if (gone) {
        if (*gone) co_return fail(std::string(stopped_waiting));
        // The device closed its sending side but may still wait for the answer, so the flow goes
        // on without the watch.
        watching = false;
        // The watch ended early, so a full interval is waited from now, though not past the
        // deadline. With an interval of 5 seconds and a device that finishes after 2, the next
        // poll comes at 7, never sooner than the provider allows.
        co_await clock.sleep_until(std::min(deadline, clock.steady_now() + wait));
      }
    } else {
      co_await clock.sleep(wait);
    }
    // Checked after the wait and before the request, so no poll starts once the deadline is
    // reached.
    if (clock.steady_now() >= deadline) co_return fail("the sign-in code expired before anyone used it");
    // Built again in each round because the list is moved into post_form.
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    pairs.emplace_back("device_code", code.device_code);
    auto answer = co_await post_form(start.client, start.provider.token_endpoint, start.record, std::move(pairs));
    if (!answer) co_return fail(std::move(answer).error());
    const Json& value = *answer->value;
    // A success status ends the loop either way: a missing or unacceptable token is final and is
    // not polled for again.
    if (answer->status >= 200 && answer->status <= 299) {
      auto token = value.is_object() ? value.find("id_token") : value.end();
      if (!value.is_object() || token == value.end() || !token->is_string())
        co_return fail("the identity provider sent no ID token (is the openid scope allowed?)");
      co_return check_id_token(token->get<std::string>(), start.provider.issuer, start.record, wall_secs(server),
                               std::nullopt);
    }
    // Stays empty when the body is no object or has no error text; such a reply then falls through
    // to the general refusal at the end of the loop.
    std::string error;
    if (value.is_object())
      if (auto e = value.find("error"); e != value.end() && e->is_string()) error = e->get<std::string>();
    if (error == "authorization_pending") continue;
    // The longer interval stays for the rest of the flow: 5 seconds become 10, then 15. The upper
    // bound was applied to the provider's first value and does not hold these increases back.
    if (error == "slow_down") {
      interval += 5;
      continue;
    }
    if (error == "access_denied") co_return fail("sign-in was declined");
    if (error == "expired_token") co_return fail("the sign-in code expired");
    // An error that is not one of those above ends the sign-in instead of being tried again.
    co_return fail(fmt::format("the identity provider refused the sign-in: {}", provider_error_text(value)));
  }
}

// Both flows end here, once the ID token has been accepted. It confirms the settings, finds or
// adds the person, enrols the device, and then records and announces the result. Each store step
// takes the lock for itself, and none is held when the answer is built.
server::Answered finish_sso_sign_in(const server::ControlServer& server, const TicketSignIn& start,
                                    const server::EndpointId& peer, const proto::DeviceInfo& info,
                                    const store::TokenIdentity& identity, std::string_view wording) {
  {
    auto s = server.lock_store();
    auto current = store::store_sso(s, start.network);
    if (!current) return refuse(server::answer_from_store_error(current.error()));
    // The person may have taken minutes at the provider. If sign-in was removed meanwhile, or now
    // uses another issuer or client, the token was checked against settings that no longer hold.
    // Changes to other settings do not stop the sign-in here.
    if (!*current || (*current)->issuer != start.record.issuer || (*current)->client_id != start.record.client_id)
      return refuse(ControlErrorCode::Forbidden, "the network's sign-in settings changed; start again");
  }
  store::SubjectOutcome outcome;
  {
    auto s = server.lock_store();
    std::optional<store::SsoRecord> current = store::store_sso(s, start.network).value_or(std::nullopt);
    const auto domains = current ? current->domains : start.record.domains;
    auto r = store::store_user_by_subject(s, start.network, identity, domains, server.now_ms());
    if (!r) return refuse(server::answer_from_store_error(r.error()));
    outcome = std::move(*r);
  }
  // The store reports a person it will not admit as a text, not as an error. That text goes into
  // the audit log, with no acting device, and into the answer.
  if (auto* refusal = std::get_if<std::string>(&outcome)) {
    server::record_audit(server, start.network, std::nullopt, fmt::format("sign-in refused: {}", *refusal));
    return refuse(ControlErrorCode::Forbidden,
                  fmt::format("you cannot sign in to {}: {}; ask an admin for an invite", start.name, *refusal));
  }
  // The text alternative has returned above, so a person is present here.
  const auto& person = std::get<store::SubjectUser>(outcome);
  store::StoredDevice device;
  {
    auto s = server.lock_store();
    store::EnrolOptions options;
    // No decision on approval is passed in; whether the device must wait is read from
    // device.approved afterwards.
    options.approved_at_once = std::nullopt;
    // Enrols under the address that the store returned for this person, not the one read from the
    // token.
    auto r = store::store_enrol_for_person(s, start.network, person.email, peer, info, options, server.now_ms());
    if (!r) return refuse(server::answer_from_store_error(r.error()));
    device = std::move(*r);
  }
  log().info("signed in user={} device={} network={}", person.email, device.device.name, start.network);
  server::record_audit(server, start.network, peer,
                       fmt::format("{} signed in on {} {}{}{}", person.email, device.device.name, wording,
                                   person.added ? " (new member from an allowed domain)" : "",
                                   device.approved ? "" : "; it waits for approval"));
  server::announce_change(server, start.network);
  return joined_answer(server, device);
}

// Adds the pairs through libcurl's URL parser, so an endpoint that already has a query keeps it
// and gets the new pairs behind it.
Result<std::string> append_query(const std::string& endpoint,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  ensure_curl_global();
  // The handle is released on each return path. Should its creation fail, curl_url_set reports an
  // error for the null handle and the function stops there.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0); rc != CURLUE_OK)
    return fail(Error(curl_url_strerror(rc)).context(fmt::format("the authorization endpoint {}", endpoint)));
  for (const auto& [k, v] : pairs) {
    const std::string pair = k + "=" + v;
    // With these two flags libcurl puts in the "&" and encodes the pair but leaves its first "="
    // alone, so "scope=openid email" becomes "scope=openid+email".
    curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  }
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out)
    return fail(fmt::format("the authorization endpoint {}", endpoint));
  // The text belongs to libcurl, so it is copied before curl_free.
  std::string text(out);
  curl_free(out);
  return text;
}

}  // namespace

// The S256 method of PKCE: the provider first sees this hash and gets the verifier when the code
// is redeemed. A code caught on the way is of no use without the verifier.
std::string pkce_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()});
  return base64url_encode(digest);
}

// Builds the address for the browser along with the three secrets of this one attempt. The caller
// must keep the returned value until the code is redeemed, because each secret is needed again.
Result<BrowserStart> oidc_authorize_url(const Provider& provider, const store::SsoRecord& record) {
  if (!provider.authorization_endpoint)
    return fail(fmt::format("{} does not offer signing in through the browser", provider.issuer));
  BrowserStart start;
  // Three independent values with separate jobs: state is compared when the browser returns, nonce
  // must come back inside the ID token, and verifier goes with the code to the token endpoint.
  auto state = random_token(24);
  auto nonce = random_token(24);
  auto verifier = random_token(32);
  if (!state || !nonce || !verifier) return fail("no randomness: the random source failed");
  start.state = std::move(*state);
  start.nonce = std::move(*nonce);
  start.verifier = std::move(*verifier);
  // The verifier itself stays out of the address; just its challenge is put in.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"response_type", "code"},        {"client_id", record.client_id},
      {"scope", std::string(scopes)},   {"state", start.state},
      {"nonce", start.nonce},           {"code_challenge", pkce_challenge(start.verifier)},
      {"code_challenge_method", "S256"}};
  if (record.domain_hint) pairs.emplace_back("domain_hint", *record.domain_hint);
  auto url = append_query(*provider.authorization_endpoint, pairs);
  if (!url) return fail(std::move(url).error());
  start.url = std::move(*url);
  return start;
}

// Runs the device flow: check the ticket, fetch a device code, show it, poll, enrol. Failures
// before and after the prompt end in send_last, except when the prompt itself cannot be sent.
Task<Result<void>> SignInService::login(server::ControlServer server, server::EndpointId peer,
                                        proto::control_request::Login request, SendStream& send, RecvStream& recv) {
  auto begun = co_await start_ticket_sign_in(server, peer, request.ticket, options_);
  if (!begun) co_return co_await send_last(server, send, refuse(std::move(begun).error()));
  // A reference into `begun`, which therefore has to stay in this frame until the last co_await.
  TicketSignIn& start = *begun;
  // Gathers every failure on the way to a device code, so that they are logged and answered in one
  // place below.
  auto prompt = [&]() -> Task<Result<DeviceCode>> {
    if (!start.provider.device_authorization_endpoint)
      co_return fail(fmt::format("{} does not offer signing in with a code; sign in through the browser instead, in "
                                 "the Quorvel app",
                                 start.provider.issuer));
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("scope", std::string(scopes));
    auto answer = co_await post_form(start.client, *start.provider.device_authorization_endpoint, start.record,
                                     std::move(pairs));
    if (!answer) co_return fail(std::move(answer).error());
    if (answer->status < 200 || answer->status > 299)
      co_return fail(fmt::format("the identity provider refused to start sign-in: {}",
                                 provider_error_text(*answer->value)));
    auto code = parse_device_code(answer->body);
    if (!code) co_return fail(std::move(code).error().context("parsing the device code"));
    // Both addresses are handed to the device for the person to open, so they are checked against
    // the network's settings before the prompt is built.
    if (auto ok = check_secure_url(code->verification_uri, start.record, start.client->options()); !ok)
      co_return fail(std::move(ok).error());
    if (code->verification_uri_complete)
      if (auto ok = check_secure_url(*code->verification_uri_complete, start.record, start.client->options()); !ok)
        co_return fail(std::move(ok).error());
    co_return std::move(*code);
  };
  auto code = co_await prompt();
  if (!code) co_return co_await send_last(server, send, refuse(log_sign_in_error(start.network, code.error())));
  const proto::ControlAnswer first{proto::control_answer::LoginPrompt{
      code->verification_uri, code->verification_uri_complete, code->user_code, code->expires_in}};
  // When the prompt cannot be sent the stream is of no more use, so the error is returned and no
  // last answer is tried.
  if (auto sent = co_await proto::send_frame(send, first); !sent)
    co_return fail(sent.error().to_error().context("sending the prompt"));
  auto identity = co_await oidc_device_flow(server, start, *code, recv);
  if (!identity) {
    // A device that went away is answered with Invalid; a refusal or an expired code gives
    // Forbidden.
    if (identity.error().message() == stopped_waiting) {
      log().info("sign-in did not complete: {} network={}", stopped_waiting, start.network);
      co_return co_await send_last(server, send, refuse(ControlErrorCode::Invalid, std::string(stopped_waiting)));
    }
    co_return co_await send_last(server, send, refuse(forbidden_after_start(start.network, identity.error())));
  }
  co_return co_await send_last(server, send,
                               finish_sso_sign_in(server, start, peer, request.info, *identity, "with SSO"));
}

// Runs the browser flow: the device opens the address, catches the browser's return and sends back
// what it received. The server compares that with the secrets in `browser` and redeems the code
// itself, so the device never handles the ID token.
Task<Result<void>> SignInService::login_browser(server::ControlServer server, server::EndpointId peer,
                                                proto::control_request::LoginBrowser request, SendStream& send,
                                                RecvStream& recv) {
  auto begun = co_await start_ticket_sign_in(server, peer, request.ticket, options_);
  if (!begun) co_return co_await send_last(server, send, refuse(std::move(begun).error()));
  TicketSignIn& start = *begun;
  auto browser = oidc_authorize_url(start.provider, start.record);
  if (!browser) co_return co_await send_last(server, send, refuse(log_sign_in_error(start.network, browser.error())));
  // The device gets the address, the port to listen on and the time it has. The verifier is not
  // sent to it.
  const proto::ControlAnswer first{
      proto::control_answer::LoginOpen{browser->url, start.record.redirect_port, browser_wait_secs}};
  if (auto sent = co_await proto::send_frame(send, first); !sent)
    co_return fail(sent.error().to_error().context("sending the address"));

  auto read = proto::read_frame(recv, browser_reply_max_bytes);
  auto frame = co_await with_timeout(server.clock(), std::chrono::seconds(browser_wait_secs), std::move(read));
  // Two levels of result: an empty outer one means that the time ran out, while a failed read sits
  // inside `*frame` and is handled below.
  if (!frame) {
    log().info("sign-in did not complete: nobody finished signing in in the browser network={}", start.network);
    co_return co_await send_last(server, send,
                                 refuse(ControlErrorCode::Forbidden, "nobody finished signing in in the browser"));
  }
  // A failed read and a body that does not decode both leave this empty and get the same answer.
  std::optional<proto::BrowserReply> reply;
  if (*frame)
    if (auto decoded = proto::decode_body<proto::BrowserReply>(**frame)) reply = std::move(*decoded);
  if (!reply)
    co_return co_await send_last(server, send, refuse(ControlErrorCode::Invalid, std::string(stopped_waiting)));

  // The checks run before the code goes to the provider; the first failure becomes the refusal
  // sent below.
  auto finish = [&]() -> Task<Result<store::TokenIdentity>> {
    // This text comes from the device and ends up in the log and the answer, so it goes through
    // clean_text with a limit of 200.
    if (auto* failed = std::get_if<proto::browser_reply::Failed>(&*reply))
      co_return fail(fmt::format("sign-in did not finish: {}", clean_text(failed->error, 200)));
    const auto& code = std::get<proto::browser_reply::Code>(*reply);
    // A different state means that the reply belongs to another attempt, so its code must not be
    // redeemed here.
    if (code.state != browser->state) co_return fail("the browser came back from another sign-in");
    // The address comes from the device and is passed on as redirect_uri, so it must be an app
    // return address on the port configured for this network.
    if (!wire::is_app_return_address(code.address, start.record.redirect_port))
      co_return fail(fmt::format("the browser was to come back to this computer, not to {}", code.address));
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back("grant_type", "authorization_code");
    pairs.emplace_back("code", code.code);
    pairs.emplace_back("redirect_uri", code.address);
    // The provider hashes this and compares it with the challenge from the address, which ties the
    // code to this attempt.
    pairs.emplace_back("code_verifier", browser->verifier);
    // Passing the nonce makes check_id_token demand the same value in the token, which the device
    // flow cannot ask for.
    std::optional<std::string> nonce = browser->nonce;
    co_return co_await redeem(start, std::move(pairs), wall_secs(server), std::move(nonce));
  };
  auto identity = co_await finish();
  if (!identity)
    co_return co_await send_last(server, send, refuse(forbidden_after_start(start.network, identity.error())));
  // The wording ends up in the audit entry and is what tells this flow from the device flow there.
  co_return co_await send_last(server, send,
                               finish_sso_sign_in(server, start, peer, request.info, *identity,
                                                  "with SSO in the browser"));
}

}  // namespace quorvel::signin
