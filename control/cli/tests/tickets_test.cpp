// What a printed ticket carries: the relays and addresses by which a device
// reaches this control plane, chosen from the store.

#include <gtest/gtest.h>

#include "base/tests/temp_dir.hpp"
#include "control/cli/tickets.hpp"
#include "control/store/networks.hpp"
#include "control/store/server_settings.hpp"

namespace quorvel::control {
namespace {

// Gives each test a store of its own in a temporary folder, holding one network without relays.
// The helpers lock the store themselves, so a test must not hold the lock when it calls them.
class TicketContents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::store_open(dir_ / "control.db");
    ASSERT_TRUE(s) << s.error().display();
    store_ = std::move(*s);
    auto locked = store_->lock();
    auto id = store::store_create_network(locked, "office", store::InitialPolicy::AdminOnly, std::nullopt, 1);
    ASSERT_TRUE(id);
    network_ = *id;
  }
  // Uses EXPECT because a fatal assertion cannot return from a function with a result; on failure
  // the test goes on with an empty ticket.
  proto::JoinTicket ticket(const std::optional<std::string>& network, std::string key = "qvk-00") {
    auto locked = store_->lock();
    auto t = make_join_ticket(locked, control_, network, std::move(key));
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : proto::JoinTicket{};
  }
  // Stores the server-wide relays, then the two address lists a running server would have saved. A
  // fatal failure here leaves only this helper, not the test that called it.
  void set(const std::vector<std::string>& relays, const std::vector<std::string>& saved_relays,
           const std::vector<std::string>& saved_direct) {
    auto locked = store_->lock();
    ASSERT_TRUE(store::store_set_relays(locked, relays));
    ASSERT_TRUE(store::store_save_control_addrs(locked, saved_relays, saved_direct));
  }

  // Declared before store_, so the store is destroyed first, while its folder object still exists.
  quorvel::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::string network_;
  proto::EndpointId control_{7};
};

using Texts = std::vector<std::string>;

// An empty store is no error: the ticket is still made, with the control id and key filled in.
TEST_F(TicketContents, NothingStoredMakesEmptyLists) {
  const auto t = ticket(std::nullopt);
  EXPECT_EQ(t.control, control_);
  EXPECT_TRUE(t.relays.empty() && t.control_addrs.relays.empty() && t.control_addrs.direct.empty());
  EXPECT_EQ(t.key, "qvk-00");
}

// One saved relay address is enough to leave out the direct ones. The server-wide relay keeps its
// key in relays and is not copied to control_addrs.
TEST_F(TicketContents, SavedRelayAddressWinsOverDirectOnes) {
  set({"https://r.example.net/#K1"}, {"https://home.example.net/"}, {"192.0.2.1:7000"});
  const auto t = ticket(std::nullopt, "qvm-email");
  EXPECT_EQ(t.relays, Texts{"https://r.example.net/#K1"});
  EXPECT_EQ(t.control_addrs.relays, Texts{"https://home.example.net/"});
  EXPECT_TRUE(t.control_addrs.direct.empty());
}

TEST_F(TicketContents, AtMostFourDirectAddressesAndTheRelaysWithoutKeys) {
  set({"https://r.example.net/#K1", "https://s.example.net"}, {},
      {"192.0.2.1:1", "192.0.2.2:2", "192.0.2.3:3", "192.0.2.4:4", "192.0.2.5:5", "[2001:db8::1]:6"});
  // The network has no relays of its own, so naming it still falls back to the server-wide lists.
  // No relay address was saved either, so the direct ones are used and control_addrs.relays is
  // derived from the server-wide relays.
  const auto t = ticket(network_);
  EXPECT_EQ(t.control_addrs.direct, (Texts{"192.0.2.1:1", "192.0.2.2:2", "192.0.2.3:3", "192.0.2.4:4"}));
  // Only the part from # on is dropped; a URL without a key comes through unchanged, with no slash
  // added.
  EXPECT_EQ(t.control_addrs.relays, (Texts{"https://r.example.net/", "https://s.example.net"}));
  EXPECT_EQ(t.relays, (Texts{"https://r.example.net/#K1", "https://s.example.net"}));
}

TEST_F(TicketContents, NetworkOwnRelaysReplaceEverythingElse) {
  set({"https://r.example.net"}, {"https://home.example.net/"}, {"192.0.2.1:7000"});
  {
    // The inner block ends the lock before ticket() takes it again.
    auto locked = store_->lock();
    ASSERT_TRUE(store::store_set_network_relays(locked, network_, {"https://own.example.net/#Key9"}, true));
  }
  // The qvl- prefix makes this a sign-in ticket, the only kind for which trust is looked up at
  // all.
  const auto t = ticket(network_, "qvl-" + network_);
  EXPECT_EQ(t.relays, Texts{"https://own.example.net/#Key9"});
  EXPECT_EQ(t.control_addrs.relays, Texts{"https://own.example.net/"});
  EXPECT_TRUE(t.control_addrs.direct.empty());
  // Unsigned rules: a sign-in ticket has nothing to pin.
  EXPECT_FALSE(t.trust);
  // The e-mail ticket names no network, so it does not get them.
  EXPECT_EQ(ticket(std::nullopt).relays, Texts{"https://r.example.net"});
}

}  // namespace
}  // namespace quorvel::control
