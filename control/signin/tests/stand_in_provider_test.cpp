// The OpenID Connect device flow against a stand-in provider that answers
// what a real one will not: a wrong issuer, a huge document, refusals,
// a declined or expired code, no ID token, a plain-HTTP address, no JSON,
// and a device that goes away while the person signs in.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/strict_json.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/store/networks.hpp"
#include "control/store/sso.hpp"
#include "proto/frame.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::signin::testing;
using json::Json;
namespace rq = proto::control_request;
namespace ans = proto::control_answer;

// A scenario maps a path to a list of status and body pairs; it is written to a file and served by
// a Python child process over HTTPS. The tests store a network whose issuer is that child's
// address, run the service's login over an in-memory stream pair, play the device on the other end
// and compare the final answer as text. The address is known only once the child prints its ready
// line, so scenarios and expected texts say {issuer} until then. The last two tests call the
// checking and parsing functions directly, with no provider.
Json discovery() {
  return {{"issuer", "{issuer}"},
          {"device_authorization_endpoint", "{issuer}/device"},
          {"authorization_endpoint", "{issuer}/auth"},
          {"token_endpoint", "{issuer}/token"}};
}
// An interval of 0 lets the flow poll again without a pause, which keeps the table quick. The page
// is given as verification_url, the second name the parser accepts for verification_uri.
Json device_code(std::string uri = "{issuer}/activate") {
  return {{"device_code", "d-1"}, {"user_code", "ABCD-EFGH"}, {"verification_url", uri}, {"expires_in", 30},
          {"interval", 0}};
}
Json answers(std::initializer_list<Json> list) { return Json(list); }
// The answer list of a path with a single answer: one(503, "down") gives [[503, "down"]].
Json one(int status, Json body) { return Json::array({Json::array({status, body})}); }

struct Case {
  const char* what;
  Json scenario;
  std::string expect;  // "{issuer}" stands for the provider's address
  // Drops the device's sending end once the prompt has arrived.
  bool device_leaves = false;
};

