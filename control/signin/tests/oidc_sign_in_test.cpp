// OpenID Connect sign-in against a real provider (the npm package
// oidc-provider, run by node on loopback HTTPS with the test's certificate
// authority) and a scripted person: the device code flow and the browser
// flow with PKCE end with the device enrolled for the person.

#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "control/signin/oidc_sign_in.hpp"
#include "control/signin/sign_in_service.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/store/networks.hpp"
#include "control/store/sso.hpp"
#include "proto/frame.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::signin::testing;
namespace rq = proto::control_request;
namespace ans = proto::control_answer;

// Both flows run as two coroutines over an in-memory stream pair: one is the service on the
// control end, the other plays the device and reads and sends frames on its own end. The fixture
// starts the provider as a child process, learns the issuer from its output and stores a network
// whose settings name that issuer. When a flow needs a human, person() hands the URL to the same
// child and returns what became of it. The last test checks the authorization URL alone and needs
// no child process.
constexpr std::uint16_t redirect_port = 8400;

class OidcSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use provider_ and
    // server_ without testing them for null.
    if (!std::filesystem::exists(oidc_modules() / "oidc-provider"))
      GTEST_SKIP() << "oidc-provider is not installed (scripts/setup-oidc-provider)";
    // Writes the ca.pem, server.pem and server.key that the steps below pass on. It has to come
    // before the child starts, and so does the setenv, because node reads NODE_EXTRA_CA_CERTS
    // once, at launch.
    quorvel::testing::make_test_authority(dir_.path(), "localhost", "DNS:localhost,IP:127.0.0.1");
    ::setenv("NODE_EXTRA_CA_CERTS", (dir_ / "ca.pem").c_str(), 1);
    provider_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/node", (source_dir() / "control/signin/tests/testdata/oidc_provider.mjs").string(),
        oidc_modules().string(), (dir_ / "server.pem").string(), (dir_ / "server.key").string(),
        std::to_string(redirect_port)});
    // Lines before the ready line are skipped. An empty line ends the wait with issuer_ still
    // empty, and the assertion below then stops the setup.
    for (std::string line = provider_->line(); !line.empty(); line = provider_->line())
      if (line.starts_with("ready ")) {
        issuer_ = line.substr(6);
        break;
      }
    ASSERT_FALSE(issuer_.empty());
    server_ = std::make_unique<server::ControlServer>(make_server(dir_.path()));
    auto s = server_->lock_store();
    network_ = *store::store_create_network(s, "office", store::InitialPolicy::AdminOnly, std::nullopt, 1);
    store::SsoRecord record;
    // One slash more than the child printed; both flows must still take the provider's issuer for
    // the same one.
    record.issuer = issuer_ + "/";
    record.client_id = "quorvel";
    record.client_secret = "client-secret";
    record.domains = {"example.com"};
    record.redirect_port = redirect_port;
    ASSERT_TRUE(store::store_set_sso(s, network_, record, std::nullopt, 1, nullptr));
    options_.web.ca_file = (dir_ / "ca.pem").string();
  }

  // A person who opens `url` and goes where the provider sends them.
  Task<std::string> person(std::string url) {
    // Reading the child's output blocks, so it is awaited through run_blocking while the sign-in
    // flow goes on polling. The lambda may capture by reference: `url` is a by-value parameter
    // kept in this coroutine's frame, which stays suspended until the lambda returns.
    co_return co_await run_blocking([&] {
      provider_->write("user " + url + "\n");
      // The provider's own notices share its output.
      for (std::string line = provider_->line();; line = provider_->line())
        if (line.empty() || line.starts_with("done ") || line.starts_with("failed ")) return line;
    });
  }

  // Declared first and so destroyed last, after the server and the provider that were given paths
  // inside it.
  quorvel::testing::TempDir dir_;
  std::unique_ptr<Child> provider_;
  std::string issuer_;
  std::unique_ptr<server::ControlServer> server_;
  std::string network_;
  SignInOptions options_;
};

// Completion handler for the spawned flow. The pointer is null when the flow ended normally; an
// exception becomes a test failure here, where a detached spawn would drop it.
void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ADD_FAILURE() << "the flow threw: " << x.what();
  }
}

std::string describe_answer(const proto::ControlAnswer& a) {
  if (auto* joined = std::get_if<ans::Joined>(&a)) return "Joined " + joined->device.name;
  return describe(a);
}

