/*
 * Builds a network's overview from a real store in a temporary directory and compares it with what
 * the store itself returns. The fixture creates one network and keeps its id, each test changes
 * the store under a lock of its own, and the overview is then built for a made-up caller. Another
 * test covers, without a store, which report settings apply when signed rules exist beside the
 * settings row.
 */
#include "control/wire/network_overview.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "control/store/join_keys.hpp"
#include "control/store/network_settings.hpp"
#include "control/store/networks.hpp"
#include "control/store/rules.hpp"
#include "control/wire/framed.hpp"

namespace quorvel::wire {
namespace {

proto::Bytes32 id_of(std::uint8_t b) {
  proto::Bytes32 id;
  id.fill(b);
  return id;
}

proto::Device named(std::uint8_t b, std::string name) {
  proto::Device d;
  d.id = id_of(b);
  d.name = std::move(name);
  return d;
}

// Makes rules that count as known through a single header; the document keeps its defaults until a
// test fills it in.
store::Known rules_signed_by(std::vector<proto::Bytes32> signers, bool recovery = false) {
  store::Known k;
  proto::SignedHeader h;
  h.header.number = 3;
  h.header.signers = std::move(signers);
  if (recovery) h.header.recovery = id_of(0xee);
  k.headers = {h};
  return k;
}

// The row says {true, true} and the signed document {false, true}. With signed rules present the
// document wins whole; without them the row applies.
TEST(ReportsInForce, TheSignedRulesOverTheRow) {
  proto::NetworkSettings row;
  row.reports = {true, true};
  store::Known k = rules_signed_by({});
  k.document.settings.reports = {false, true};
  EXPECT_EQ(store::reports_in_force(k, row), (proto::Reports{false, true}));
  EXPECT_EQ(store::reports_in_force(std::nullopt, row), (proto::Reports{true, true}));
}

OverviewCaller caller_of(std::uint8_t b, const std::string& network, const std::string& name) {
  OverviewCaller c;
  c.device = named(b, "desk");
  c.network = network;
  c.network_name = name;
  return c;
}

// The process id and the test's name go into the path, so tests running side by side in several
// processes do not share a database.
class BuildNetworkOverview : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("wire-overview-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = store::store_open(dir_ / "control.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
    auto locked = store_->lock();
    auto id = store::store_create_network(locked, "office", store::InitialPolicy::AllowAll, std::nullopt, now_ms);
    ASSERT_TRUE(id) << id.error().display();
    network_ = *id;
  }
  void TearDown() override {
    // The store goes first, so that its database is no longer open when the directory is deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  static constexpr std::uint64_t now_ms = 1'700'000'000'000;
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::string network_;
};

// Both keys are made at now_ms, for 60 and 3,600 seconds. The overview is asked for 120 seconds
// later, when the first has expired and the second has not, which leaves one key. The network
// field is expected to carry the caller's network name, while the id serves for reading the store.
TEST_F(BuildNetworkOverview, UnsignedNetworkFromTheStore) {
  {
    // The scope ends the lock before the store is handed to build_network_overview; the lock is
    // taken again further down for the comparison.
    auto locked = store_->lock();
    store::JoinKeySpec short_lived;
    short_lived.lifetime_secs = 60;
    ASSERT_TRUE(store::store_create_join_key(locked, network_, short_lived, {}, now_ms));
    store::JoinKeySpec lasting;
    lasting.lifetime_secs = 3600;
    ASSERT_TRUE(store::store_create_join_key(locked, network_, lasting, {}, now_ms));
  }
  proto::Map map;
  map.label = "office";
  const std::vector<proto::Device> devices{named(1, "desk")};
  auto overview = build_network_overview(*store_, caller_of(1, network_, "office"), devices, map, now_ms + 120'000);
  ASSERT_TRUE(overview) << overview.error().message;
  EXPECT_EQ(overview->network, "office");
  EXPECT_EQ(overview->viewer, id_of(1));
  EXPECT_EQ(overview->devices, devices);
  EXPECT_EQ(overview->map.label, "office");
  EXPECT_FALSE(overview->signed_);
  EXPECT_TRUE(overview->waiting.empty());
  EXPECT_EQ(overview->keys.size(), 1u);  // the one that expired is not listed
  auto locked = store_->lock();
  EXPECT_EQ(overview->rules, *store::store_rules(locked, network_));
  EXPECT_EQ(overview->settings, *store::store_settings_row(locked, network_));
  EXPECT_EQ(overview->dns, *store::store_dns(locked, network_));
}

TEST_F(BuildNetworkOverview, AStoreFailureGivesTheStorageAnswerAlone) {
  {
    auto locked = store_->lock();
    // Renaming the table makes the read of the rules fail while the rest of the database stays
    // usable. Equality with storage_failure() shows that the caller gets the fixed answer and no
    // database text.
    ASSERT_TRUE(locked.db().execute("ALTER TABLE rules RENAME TO rules_gone"));
  }
  auto overview = build_network_overview(*store_, caller_of(1, network_, "office"), {}, {}, now_ms);
  ASSERT_FALSE(overview);
  EXPECT_EQ(overview.error(), storage_failure());
}

}  // namespace
}  // namespace quorvel::wire
