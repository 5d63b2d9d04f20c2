// Company sign-in settings and the people an ID token names; e-mail sign-in
// networks set up by the first good code.

#include <variant>

#include "control/store/devices.hpp"
#include "control/store/email_sign_in.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/sso.hpp"
#include "control/store/tests/store_fixture.hpp"

namespace quorvel::store {
namespace {

using namespace quorvel::store::testing;

// Each test works on one store behind a lock. network() holds that lock only until it returns, so
// the tests call it before they take the lock for the rest of their body.
class SignInStoreTest : public StoreTest {
 protected:
  std::string network() {
    auto s = store().lock();
    return value_of(store_create_network(s, "office", InitialPolicy::AdminOnly, std::nullopt, t0_ms));
  }
  // A record that the store accepts as it stands. Tests change single fields of it, so a refusal
  // can be traced to the field they changed.
  SsoRecord record() {
    SsoRecord r;
    r.issuer = "https://id.example.com";
    r.client_id = "quorvel";
    return r;
  }
  // The issuer equals the one in record() and the display name is fixed. What varies between calls
  // is the address, the subject and whether the provider vouches for the address.
  TokenIdentity identity(std::string email, std::string subject, bool verified = true) {
    return {"https://id.example.com", std::move(subject), std::move(email), "Ann", verified};
  }
};

TEST_F(SignInStoreTest, SettingsRefusalsAndStoredForm) {
  const std::string net = network();
  struct Case {
    std::string issuer;
    bool allow_http;
    std::string client;
    std::vector<std::string> domains;
    std::string refusal;
  };
  // Each row breaks one rule. The upper-case scheme is refused like plain http, while "Common" is
  // recognised despite its capital and is repeated in the message as typed. A client ID of two
  // blanks counts as missing, and a domain needs more than the single label "example".
  const std::vector<Case> cases = {
      {"http://id.example.com", false, "c", {}, "the issuer must be an https:// URL"},
      {"HTTPS://id.example.com", false, "c", {}, "the issuer must be an https:// URL"},
      {"https://login.microsoftonline.com/Common/v2.0", false, "c", {},
       "https://login.microsoftonline.com/Common/v2.0 is shared by every Microsoft Entra tenant: use your "
       "tenant's ID, https://login.microsoftonline.com/<tenant ID>/v2.0"},
      {"https://id.example.com", false, "  ", {}, "a client ID is required"},
      {"https://id.example.com", false, "c", {"example"}, "invalid domain example"},
  };
  // The lock is taken anew in each round and ends with it, so it is free again when the second
  // half of the test takes it.
  for (const auto& c : cases) {
    auto s = store().lock();
    SsoRecord r = record();
    r.issuer = c.issuer;
    r.allow_http = c.allow_http;
    r.client_id = c.client;
    r.domains = c.domains;
    EXPECT_EQ(refusal_of(store_set_sso(s, net, r, std::nullopt, t0_ms, nullptr)), c.refusal) << c.issuer;
  }
  auto s = store().lock();
  SsoRecord r = record();
  r.issuer = " https://id.example.com// ";
  r.domains = {"example.com", "example.org"};
  r.allowed_tenants = {"t1", "t2"};
  r.client_secret = "s3cret";
  value_of(store_set_sso(s, net, r, std::nullopt, t0_ms, nullptr));
  auto stored = value_of(store_sso(s, net));
  // The lines below dereference the optional, so the test has to stop here when nothing was
  // stored.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->issuer, "https://id.example.com");
  EXPECT_EQ(stored->domains, r.domains);
  EXPECT_EQ(stored->allowed_tenants, r.allowed_tenants);
  EXPECT_EQ(stored->client_secret, "s3cret");
  // Cleared settings read as an empty optional and not as an error, because value_of would fail
  // the test on an error.
  value_of(store_clear_sso(s, net, std::nullopt, t0_ms, nullptr));
  EXPECT_FALSE(value_of(store_sso(s, net)));
}

// The steps build on each other: a sign-in that binds, adds or removes somebody changes what the
// later calls find, so their order matters.
TEST_F(SignInStoreTest, PeopleFoundBoundAddedOrRefusedBySubject) {
  const std::string net = network();
  auto s = store().lock();
  value_of(store_add_user(s, net, "ann@example.com", proto::Role::Member, std::nullopt, t0_ms));
  value_of(store_add_user(s, net, "bob@example.com", proto::Role::Member, std::nullopt, t0_ms));
  // People at example.org may join without an invitation. Ann, Bob and Eve have addresses
  // elsewhere, so the list does not help them.
  const std::vector<std::string> domains = {"example.org"};
  // Flattens both outcomes to one text: the refusal itself, or the stored address with " added"
  // when the sign-in created the person. A refusal is a value here, so value_of still passes.
  auto outcome = [&](const TokenIdentity& id) {
    auto r = value_of(store_user_by_subject(s, net, id, domains, t0_ms));
    if (auto* refusal = std::get_if<std::string>(&r)) return *refusal;
    const auto& u = std::get<SubjectUser>(r);
    return u.email + (u.added ? " added" : "");
  };
  // An invited person is bound by address only when the provider verified it.
  EXPECT_EQ(outcome(identity("bob@example.com", "b-1", false)),
            "bob@example.com is invited, but the identity provider has not verified that address");
  // The address matches without regard to case, and the answer carries the stored spelling. This
  // call also ties Ann to subject a-1, which the next two checks rely on.
  EXPECT_EQ(outcome(identity("ANN@example.com", "a-1")), "ann@example.com");
  // Bound now: found by subject whatever the address says.
  EXPECT_EQ(outcome(identity("other@example.com", "a-1", false)), "ann@example.com");
  // Ann is tied to a-1, so a verified address alone does not move her to subject a-2.
  EXPECT_EQ(outcome(identity("ann@example.com", "a-2")),
            "ann@example.com signed in with a different account before; an admin has to remove and invite them "
            "again");
  EXPECT_EQ(outcome(identity("eve@example.net", "e-1")), "eve@example.net is not invited");
  EXPECT_EQ(outcome(identity("cy@example.org", "c-1")), "cy@example.org added");
  // The removal outweighs the domain list: example.org is still allowed, yet the same subject is
  // not added a second time.
  value_of(store_remove_user(s, net, "cy@example.org"));
  EXPECT_EQ(outcome(identity("cy@example.org", "c-1")), "cy@example.org was removed by an admin");
}

TEST_F(SignInStoreTest, FirstCodeSetsUpANetworkAndLaterDevicesWaitForApproval) {
  auto s = store().lock();
  // An address without a network gives an empty optional, not a refusal.
  EXPECT_FALSE(value_of(store_email_network(s, "ann@example.com")));
  auto first = value_of(store_set_up_network(s, "ann@example.com", device_id(1), info("laptop"), t0_ms));
  EXPECT_TRUE(first.created);
  // The device name is derived from the host name: "laptop" becomes "laptop-app".
  EXPECT_EQ(first.device.device.name, "laptop-app");
  EXPECT_TRUE(first.device.approved);
  EXPECT_EQ(first.device.device.role, proto::Role::Admin);
  EXPECT_EQ(value_of(store_network_name(s, first.network)), "ann@example.com");
  EXPECT_EQ(value_of(store_email_network(s, "ann@example.com")), first.network);

  // The same address leads to the network that exists already, but only its first device was
  // approved by the code alone.
  auto second = value_of(store_set_up_network(s, "ann@example.com", device_id(2), info("desk"), t0_ms));
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.network, first.network);
  EXPECT_FALSE(second.device.approved);

  // A device of another network is not moved; a second sign-up gets " 2" when the name is taken.
  value_of(store_create_network(s, "bob@example.com", InitialPolicy::AdminOnly, std::nullopt, t0_ms));
  // Device 1 was enrolled in Ann's network above, so Bob's address cannot take it along.
  EXPECT_EQ(refusal_of(store_set_up_network(s, "bob@example.com", device_id(1), info("laptop"), t0_ms)),
            "this device is already enrolled in another network");
  // The network created by hand shares Bob's address as its name, but it is not taken for the one
  // his sign-in owns, so a new one is made.
  auto bob = value_of(store_set_up_network(s, "bob@example.com", device_id(3), info("pc"), t0_ms));
  EXPECT_EQ(value_of(store_network_name(s, bob.network)), "bob@example.com 2");
}

}  // namespace
}  // namespace quorvel::store