TEST(StandInProvider, DeviceFlowRefusalsTable) {
  quorvel::testing::TempDir dir;
  // One authority serves the whole table: each child gets the same server.pem and server.key, and
  // the clients trust ca.pem.
  quorvel::testing::make_test_authority(dir.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  // A 400 that is no refusal: in the device flow this error means that the person has not
  // finished, and the service must ask again.
  const Json pending = Json::array({400, {{"error", "authorization_pending"}}});
  Json no_device = discovery();
  no_device.erase("device_authorization_endpoint");
  Json wrong = discovery();
  wrong["issuer"] = "https://other.example";
  // The cases follow the flow: discovery, the start at /device, then polling /token. What fails in
  // the first two comes back as Invalid, a refusal at the token step as Forbidden, and a device
  // that leaves as Invalid. The huge body is 256 * 1024 + 1 bytes. Bodies given as strings can
  // hold what a Json object cannot, such as a member twice.
  const std::vector<Case> cases = {
      {"wrong issuer", {{"/.well-known/openid-configuration", one(200, wrong)}},
       "Invalid: the provider says its issuer is https://other.example, not {issuer}"},
      {"huge document", {{"/.well-known/openid-configuration", one(200, std::string(262'145, ' '))}},
       "Invalid: the answer from {issuer}/.well-known/openid-configuration is too large"},
      {"member given twice", {{"/.well-known/openid-configuration", one(200, R"({"issuer":"x","issuer":"y"})")}},
       "Invalid: parsing {issuer}/.well-known/openid-configuration: duplicate field `issuer` at line 1 column 27"},
      {"discovery status", {{"/.well-known/openid-configuration", one(503, "down")}},
       "Invalid: {issuer}/.well-known/openid-configuration answered 503"},
      {"no device endpoint", {{"/.well-known/openid-configuration", one(200, no_device)}},
       "Invalid: {issuer} does not offer signing in with a code; sign in through the browser instead, in the Quorvel "
       "app"},
      {"start refused",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(400, {{"error", "invalid_client"}, {"error_description", "bad"}})}},
       "Invalid: the identity provider refused to start sign-in: invalid_client (bad)"},
      {"plain-HTTP page",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code("http://evil"))}},
       "Invalid: the identity provider gave a non-https URL: http://evil"},
      {"both names of the page",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, [] {
           // The object now carries both verification_url and verification_uri. The parser counts
           // them as one field, so even equal values are a duplicate.
           Json both = device_code();
           both["verification_uri"] = "{issuer}/activate";
           return both;
         }())}},
       "Invalid: parsing the device code: duplicate field `verification_uri`"},
      {"declined",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code())},
        {"/token", answers({pending, Json::array({400, {{"error", "access_denied"}}})})}},
       "Forbidden: sign-in was declined"},
      {"expired",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code())},
        {"/token", one(400, {{"error", "expired_token"}})}},
       "Forbidden: the sign-in code expired"},
      {"other refusal",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code())},
        {"/token", one(400, {{"error_description", "no"}})}},
       "Forbidden: the identity provider refused the sign-in: unknown error (no)"},
      {"no ID token",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code())},
        {"/token", one(200, {{"access_token", "a"}})}},
       "Forbidden: the identity provider sent no ID token (is the openid scope allowed?)"},
      {"no JSON",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code())},
        {"/token", one(500, "oops")}},
       "Forbidden: {issuer}/token did not answer with JSON"},
      {"device leaves",
       {{"/.well-known/openid-configuration", one(200, discovery())},
        {"/device", one(200, device_code())},
        {"/token", Json::array({pending})}},
       "Invalid: the device stopped waiting", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto scenario_file = dir / ("scenario" + std::to_string(++n) + ".json");
    {
      // The inner block closes the file, and so flushes it, before the child is started to read
      // it.
      std::ofstream out(scenario_file);
      out << c.scenario.dump();
    }
    Child provider({"/usr/bin/python3", (source_dir() / "control/signin/tests/testdata/stand_in_provider.py").string(),
                    (dir / "server.pem").string(), (dir / "server.key").string(), scenario_file.string()});
    // Waits for the child's address; "ready " is six characters, and the rest of the line is the
    // issuer.
    const std::string ready = provider.line();
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    const std::string issuer = ready.substr(6);

    // A new directory per case, so that no network or settings of an earlier case are found in the
    // store.
    quorvel::testing::TempDir state;
    auto server = make_server(state.path());
    std::string network;
    {
      auto s = server.lock_store();
      network = *store::store_create_network(s, "office", store::InitialPolicy::AdminOnly, std::nullopt, 1);
      store::SsoRecord record;
      record.issuer = issuer;
      record.client_id = "quorvel";
      ASSERT_TRUE(store::store_set_sso(s, network, record, std::nullopt, 1, nullptr));
    }
    SignInOptions options;
    // The child's certificate comes from the test's own authority, so without this file the client
    // would refuse the connection and no case would get as far as its answer.
    options.web.ca_file = (dir / "ca.pem").string();
    SignInService service(options);
    auto [device, control] = memory_stream_pair();
    rq::Login request{"qvl-" + network, {"pc", "linux", "x86_64", "1"}};
    std::string outcome;
    // The result is ignored because a refusal also reaches the device as a frame, and that frame
    // is what the table compares.
    auto flow = [&]() -> Task<void> {
      (void)co_await service.login(server, peer(7), request, *control.send, *control.recv);
    };
    auto test = [&]() -> Task<void> {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, flow(), boost::asio::detached);
      // Prompts are passed over and the first other answer is the outcome. If the stream ends
      // before one comes, the outcome stays empty and matches no case.
      for (;;) {
        auto frame = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
        if (!frame) co_return;
        if (std::holds_alternative<ans::LoginPrompt>(*frame)) {
          // Only the sending half goes; the receiving half stays open so that the service's last
          // answer can still be read.
          if (c.device_leaves) device.send.reset();
          continue;
        }
        outcome = describe(*frame);
        co_return;
      }
    };
    block_on(test());
    std::string expect = c.expect;
    // Replaces each occurrence; 8 is the length of "{issuer}". The loop ends because the address
    // put in does not contain the placeholder.
    for (auto at = expect.find("{issuer}"); at != std::string::npos; at = expect.find("{issuer}"))
      expect.replace(at, 8, issuer);
    EXPECT_EQ(outcome, expect) << c.what;
  }
}

