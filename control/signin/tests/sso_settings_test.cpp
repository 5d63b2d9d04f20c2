// Company sign-in settings as admins read and set them, and the console
// answers' wire bytes.

#include "control/signin/sign_in_service.hpp"
#include "control/signin/tests/helpers.hpp"
#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/sso.hpp"
#include "proto/console.hpp"

namespace quorvel::signin {
namespace {

using namespace quorvel::signin::testing;
namespace rq = proto::control_request;

// The settings test writes a record straight into the store, then reads and changes it through
// SignInService as an enrolled admin, looking into the store after the changes that succeed. While
// the issuer stays the same, what the admin's form leaves out is kept; with another issuer, the
// secret, the tenants and the leave for unverified addresses are dropped. The second test compares
// encoded console answers with fixed bytes.
TEST(SsoSettings, SecretsStayAndGoWithTheProvider) {
  quorvel::testing::TempDir dir;
  auto server = make_server(dir.path());
  server::Caller admin;
  {
    // Held for this block alone, so that the lock is free again before the service and stored()
    // work on the same server.
    auto s = server.lock_store();
    auto net = *store::store_create_network(s, "office", store::InitialPolicy::AdminOnly, std::nullopt, 1);
    ASSERT_TRUE(store::store_add_user(s, net, "ann@example.com", proto::Role::Admin, std::nullopt, 1));
    admin = *store::store_enrol_for_person(s, net, "ann@example.com", peer(1), {"pc", "linux", "x86_64", "1"}, {}, 1);
    store::SsoRecord r;
    r.issuer = "https://id.example.com";
    r.client_id = "quorvel";
    r.client_secret = "first-secret";
    r.allowed_tenants = {"t1"};
    r.allow_unverified_email = true;
    ASSERT_TRUE(store::store_set_sso(s, net, r, std::nullopt, 1, nullptr));
  }
  SignInService service({});
  // Takes the lock for one read and returns a copy. A store error comes out as no settings.
  auto stored = [&] {
    auto s = server.lock_store();
    return store::store_sso(s, admin.network).value_or(std::nullopt);
  };
  auto answer = service.sso(server, admin);
  ASSERT_TRUE(answer);
  const auto& sso = std::get<proto::control_answer::Sso>(*answer);
  ASSERT_TRUE(sso.settings);
  // The secret itself is not sent back, even to an admin; has_secret says that there is one.
  EXPECT_FALSE(sso.settings->client_secret);
  EXPECT_TRUE(sso.settings->has_secret);
  ASSERT_TRUE(sso.ticket);
  // Without a bound endpoint the ticket names no control plane a device
  // could reach; its form is still a join ticket.
  EXPECT_TRUE(sso.ticket->starts_with("qvj")) << *sso.ticket;

  // No client_secret is set here, which means "keep the stored one". The slash and the spaces are
  // trimmed, so the issuer still counts as unchanged.
  proto::SsoSettings same;
  same.issuer = "https://id.example.com/";
  same.client_id = " quorvel ";
  same.domains = {"example.com"};
  ASSERT_TRUE(service.set_sso(server, admin, rq::SetSso{same}));
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->issuer, "https://id.example.com");
  EXPECT_EQ(kept->client_secret, "first-secret");
  EXPECT_EQ(kept->allowed_tenants, std::vector<std::string>{"t1"});
  EXPECT_TRUE(kept->allow_unverified_email);

  // Only the issuer differs from `same`. A secret made for one provider must not go to another, so
  // it is not carried over.
  proto::SsoSettings other = same;
  other.issuer = "https://login.example.org";
  ASSERT_TRUE(service.set_sso(server, admin, rq::SetSso{other}));
  auto dropped = stored();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->client_secret);
  EXPECT_TRUE(dropped->allowed_tenants.empty());
  EXPECT_FALSE(dropped->allow_unverified_email);

  // The address of the step before with the scheme changed, so the scheme alone causes the
  // refusal.
  other.issuer = "http://login.example.org";
  auto refused = service.set_sso(server, admin, rq::SetSso{other});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the issuer must be an https:// URL");

  // An empty optional removes the whole record, unlike settings with a member left out.
  auto off = service.set_sso(server, admin, rq::SetSso{std::nullopt});
  ASSERT_TRUE(off);
  EXPECT_FALSE(std::get<proto::control_answer::Sso>(*off).settings);
  EXPECT_FALSE(stored());
}

TEST(ConsoleAnswers, WireBytes) {
  namespace ca = proto::console_answer;
  using Bytes = std::vector<std::uint8_t>;
  // Numbers take seven bits a byte, lowest first, with the top bit set while more follow: 300 is 2
  // * 128 + 44, so Asked sends 0x80 + 44 = 0xAC and then 2.
  const std::vector<std::pair<proto::ConsoleAnswer, Bytes>> cases = {
      {ca::Done{}, {1}},
      {ca::Closed{}, {3}},
      {ca::State{}, {0, 0, 0}},
      {ca::Waits{}, {10, 0}},
      {ca::Ended{proto::wish_progress::Failed{"x"}}, {9, 3, 1, 0x78}},
      {ca::Ended{proto::wish_progress::NoAnswer{}}, {9, 5}},
      {ca::Asked{300}, {8, 0xAC, 0x02}},
      {ca::Releases{}, {6, 0}},
  };
  for (const auto& [answer, bytes] : cases) EXPECT_EQ(proto::encode_body(answer), bytes) << answer.index();
}

}  // namespace
}  // namespace quorvel::signin