TEST_F(OidcSignIn, DeviceCodeFlowEnrolsThePerson) {
  SignInService service(options_);
  auto [device, control] = memory_stream_pair();
  std::vector<std::string> seen;
  // The spaces around the network's key are deliberate input: the login must accept it as pasted.
  rq::Login request{" qvl-" + network_ + " ", {"ann-laptop", "linux", "x86_64", "1"}};
  auto flow = [&]() -> Task<void> {
    auto r = co_await service.login(*server_, peer(5), request, *control.send, *control.recv);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  };
  // Checks inside the coroutine are EXPECT plus an explicit co_return, because the ASSERT macros
  // use a plain return, which a coroutine may not contain.
  auto test = [&]() -> Task<void> {
    // The service has to be running before the first recv_frame, or nobody would send the prompt
    // that it waits for.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, flow(), report_exception);
    auto prompt = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
    EXPECT_TRUE(prompt);
    if (!prompt) co_return;
    auto* p = std::get_if<ans::LoginPrompt>(&*prompt);
    EXPECT_TRUE(p) << describe(*prompt);
    if (!p) co_return;
    EXPECT_TRUE(p->verification_uri.starts_with(issuer_));
    EXPECT_TRUE(p->verification_uri_complete);
    seen.push_back(co_await person(p->verification_uri_complete.value_or(p->verification_uri)));
    // A person who could not finish leaves the code pending for its whole
    // lifetime: the device stops waiting instead, so that the flow ends now.
    if (!seen.back().starts_with("done ")) device.send.reset();
    auto last = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
    EXPECT_TRUE(last);
    if (last) seen.push_back(describe_answer(*last));
  };
  block_on(test());
  // An early co_return leaves fewer than two entries, so the size is asserted before indexing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("done ")) << seen[0];
  EXPECT_EQ(seen[1], "Joined ann-laptop");
}

TEST_F(OidcSignIn, BrowserFlowWithPkceEnrolsThePersonAndRefusesAStrangeState) {
  SignInService service(options_);
  // The strange state goes first, on the same service, so the second pass also shows that a
  // refused sign-in does not hinder the next one.
  for (bool right_state : {false, true}) {
    auto [device, control] = memory_stream_pair();
    std::string outcome;
    rq::LoginBrowser request{"qvl-" + network_, {"ann-desk", "linux", "x86_64", "1"}};
    auto flow = [&]() -> Task<void> {
      auto r = co_await service.login_browser(*server_, peer(6), request, *control.send, *control.recv);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    };
    auto test = [&]() -> Task<void> {
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, flow(), report_exception);
      auto open = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
      auto* o = open ? std::get_if<ans::LoginOpen>(&*open) : nullptr;
      EXPECT_TRUE(o);
      if (!o) co_return;
      EXPECT_EQ(o->port, redirect_port);
      // The service leaves redirect_uri out; the device adds its own address and reports the same
      // one in its reply, since OAuth wants the token request to repeat the address of the
      // authorization request.
      EXPECT_EQ(o->url.find("redirect_uri"), std::string::npos);
      const std::string back = "http://127.0.0.1:" + std::to_string(redirect_port) + "/quorvel";
      std::string url = o->url + "&redirect_uri=" + back;
      const std::string done = co_await person(url);
      // The matches point into `done`, which therefore has to be a named string that outlives
      // them.
      std::smatch code, state;
      EXPECT_TRUE(std::regex_search(done, code, std::regex("[?&]code=([^&]+)"))) << done;
      EXPECT_TRUE(std::regex_search(done, state, std::regex("[?&]state=([^&]+)"))) << done;
      if (code.size() < 2 || state.size() < 2) co_return;
      proto::BrowserReply reply =
          proto::browser_reply::Code{code[1].str(), right_state ? state[1].str() : "other", back};
      auto sent = co_await proto::send_frame(*device.send, reply);
      EXPECT_TRUE(sent);
      auto last = co_await proto::recv_frame<proto::ControlAnswer>(*device.recv);
      if (last) outcome = describe_answer(*last);
    };
    block_on(test());
    EXPECT_EQ(outcome, right_state ? "Joined ann-desk" : "Forbidden: the browser came back from another sign-in");
  }
}

TEST(OidcPieces, AuthorizationUrl) {
  Provider p{"https://id.example.com", std::nullopt, "https://id.example.com/auth?x=1", "https://id.example.com/token"};
  store::SsoRecord r;
  r.client_id = "quorvel app";
  r.domain_hint = "example.com";
  auto start = oidc_authorize_url(p, r);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->state.size(), 32u);
  EXPECT_EQ(start->nonce.size(), 32u);
  EXPECT_EQ(start->verifier.size(), 43u);
  EXPECT_EQ(
      start->url,
      "https://id.example.com/auth?x=1&response_type=code&client_id=quorvel+app&scope=openid+email+profile&state=" +
          start->state + "&nonce=" + start->nonce + "&code_challenge=" + pkce_challenge(start->verifier) +
          "&code_challenge_method=S256&domain_hint=example.com");
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  p.authorization_endpoint.reset();
  EXPECT_EQ(oidc_authorize_url(p, r).error().text(),
            "https://id.example.com does not offer signing in through the browser");
}

}  // namespace
}  // namespace quorvel::signin
