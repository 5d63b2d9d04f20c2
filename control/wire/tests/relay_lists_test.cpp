/*
 * Covers relay lists from their text to the inputs a server works with. The first tests use plain
 * strings: how a list is shown without its access keys, which addresses are accepted and with what
 * message others are refused. The fixture tests then store lists in a temporary database and look
 * at what door_relay_inputs hands to its callback, namely the networks' own lists and the server's
 * list. A failed read has to end the call before that callback runs.
 */
#include "control/wire/relay_lists.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "control/store/networks.hpp"

namespace quorvel::wire {
namespace {

// Everything from # on is cut and blanks around an entry are trimmed before the entries are
// joined, so the result can be shown without giving a key away.
TEST(RelayListText, AddressesWithoutKeysOrBlanks) {
  EXPECT_EQ(relay_list_text(RelayList{"https://127.0.0.1:8443/#S3cret", "  http://[::1]:3340/ "}),
            "https://127.0.0.1:8443/, http://[::1]:3340/");
  EXPECT_EQ(relay_list_text(RelayList{}), "");
}

// One rule for every relay list, the server's and a network's own: the
// relay reader every endpoint uses. A relay without a key may be plain
// http:// anywhere (a relay in dev mode prints such an address); a keyed one
// off this machine needs https://, so that its key never goes out in the
// clear.
TEST(RelayMapFromUrls, EveryListReadsAsEveryEndpointReadsIt) {
  const struct {
    RelayList relays;
    std::optional<std::string> error;
  } cases[] = {
      {{}, std::nullopt},
      {{"https://relay.example.org/", "https://10.1.2.3:8443/#Key1"}, std::nullopt},
      {{"http://localhost:3340/#Key1", "http://127.9.8.7:3340/#Key1", "http://[::1]:3340/#Key1"}, std::nullopt},
      {{"http://192.0.2.10:3340", "http://[2001:db8::1]/", "http://relay.lan/"}, std::nullopt},
      {{"https://ok.example.org/", "http://relay.lan/#Key1"},
       "relay http://relay.lan/ has an access key, so it needs an https:// address"},
      {{"http://localhost.lan/#Key1"}, "relay http://localhost.lan/ has an access key, so it needs an https:// address"},
      {{"https://relay.lan/#"}, "the access key after # is missing in the relay https://relay.lan/"},
      {{"https://relay.lan/#no-dash"}, "the access key of relay https://relay.lan/ may hold only letters and digits"},
  };
  for (const auto& c : cases) {
    auto r = relay_map_from_urls(c.relays);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << *c.error;
      EXPECT_EQ(r.error().text(), *c.error);
      // Error texts may end up in logs or on a screen, so they name the relay without its key.
      EXPECT_EQ(r.error().text().find("Key1"), std::string::npos);
    }
  }
}

// Entries keep the order of the list, and the key is stored without its #.
TEST(RelayMapFromUrls, OneSettingPerEntryWithItsKey) {
  auto map = relay_map_from_urls({"https://a.example.org/#K1", "http://127.0.0.1:3340/"});
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ((*map)->size(), 2u);
  EXPECT_EQ((**map)[0].access_key, "K1");
  EXPECT_EQ((**map)[1].port, 3340);
  EXPECT_FALSE(relay_map_from_urls({"not a url"}));
}

// The system runs no public relays: a server without relays of its own
// hands out none, and its endpoint reaches devices directly.
TEST(DefaultRelayUrls, AreNone) { EXPECT_EQ(default_relay_urls(), RelayList{}); }

class DoorRelayInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("wire-door-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = store::store_open(dir_ / "control.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // The database is closed before its directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(DoorRelayInputs, DefaultsStandInOnlyForAnEmptyServerList) {
  // The callback's return value comes back inside the result of door_relay_inputs. The spans are
  // copied into owning lists here because a span owns nothing, and the elements may not outlive
  // the callback.
  auto seen = [&] {
    return door_relay_inputs(*store_, [](std::span<const RelayList> networks, std::span<const std::string> own) {
      return std::make_pair(std::vector<RelayList>(networks.begin(), networks.end()),
                            RelayList(own.begin(), own.end()));
    });
  };
  auto first = seen();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->first.empty());
  // With nothing stored, the server's list is the default one; the list stored next replaces it
  // whole and keeps its key.
  EXPECT_EQ(first->second, default_relay_urls());

  {
    auto locked = store_->lock();
    ASSERT_TRUE(store::store_set_relays(locked, {"https://own.example.org/#K1"}));
  }
  auto second = seen();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->second, RelayList{"https://own.example.org/#K1"});

  // The networks' lists: each distinct one once, in the order of its text.
  {
    auto locked = store_->lock();
    // Network b gets the z address, while a and c both get y. Three networks therefore give two
    // lists, with y ahead of z although b was created first.
    for (const char* name : {"b", "a", "c"}) {
      auto id = store::store_create_network(locked, name, store::InitialPolicy::AllowAll, std::nullopt, 1);
      ASSERT_TRUE(id) << id.error().display();
      const RelayList own =
          std::string(name) == "b" ? RelayList{"https://z.example.org/"} : RelayList{"https://y.example.org/"};
      ASSERT_TRUE(store::store_set_network_relays(locked, *id, own, false));
    }
  }
  auto third = seen();
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->first, (std::vector<RelayList>{{"https://y.example.org/"}, {"https://z.example.org/"}}));
}

// The renamed table makes the read fail. The flag proves that the callback was not run with
// partial input, and the error keeps its database kind.
TEST_F(DoorRelayInputs, AFailedReadEndsItBeforeTheGrouping) {
  {
    auto locked = store_->lock();
    ASSERT_TRUE(locked.db().execute("ALTER TABLE networks RENAME TO networks_gone"));
  }
  bool grouped = false;
  auto r = door_relay_inputs(*store_, [&](std::span<const RelayList>, std::span<const std::string>) {
    grouped = true;
    return 0;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), store::StoreError::Kind::Db);
  EXPECT_FALSE(grouped);
}

}  // namespace
}  // namespace quorvel::wire