// The browser comes back to the address the device reports; only the
// application's own page with a real port passes, also when the network
// takes any port (0).
TEST(StandInProvider, TheBrowsersReturnAddressNeedsARealPort) {
  quorvel::testing::TempDir dir;
  quorvel::testing::make_test_authority(dir.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
  // The token answer holds no ID token on purpose: an accepted return address leads to the token
  // request and fails there, with a text of its own.
  const Json scenario = {{"/.well-known/openid-configuration", one(200, discovery())},
                         {"/token", one(200, {{"access_token", "a"}})}};
  {
    std::ofstream out(dir / "scenario.json");
    out << scenario.dump();
  }
  Child provider({"/usr/bin/python3", (source_dir() / "control/signin/tests/testdata/stand_in_provider.py").string(),
                  (dir / "server.pem").string(), (dir / "server.key").string(), (dir / "scenario.json").string()});
  const std::string ready = provider.line();
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  quorvel::testing::TempDir state;
  auto server = make_server(state.path());
  std::string network;
  {
    auto s = server.lock_store();
    network = *store::store_create_network(s, "office", store::InitialPolicy::AdminOnly, std::nullopt, 1);
    store::SsoRecord record;
    record.issuer = ready.substr(6);
    record.client_id = "quorvel";
    // With a fixed port here, the addresses in the table could be refused for not matching it, and
    // the rule about real ports would not be seen.
    record.redirect_port = 0;
    ASSERT_TRUE(store::store_set_sso(s, network, record, std::nullopt, 1, nullptr));
  }
  SignInOptions options;
  options.web.ca_file = (dir / "ca.pem").string();
  SignInService service(options);
  // This refusal means success for the address: the service got past its check and asked for the
  // token.
  const std::string passed = "Forbidden: the identity provider sent no ID token (is the openid scope allowed?)";
  // The port is judged as a number: 08123 passes as 8123, while 0, 00000 and an empty port are
  // refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8123/quorvel", passed},
      {"http://127.0.0.1:08123/quorvel", passed},
      {"http://127.0.0.1:0/quorvel",
       "Forbidden: the browser was to come back to this computer, not to http://127.0.0.1:0/quorvel"},
      {"http://127.0.0.1:00000/quorvel",
       "Forbidden: the browser was to come back to this computer, not to http://127.0.0.1:00000/quorvel"},
      {"http://127.0.0.1:/quorvel",
       "Forbidden: the browser was to come back to this computer, not to http://127.0.0.1:/quorvel"},
  };
  // The cases share the service and the child, but each has its own stream pair and starts a new
  // sign-in with its own state.
  for (const auto& [back, expect] : cases) {
    auto [device, control] = memory_stream_pair();
    rq::LoginBrowser request{"qvl-" + network, {"pc", "linux", "x86_64", "1"}};
    std::string outcome;
    auto flow = [&]() -> Task<void> {
      (void)co_await service.login_browser(server, peer(8), request, *control.send, *control.recv);
    };
    auto test = [&]() -> Task<void> {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, flow(), boost::asio::detached);
      auto open = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
      const auto* o = open ? std::get_if<ans::LoginOpen>(&*open) : nullptr;
      if (!o) {
        outcome = open ? describe(*open) : "no answer";
        co_return;
      }
      // Cuts the value out of the URL: for "&state=abc&nonce=n" it starts 6 characters after `at`
      // and runs to the next "&", giving "abc". Were state the last parameter, find would return
      // npos and substr would take the rest. The right state has to go back, or the reply would be
      // refused as another sign-in's.
      const auto at = o->url.find("state=");
      const std::string state_text = o->url.substr(at + 6, o->url.find('&', at) - at - 6);
      proto::BrowserReply reply = proto::browser_reply::Code{"the-code", state_text, back};
      auto sent = co_await proto::send_frame(*device.send, reply);
      EXPECT_TRUE(sent);
      auto last = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
      outcome = last ? describe(*last) : "no answer";
    };
    block_on(test());
    EXPECT_EQ(outcome, expect) << back;
  }
}

TEST(StandInProvider, PlainHttpIssuerNeedsBothTheRecordAndTheOption) {
  store::SsoRecord record;
  WebClientOptions options;
  for (bool allow : {false, true})
    for (bool insecure : {false, true}) {
      record.allow_http = allow;
      options.insecure_http = insecure;
      EXPECT_EQ(bool(check_secure_url("http://id.example", record, options)), allow && insecure);
      EXPECT_TRUE(check_secure_url("https://id.example", record, options));
      // The scheme is compared as written, so capitals are refused whatever the two switches say.
      EXPECT_FALSE(check_secure_url("HTTPS://id.example", record, options));
    }
  // The description goes in brackets after the error code. "unknown error" stands in for a missing
  // code, also when the answer is no object at all.
  EXPECT_EQ(provider_error_text(Json{{"error", "e"}}), "e");
  EXPECT_EQ(provider_error_text(Json{{"error_description", "d"}}), "unknown error (d)");
  EXPECT_EQ(provider_error_text(Json::array({1})), "unknown error");
  auto code =
      parse_device_code(R"({"device_code":"d","user_code":"u","verification_url":"https://x","expires_in":1800})");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->verification_uri, "https://x");
  // The answer names no interval, and the device flow's standard then sets 5 seconds.
  EXPECT_EQ(code->interval, 5u);
}

TEST(StandInProvider, ADeviceCodeAnswerWithAMemberTwiceIsRefused) {
  // The second body never repeats a name literally: verification_url after verification_uri fills
  // the same field, and the message gives the field's main name. The third shows that an optional
  // member is held to the same rule.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://x","expires_in":1,"device_code":"e"})",
       "duplicate field `device_code`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://x","verification_url":"https://y",)"
       R"("expires_in":1})",
       "duplicate field `verification_uri`"},
      {R"({"device_code":"d","user_code":"u","verification_uri":"https://x","expires_in":1,"interval":2,"interval":3})",
       "duplicate field `interval`"},
  };
  for (const auto& [body, text] : cases) {
    auto code = parse_device_code(body);
    ASSERT_FALSE(code) << body;
    // Only the beginning is compared, so the message may go on after the field's name.
    EXPECT_TRUE(code.error().text().starts_with(text)) << code.error().text();
  }
}

}  // namespace
}  // namespace quorvel::signin
