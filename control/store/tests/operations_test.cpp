// The named store operations: their refusals with the exact texts, joining
// by key, and `network create` as one transaction.

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <set>
#include <thread>
#include <vector>

// The cases name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "control/store/audit.hpp"
#include "control/store/devices.hpp"
#include "control/store/join_keys.hpp"
#include "control/store/network_setup.hpp"
#include "control/store/networks.hpp"
#include "control/store/people.hpp"
#include "control/store/roles.hpp"
#include "control/store/rules.hpp"
#include "control/store/server_settings.hpp"
#include "control/store/tests/store_fixture.hpp"
#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "crypto/encoding.hpp"
#include "proto/body.hpp"

namespace quorvel::store {
namespace {

using namespace quorvel::store::testing;

// The full text expected from each change that signed rules forbid. It is compared exactly, so a
// new wording in the store has to be made here as well.
constexpr std::string_view signed_refusal =
    "the rules of this network are signed by its admins' devices, so the control plane cannot change them; use the "
    "current version of the app on an admin's device";

// Starts each test with two networks that have no devices, people or keys. Most tests work in
// net_; other_ serves to show that names, host numbers and enrolments are kept per network.
class Operations : public StoreTest {
 protected:
  // The lock is released when SetUp ends, so that a test can lock the store itself or call
  // commit_together, which takes the lock on its own.
  void SetUp() override {
    StoreTest::SetUp();
    auto s = store().lock();
    net_ = value_of(store_create_network(s, "office", InitialPolicy::DenyAll, std::nullopt, t0_ms));
    other_ = value_of(store_create_network(s, "home", InitialPolicy::DenyAll, std::nullopt, t0_ms));
  }
  // Returns the key's text, which is to be had only here, as the store keeps no more than its
  // hash. A lifetime of 0 means that a key never expires, which the store refuses for admin keys,
  // so these get an hour unless the spec says otherwise.
  std::string key_for(LockedStore& s, const std::string& network, JoinKeySpec spec) {
    if (spec.lifetime_secs == 0 && spec.role == proto::Role::Admin) spec.lifetime_secs = 3600;
    return value_of(store_create_join_key(s, network, spec, {}, t0_ms)).key;
  }
  // Joins device `n` with a fresh key made for this one call. The device reports "host" and its
  // number as its host name, by which later calls such as store_remove_device(s, net_, "host2")
  // find it.
  StoredDevice join(LockedStore& s, const std::string& network, std::uint8_t n, JoinKeySpec spec = {}) {
    return value_of(store_join(s, key_for(s, network, spec), device_id(n), info("host" + std::to_string(n)), t0_ms));
  }
  // A row in trust is what makes the store treat a network's rules as signed. The one-byte
  // documents are only placeholders, so this suits tests of operations that refuse before they
  // read them. It returns void because ASSERT_TRUE leaves the function with a plain return.
  void sign_rules(LockedStore& s, const std::string& network) {
    ASSERT_TRUE(s.db().execute("INSERT INTO trust (network, document, directory) VALUES (?1, x'00', x'00')", network));
  }

  // The networks' ids, as store_create_network answered them, not their names "office" and "home".
  std::string net_, other_;
};

// What a device says of itself when it is enrolled, by a key or for a
// person, new or again, is kept without control characters and within 256
// bytes, as its later reports are.
TEST_F(Operations, EnrolmentKeepsTheDeviceTextsCleaned) {
  auto s = store().lock();
  value_of(store_add_user(s, net_, "ann@example.com", proto::Role::Member, std::nullopt, t0_ms));
  // Only the control characters themselves go: of the escape sequence the byte 0x1b is dropped and
  // "[2J" stays as ordinary text. 0x7f counts as a control character too, and 300 letters are cut
  // to 256.
  const proto::DeviceInfo reported{"nas\x1b[2J", "linux\n", std::string(300, 'a'), "1.4\x7f"};
  const proto::DeviceInfo kept{"nas[2J", "linux", std::string(256, 'a'), "1.4"};
  // Reusable, because two of the enrolments below use this one key.
  const std::string key = key_for(s, net_, {.reusable = true});
  // The order matters: the second enrolment finds the device that the first one stored and so
  // takes the path of a renewal. The third enrols another device without any key.
  const std::vector<std::pair<std::string, std::function<StoreResult<StoredDevice>()>>> enrolments = {
      {"by key", [&] { return store_join(s, key, device_id(1), reported, t0_ms); }},
      {"by key again", [&] { return store_join(s, key, device_id(1), reported, t0_ms + 1); }},
      {"for a person", [&] { return store_enrol_for_person(s, net_, "ann@example.com", device_id(2), reported, {},
                                                           t0_ms); }},
  };
  for (const auto& [how, enrol] : enrolments) {
    const StoredDevice enrolled = value_of(enrol());
    EXPECT_EQ(enrolled.device.info, kept) << how;
    // The row is read again because the answer alone would not show it if the texts were cleaned
    // only on their way out.
    const auto stored = value_of(store_get_device(s, enrolled.device.id));
    ASSERT_TRUE(stored) << how;
    EXPECT_EQ(stored->device.info, kept) << how;
  }
}

// Joins from many threads at once are committed together: each lands with a
// host number of its own, and the one whose steps refuse after changing the
// store leaves nothing behind, nor takes the others with it.
TEST_F(Operations, JoinsCommittedTogetherLandApartAndARefusalRollsBackAlone) {
  // Join 7 succeeds and is then refused by its steps, so there are changes to undo; join 11 fails
  // by itself on its key.
  constexpr int joins = 24;
  constexpr int refusing = 7, bad_key = 11;
  std::vector<std::string> keys;
  {
    // All keys are made before the threads start, and the block lets the lock go: commit_together
    // takes it itself and could not go on while this thread held it.
    auto s = store().lock();
    for (int i = 0; i < joins; ++i) keys.push_back(key_for(s, net_, {}));
  }
  // Each thread writes only the element of its own index, and the vector is not resized meanwhile,
  // so the results need no lock. They are read after all threads have been joined.
  std::vector<StoreResult<bool>> results(joins, false);
  // Lets all threads go at the same moment, so that many queue while one commit is under way.
  // Started one after another, they might each commit alone and share nothing.
  std::latch start(joins);
  std::vector<std::thread> threads;
  for (int i = 0; i < joins; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const auto n = static_cast<std::uint8_t>(i + 1);
      // Steps that answer false are a result, not an error: the caller gets a StoreResult that
      // holds false. That is why the check below first asks for a value in every result and only
      // then compares it.
      results[i] = store().commit_together([&](LockedStore& s) {
        const std::string key = i == bad_key ? "qvk-00" : keys[i];
        auto joined = store_join(s, key, device_id(n), info("host" + std::to_string(n)), t0_ms);
        return joined && i != refusing;
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < joins; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().display();
    EXPECT_EQ(*results[i], i != refusing && i != bad_key) << "join " << i;
  }

  // The rows are read through a store opened anew, so what is checked is what the database kept,
  // not the state of the connection that wrote it.
  reopen();
  auto s = store().lock();
  const auto devices = value_of(store_list_stored_devices(s, net_));
  // 24 joins less the refused one and the one with the bad key leave 22 devices.
  EXPECT_EQ(devices.size(), static_cast<std::size_t>(joins - 2));
  std::set<std::uint16_t> hosts;
  for (const auto& d : devices) {
    ASSERT_TRUE(d.host);
    hosts.insert(*d.host);
    // Join i enrols device i + 1, so the refused join 7 would have left device 8.
    EXPECT_NE(d.device.id, device_id(refusing + 1));
  }
  // A set drops duplicates: equal sizes mean that no two devices got the same host number.
  EXPECT_EQ(hosts.size(), devices.size());
}

// The shared commit waits for the disk outside the lock, on the journal
// itself; whatever the steps did, the connection then waits for the disk on
// every other commit again, and a journal that cannot be made durable is an
// error, not a change the callers answer as kept.
TEST_F(Operations, CommitsTogetherLeaveTheConnectionWaitingForTheDisk) {
  // Asks the store's own connection, as SQLite keeps this setting per connection. It takes the
  // lock, so it must not be called while the test holds it. The -1 for a failed prepare equals no
  // real setting.
  const auto synchronous = [&] {
    auto s = store().lock();
    auto stmt = s.db().prepare("PRAGMA synchronous");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt ? stmt->int64(0) : -1;
  };
  // SQLite's number for synchronous=FULL.
  const std::int64_t full = 2;
  ASSERT_EQ(synchronous(), full);
  std::uint8_t n = 0;
  // The three ways in which steps can end: their changes are kept, their savepoint is rolled back,
  // or an exception passes through commit_together to the caller.
  const struct {
    const char* what;
    bool keep;
    bool throws;
  } cases[] = {{"kept", true, false}, {"refused", false, false}, {"thrown", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case: the "kept" case leaves lab1 behind, and a second network of that
    // name would be refused.
    ++n;
    auto steps = [&](LockedStore& s) -> bool {
      value_of(store_create_network(s, "lab" + std::to_string(n), InitialPolicy::DenyAll, std::nullopt, t0_ms));
      if (c.throws) throw std::runtime_error("steps failed");
      return c.keep;
    };
    if (c.throws) EXPECT_THROW((void)store().commit_together(steps), std::runtime_error);
    else EXPECT_EQ(value_of(store().commit_together(steps)), c.keep);
    // Checked after each case, because a setting left lowered by one of them would cost every
    // later ordinary commit its durability without any error.
    EXPECT_EQ(synchronous(), full);
  }

  // The journal's name no longer leads to it: the wait cannot reach it.
  const auto journal = path().string() + "-wal";
  // Removing the name does not take the file from a connection that has it open, so SQLite can
  // still write its commit there. What has to fail is the wait for the disk, and the error names
  // the journal's path.
  ASSERT_TRUE(std::filesystem::remove(journal));
  auto lost = store().commit_together([&](LockedStore& s) {
    return bool(store_create_network(s, "lab9", InitialPolicy::DenyAll, std::nullopt, t0_ms));
  });
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().display().find(journal), std::string::npos) << lost.error().display();
  // The way out through an error restores the setting as well.
  EXPECT_EQ(synchronous(), full);
}

// The refused calls run while the table below is being built, from top to bottom and on one store.
// A call that wrongly succeeded could therefore change what the rows after it meet.
TEST_F(Operations, RefusalTextsAreTheOnesCallersShow) {
  auto s = store().lock();
  // This person and the machine host1 are what several rows rest on: the person added twice, the
  // key for a machine of a person, and the rules and tags that name host1.
  value_of(store_add_user(s, net_, "ann@example.com", proto::Role::Member, std::nullopt, t0_ms));
  join(s, net_, 1, {.kind = proto::DeviceKind::Agent});
  // One character more than a network name may have.
  const std::string long_name(65, 'x');
  // Each spec breaks a single rule, so that the text can come from that rule alone: this one is
  // reusable but lasts only a minute, the next is single-use but lasts 30 days where 7 are
  // allowed, and the third never ends.
  JoinKeySpec admin_reusable{.role = proto::Role::Admin, .reusable = true, .lifetime_secs = 60};
  JoinKeySpec admin_month{.role = proto::Role::Admin, .lifetime_secs = 30 * 86400};
  JoinKeySpec admin_forever{.role = proto::Role::Admin, .lifetime_secs = 0};
  JoinKeySpec machine_of_person{.kind = proto::DeviceKind::Agent, .person = "ann@example.com"};
  JoinKeySpec unknown_person{.person = "bob@example.com"};
  // The longest lifetime a key's end can be kept for, and one more second
  // (which a control protocol request could ask for as well).
  JoinKeySpec longest{.lifetime_secs = max_key_lifetime_secs};
  // One second past the limit. It has to be refused by comparing the seconds, before they are
  // turned into an end in milliseconds.
  JoinKeySpec too_long{.lifetime_secs = max_key_lifetime_secs + 1};
  // Permissions of 0 allow nothing. Further down, from_machine asks for 3, which stands for two
  // permissions, and its refusal lists both: "exec, shell".
  proto::RuleSpec nothing{proto::selector::Any{}, proto::selector::Any{}, {0}};
  proto::RuleSpec to_role{proto::selector::Any{}, proto::selector::Role{proto::Role::Admin}, {1}};
  proto::RuleSpec from_machine{proto::selector::Device{"host1"}, proto::selector::Any{}, {3}};
  proto::RuleSpec to_ghost{proto::selector::Any{}, proto::selector::Device{"ghost"}, {1}};
  proto::PortRuleSpec ports_from_machine{proto::selector::Device{"host1"}, proto::selector::Any{}, {{{22, 22}}}};

  // `want` holds whole texts, not parts of them. In the row of the person added twice, the
  // capitals and the trailing space show that addresses are compared after trimming and
  // lower-casing, and that the refusal prints the address in that form.
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"unknown network", refusal_of(store_network_id(s, "lab")), "network lab not found"},
      {"empty name", refusal_of(store_create_network(s, "", InitialPolicy::DenyAll, std::nullopt, t0_ms)),
       "network name must be 1-64 characters"},
      {"long name", refusal_of(store_create_network(s, long_name, InitialPolicy::DenyAll, std::nullopt, t0_ms)),
       "network name must be 1-64 characters"},
      {"taken name", refusal_of(store_create_network(s, "office", InitialPolicy::DenyAll, std::nullopt, t0_ms)),
       "a network named office already exists"},
      {"name with an escape",
       refusal_of(store_create_network(s, "lab\x1b[2J", InitialPolicy::DenyAll, std::nullopt, t0_ms)),
       "a network name cannot hold control characters or text direction marks"},
      {"reusable admin key", refusal_of(store_create_join_key(s, net_, admin_reusable, {}, t0_ms)),
       "keys that make admins cannot be reusable"},
      {"month-long admin key", refusal_of(store_create_join_key(s, net_, admin_month, {}, t0_ms)),
       "invites and keys that make admins last at most 7 days"},
      {"endless admin key", refusal_of(store_create_join_key(s, net_, admin_forever, {}, t0_ms)),
       "invites and keys that make admins last at most 7 days"},
      {"machine of a person", refusal_of(store_create_join_key(s, net_, machine_of_person, {}, t0_ms)),
       "machines do not belong to people; leave out the person"},
      {"key for a stranger", refusal_of(store_create_join_key(s, net_, unknown_person, {}, t0_ms)),
       "person bob@example.com (add them on the People page) not found"},
      {"key past the store's times", refusal_of(store_create_join_key(s, net_, too_long, {}, t0_ms)),
       "a key lasts at most 53375995583 days; 0 never expires"},
      {"bad key", refusal_of(store_join(s, "qvk-00", device_id(9), info("x"), t0_ms)),
       "join key is invalid, already used or expired"},
      {"approved device", refusal_of(store_approve_device(s, net_, "host1")), "host1 is not waiting for approval"},
      {"unknown device", refusal_of(store_approve_device(s, net_, "nas")), "device nas not found"},
      {"bad tag", refusal_of(store_set_device_tag(s, net_, "host1", {"Web"}, {})),
       "invalid tag Web: use 1-32 lower-case letters, digits or dashes"},
      {"person twice",
       refusal_of(store_add_user(s, net_, "Ann@Example.com ", proto::Role::Member, std::nullopt, t0_ms)),
       "ann@example.com is already in this network"},
      {"long person name",
       refusal_of(store_add_user(s, net_, "cy@example.com", proto::Role::Member, std::string(129, 'n'), t0_ms)),
       "names are at most 128 characters"},
      {"remove stranger", refusal_of(store_remove_user(s, net_, "bob@example.com")),
       "person bob@example.com not found"},
      {"empty rule", refusal_of(store_add_rule(s, net_, nothing)), "a rule must allow something"},
      {"rule to a role", refusal_of(store_add_rule(s, net_, to_role)),
       "roles apply to client devices; select machines by name, tag or *"},
      {"rule from a machine", refusal_of(store_add_rule(s, net_, from_machine)),
       "machines get ports only: host1 is a machine, and a rule from it cannot allow exec, shell; to let it reach "
       "ports of another machine, add a rule between machines, which needs signed rules"},
      {"rule to nobody", refusal_of(store_add_rule(s, net_, to_ghost)), "device ghost not found"},
      {"remove missing rule", refusal_of(store_remove_rule(s, net_, 77)), "rule 77 not found"},
      {"ports from a machine", refusal_of(store_add_port_rule(s, net_, ports_from_machine)),
       "rules between machines need signed rules: host1 is a machine, and rules for ports are for client devices; "
       "turn on signed rules, and then add a rule between machines"},
      {"remove missing port rule", refusal_of(store_remove_port_rule(s, net_, 78)), "rule 78 not found"},
      {"revoke missing key", refusal_of(store_remove_join_key(s, net_, "abcd", t0_ms)), "join key abcd not found"},
  };
  // EXPECT_EQ goes on after a mismatch, so one run names every row whose text has changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The longest lifetime ends where the registry's signed times still reach.
  const auto made = value_of(store_create_join_key(s, net_, longest, {}, t0_ms));
  // Lifetimes are given in seconds and ends kept in milliseconds, hence the factor 1000.
  EXPECT_EQ(made.expires_ms, t0_ms + max_key_lifetime_secs * 1000);
  // Lifetime times 999 is the moment when 99.9% of it has passed, so even the longest key must
  // still be live then.
  EXPECT_TRUE(value_of(store_join_key_live(s, made.key, t0_ms + max_key_lifetime_secs * 999)));
}

// One call for each kind of change that signed rules take away from the control plane. All of them
// have to give the same text, whatever else they would have checked.
TEST_F(Operations, SignedRulesRefuseEveryChangeTheyOwn) {
  auto s = store().lock();
  // The device has to join before the rules are signed, since making a join key is among the
  // changes refused afterwards.
  join(s, net_, 1);
  sign_rules(s, net_);
  proto::RuleSpec rule{proto::selector::Any{}, proto::selector::Any{}, {1}};
  proto::PortRuleSpec ports{proto::selector::Any{}, proto::selector::Any{}, {{{22, 22}}}};
  const std::string refusals[] = {
      refusal_of(store_add_user(s, net_, "ann@example.com", proto::Role::Admin, std::nullopt, t0_ms)),
      refusal_of(store_create_join_key(s, net_, {}, {}, t0_ms)),
      refusal_of(store_approve_device(s, net_, "host1")),
      refusal_of(store_set_device_tag(s, net_, "host1", {"web"}, {})),
      refusal_of(store_remove_device(s, net_, "host1")),
      refusal_of(store_add_rule(s, net_, rule)),
      refusal_of(store_add_port_rule(s, net_, ports)),
      refusal_of(store_set_dns(s, net_, {})),
      refusal_of(store_update_settings(s, net_, {.approve_devices = true})),
  };
  for (const auto& r : refusals) EXPECT_EQ(r, signed_refusal);
  // The refused store_set_dns would have raised the revision; 0 shows that it stopped before
  // writing.
  EXPECT_EQ(value_of(store_dns(s, net_)).revision, 0u) << "nothing written";
}

// A default spec makes a key for a single use. Uses and time are two separate limits, and the test
// drives one key into each.
TEST_F(Operations, SingleUseKeyIsRefusedTheSecondTimeAndReusableOnesAreNot) {
  auto s = store().lock();
  const std::string once = key_for(s, net_, {});
  value_of(store_join(s, once, device_id(1), info("a"), t0_ms));
  // Asked at the very time of the join, so it is the use that ended the key and not its age.
  EXPECT_FALSE(value_of(store_join_key_live(s, once, t0_ms)));
  EXPECT_EQ(refusal_of(store_join(s, once, device_id(2), info("b"), t0_ms)),
            "join key is invalid, already used or expired");

  const std::string many = key_for(s, net_, {.reusable = true, .lifetime_secs = 60});
  value_of(store_join(s, many, device_id(3), info("c"), t0_ms));
  value_of(store_join(s, many, device_id(4), info("d"), t0_ms));
  // The key lasts 60 seconds, and its end is no longer part of its life: at exactly t0_ms + 60'000
  // it is refused.
  EXPECT_EQ(refusal_of(store_join(s, many, device_id(5), info("e"), t0_ms + 60'000)),
            "join key is invalid, already used or expired")
      << "expired at its end";
  // Making the second key swept the used single-use one.
  const auto keys = value_of(store_list_join_keys(s, net_, t0_ms));
  // Only the reusable key is left in the list.
  ASSERT_EQ(keys.size(), 1u);
  // The joins of devices 3 and 4 count; the refused one of device 5 does not.
  EXPECT_EQ(keys[0].uses, 2u);
}

// Looks for the key twice: in its row, where only the hash may be, and in the raw bytes of the
// database files, where a copy in any other table or page would show.
TEST_F(Operations, KeysAreKeptOnlyAsTheirHash) {
  std::string key;
  {
    auto s = store().lock();
    key = key_for(s, net_, {});
  }
  ASSERT_TRUE(key.starts_with("qvk-"));
  // The prefix "qvk-" and 48 characters after it.
  EXPECT_EQ(key.size(), 4u + 48u);
  {
    auto s = store().lock();
    // No condition is needed, because the test has made just this one key.
    auto stmt = s.db().prepare("SELECT hash FROM join_keys");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    // The hash is taken over the whole text, prefix included. Hashing only the part after "qvk-"
    // would match no stored key.
    const crypto::Hash hash = crypto::blake3(crypto::as_bytes(key));
    EXPECT_EQ(stmt->blob(0), std::vector<std::uint8_t>(hash.begin(), hash.end()));
  }
  // No file of the database holds the key's text.
  store_.reset();
  // SQLite removes the journal when the last connection closes in good order, so a missing "-wal"
  // is normal and skipped.
  for (const char* suffix : {"", "-wal"}) {
    const std::filesystem::path file = path().string() + suffix;
    if (!std::filesystem::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searched without the prefix, so that a copy stored without "qvk-" is found as well.
    EXPECT_EQ(bytes.find(key.substr(4)), std::string::npos) << file;
  }
  // The store was closed above so that its files could be read at rest; this gives the fixture an
  // open one again.
  reopen();
}

// Follows device 1 through the joins that must be refused while it is enrolled, then through the
// one that renews it. Each refused attempt uses a good new key, so the refusal comes from the
// device and not from the key.
TEST_F(Operations, EnrolmentRules) {
  auto s = store().lock();
  value_of(store_add_user(s, net_, "ann@example.com", proto::Role::Member, std::nullopt, t0_ms));
  // The person comes from the key: store_join itself is not told whose device it is.
  const auto first = join(s, net_, 1, {.person = "ann@example.com"});
  EXPECT_EQ(first.device.name, "host1");
  EXPECT_EQ(first.person, "ann@example.com");
  EXPECT_EQ(first.host, 1);
  // The same device in another network.
  EXPECT_EQ(refusal_of(store_join(s, key_for(s, other_, {}), device_id(1), info("x"), t0_ms)),
            "this device is already enrolled in another network");
  // As another kind in the same network.
  EXPECT_EQ(
      refusal_of(store_join(s, key_for(s, net_, {.kind = proto::DeviceKind::Agent}), device_id(1), info("x"), t0_ms)),
      "this device is already enrolled as host1; remove it first");
  // For nobody, while it is Ann's.
  EXPECT_EQ(refusal_of(store_join(s, key_for(s, net_, {}), device_id(1), info("x"), t0_ms)),
            "this device belongs to somebody else here; an admin has to remove it first");
  // Renewal keeps the device and its name; a second host gets a unique name.
  const auto again = value_of(store_join(s, key_for(s, net_, {.person = "ann@example.com"}), device_id(1),
                                         info("host1"), t0_ms + 5));
  // The renewal carries the time of the second join. It went through because kind, network and
  // person all match the enrolment there is.
  EXPECT_EQ(again.renewed_ms, t0_ms + 5);
  const auto twin = value_of(store_join(s, key_for(s, net_, {}), device_id(2), info("host1"), t0_ms));
  // Device 2 reports the host name that device 1 holds, so it gets the first free number from 2
  // on.
  EXPECT_EQ(twin.device.name, "host1-2");
  // The refused joins and the renewal used up no host number, so the second device gets 2.
  EXPECT_EQ(twin.host, 2);
}

// A joining device takes the lowest host number free: after the last one
// while none is free below it, else the first gap a removal left.
TEST_F(Operations, AJoinTakesTheLowestFreeHostNumber) {
  auto s = store().lock();
  // Device ids, host names and host numbers run in step here, from 1 to 4; after the removals they
  // no longer do.
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_EQ(join(s, net_, n).host, n);
  value_of(store_remove_device(s, net_, "host2"));
  value_of(store_remove_device(s, net_, "host3"));
  // Numbers 2 and 3 are free. Device 5 takes 2, device 6 takes 3, and device 7 gets 5 because 4 is
  // still held.
  EXPECT_EQ(join(s, net_, 5).host, 2);
  EXPECT_EQ(join(s, net_, 6).host, 3);
  EXPECT_EQ(join(s, net_, 7).host, 5);
  // The device named host7 holds number 5, the highest one. Freeing it must bring 5 back rather
  // than move on to 6.
  value_of(store_remove_device(s, net_, "host7"));
  EXPECT_EQ(join(s, net_, 8).host, 5);
  // Numbers are the network's own.
  EXPECT_EQ(join(s, other_, 9).host, 1);
}

// The lowest free host number stays exact however a number comes back:
// each way of removing a device (cascades included), another program's
// removal through a connection of its own, and joins that a transaction or
// a group commit's refusal rolled back after they had moved on.
TEST_F(Operations, EveryWayANumberComesBackLeavesItTheNextJoins) {
  const std::string person = "pat@example.com";
  // Enrols devices `id` and `id` + 1 and answers false at the first join that fails. It leaves the
  // verdict to its caller because it runs inside transactions, which have to be ended properly
  // whatever happens.
  auto two_joins_then = [&](LockedStore& s, const std::string& network, std::uint8_t id) {
    for (std::uint8_t n = id; n < id + 2; ++n) {
      auto joined = store_join(s, key_for(s, network, {}), device_id(n), info("gone" + std::to_string(n)), t0_ms);
      if (!joined) return false;
    }
    return true;
  };
  // Each case starts from a network whose numbers 1 to 4 are held. `give_back` gets the network
  // and the id of its first device, and `next` is the number the next join must get: 2 where
  // device host2 went, 5 where only later joins were undone.
  const struct {
    const char* way;
    std::function<void(const std::string& network, std::uint8_t id)> give_back;
    std::uint16_t next;
  } cases[] = {
      {"device removed",
       [&](const std::string& network, std::uint8_t) {
         // Every give_back takes the lock it needs by itself, so the loop below must not hold it
         // during the call.
         auto s = store().lock();
         value_of(store_remove_device(s, network, "host2"));
       },
       2},
      {"waiting device refused",
       [&](const std::string&, std::uint8_t id) {
         auto s = store().lock();
         // The device with the second id is the one enrolled without approval, which is what can
         // be refused.
         value_of(store_refuse_device(s, device_id(id + 1)));
       },
       2},
      {"its person removed",
       [&](const std::string& network, std::uint8_t) {
         auto s = store().lock();
         // No device is named here: host2 goes because it belongs to the person.
         value_of(store_remove_user(s, network, person));
       },
       2},
      {"removed by another connection",
       [&](const std::string& network, std::uint8_t) {
         // A second store on the same file has its own connection and its own lock. The first
         // store sees nothing of this removal but the changed rows, so a number it remembered
         // without checking them would be wrong. `s` is declared after `other` and so lets the
         // lock go before that store is closed.
         auto other = store_open(path());
         ASSERT_TRUE(other) << other.error().display();
         auto s = (*other)->lock();
         value_of(store_remove_device(s, network, "host2"));
       },
       2},
      {"joins rolled back",
       [&](const std::string& network, std::uint8_t id) {
         auto s = store().lock();
         // Inside the transaction the two joins take 5 and 6, and the refusal then undoes both.
         // Whatever the store remembered of the next free number has to go back with them.
         auto done = store_transaction(s, [&]() -> StoreResult<void> {
           if (!two_joins_then(s, network, id + 10)) return refuse(StoreError::invalid("join failed"));
           return refuse(StoreError::invalid("rolled back on purpose"));
         });
         EXPECT_FALSE(done);
       },
       5},
      {"joins of refused group steps",
       [&](const std::string& network, std::uint8_t id) {
         auto kept = store().commit_together([&](LockedStore& s) {
           // EXPECT_TRUE and not ASSERT_TRUE, since an assertion that returns can only stand in a
           // function returning void, and these steps answer a bool.
           EXPECT_TRUE(two_joins_then(s, network, id + 10));
           return false;
         });
         ASSERT_TRUE(kept) << kept.error().display();
         EXPECT_FALSE(*kept);
       },
       5},
  };
  std::uint8_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    const std::uint8_t first = id;
    // Each case has 20 ids to itself: six for its own devices, and the joins that are undone use
    // the 11th and 12th. A device can be enrolled in one network only, so ids must not meet across
    // cases.
    id += 20;
    const std::string name = fmt::format("net{}", first);
    std::string network;
    {
      auto s = store().lock();
      network = value_of(store_create_network(s, name, InitialPolicy::DenyAll, std::nullopt, t0_ms));
      value_of(store_add_user(s, network, person, proto::Role::Member, std::nullopt, t0_ms));
      EXPECT_EQ(join(s, network, first).host, 1);
      // Enrolled without approval, so that one case can refuse it, and for the person, so that
      // another can remove it with them. It is named host2 in every network, whatever its id.
      const auto waiting = value_of(
          store_enrol_for_person(s, network, person, device_id(first + 1), info("host2"), {false, ""}, t0_ms));
      // A device that still waits for approval holds a host number already.
      EXPECT_EQ(waiting.host, 2);
      EXPECT_EQ(join(s, network, first + 2).host, 3);
      EXPECT_EQ(join(s, network, first + 3).host, 4);
    }
    c.give_back(network, first);
    auto s = store().lock();
    EXPECT_EQ(join(s, network, first + 4).host, c.next);
    // The join after that checks that the search goes on correctly. Once 2 is filled, 3 and 4 are
    // still held and 5 comes next; where 5 was given out, 6 follows.
    EXPECT_EQ(join(s, network, first + 5).host, c.next == 2 ? 5 : 6);
  }
}

// Devices with one host name are told apart by the lowest free number from
// 2 on: names that only look numbered ("web-02", "web-x", "web-3-1") or
// merely start alike ("webby") hold no number, a removed device keeps its
// number while its network keeps activity (here for ever), and each network
// counts its own.
TEST_F(Operations, ATwinHostNameTakesTheLowestFreeNumber) {
  auto s = store().lock();
  // Every join needs a new device, because one that is already enrolled would be renewed and keep
  // its name.
  std::uint8_t next_id = 1;
  auto named = [&](const std::string& network, const std::string& host) {
    return value_of(store_join(s, key_for(s, network, {}), device_id(next_id++), info(host), t0_ms)).device.name;
  };
  // All these names are free and stay as reported. Only "web-4" is of the form that holds a number
  // for "web".
  for (const char* host : {"web-02", "web-x", "web-3-1", "webby", "web-4"}) EXPECT_EQ(named(net_, host), host);
  // The numbers run on from row to row: 2 and 3 are free, 4 is held by "web-4", so "Web", compared
  // without regard to case, becomes web-5. Removing web-3 or web frees nothing, and the next joins
  // get 6, 7 and 8.
  const struct {
    const char* host;
    const char* removed;  // before the join
    const char* name;
  } cases[] = {
      {"web", nullptr, "web"},
      {"web", nullptr, "web-2"},
      {"web", nullptr, "web-3"},
      {"Web", nullptr, "web-5"},
      {"web", "web-3", "web-6"},
      {"web", "web", "web-7"},
      {"web", nullptr, "web-8"},
  };
  for (const auto& c : cases) {
    if (c.removed) value_of(store_remove_device(s, net_, c.removed));
    // `removed` may be null, and a null pointer must not be written to a stream as text, hence the
    // word in its place.
    EXPECT_EQ(named(net_, c.host), c.name) << c.host << " after removing " << (c.removed ? c.removed : "none");
  }
  EXPECT_EQ(named(other_, "web"), "web");
}

// The trail names devices by name: a name that a removed device had is no
// other device's while the network keeps activity that may hold it, however
// the device went (removed, refused while waiting, with its person). The
// device itself may come back to it, and once its records may be gone, so
// may anyone.
TEST_F(Operations, ARemovedDevicesNameStaysItsOwnWhileItsActivityIsKept) {
  auto s = store().lock();
  // `person` is set only where the device has to belong to somebody in order to go with them.
  const struct {
    const char* how;
    std::string host;
    std::function<void(const proto::EndpointId&)> remove;
    std::optional<std::string> person;
  } ways[] = {
      {"removed", "vm-a",
       [&](const proto::EndpointId& id) { value_of(store_remove_device(s, net_, crypto::to_hex(id))); }},
      {"refused", "vm-b", [&](const proto::EndpointId& id) { value_of(store_refuse_device(s, id)); }},
      {"with its person", "vm-c",
       [&](const proto::EndpointId&) { value_of(store_remove_user(s, net_, "ann@example.com")); },
       "ann@example.com"},
  };
  std::uint8_t n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    const std::string& host = way.host;
    // Each round uses two new ids: the device that goes, and below the newcomer that asks for its
    // name.
    const auto gone = device_id(++n);
    if (way.person) value_of(store_add_user(s, net_, *way.person, proto::Role::Member, std::nullopt, t0_ms));
    // Left waiting for approval in every round, since a device can be refused only while it waits;
    // the other two ways work on a waiting device as well.
    const auto first = value_of(
        store_enrol_device(s, net_, gone, info(host), proto::DeviceKind::Client, proto::Role::Member, way.person,
                           {.approved_at_once = false}, t0_ms));
    EXPECT_EQ(first.device.name, host);
    way.remove(gone);
    ASSERT_FALSE(value_of(store_get_device(s, gone)));
    // The name is on no device now, yet the newcomer gets the "-2" form, because the name is still
    // kept for the device that had it.
    const auto next = value_of(store_join(s, key_for(s, net_, {}), device_id(++n), info(host), t0_ms));
    EXPECT_EQ(next.device.name, host + "-2");
    value_of(store_remove_device(s, net_, host + "-2"));
    // What counts is the device's id: the same host name that was kept from the newcomer is given
    // to the device that had it before.
    const auto back = value_of(store_join(s, key_for(s, net_, {}), gone, info(host), t0_ms));
    EXPECT_EQ(back.device.name, host) << "its own name back";
  }

  // A network that keeps 30 days of activity: 30 days after the removal
  // the name may be another's.
  const auto wall_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // store_remove_device takes no time, so this part counts from the real clock instead of t0_ms.
  // Until here the network kept its activity without end.
  value_of(store_set_keep_days(s, net_, 30, wall_ms, nullptr));
  value_of(store_join(s, key_for(s, net_, {}), device_id(50), info("db"), wall_ms));
  value_of(store_remove_device(s, net_, "db"));
  constexpr std::uint64_t day_ms = 86'400'000;
  // A day to either side of the 30 leaves room for the moments between reading the clock and the
  // removal. After 29 days the name is still held, so device 51 gets db-2; after 31 days device 52
  // gets db itself.
  EXPECT_EQ(value_of(store_join(s, key_for(s, net_, {}), device_id(51), info("db"), wall_ms + 29 * day_ms)).device.name,
            "db-2");
  EXPECT_EQ(value_of(store_join(s, key_for(s, net_, {}), device_id(52), info("db"), wall_ms + 31 * day_ms)).device.name,
            "db");
  // Names are the network's own.
  EXPECT_EQ(value_of(store_join(s, key_for(s, other_, {}), device_id(53), info("vm-a"), t0_ms)).device.name, "vm-a");
}

// A device's tags are one text in its row, words apart; every way of reading
// the row gives them back in their order, whatever white space is between.
TEST_F(Operations, TagsAreReadBackWordByWord) {
  auto s = store().lock();
  const auto id = join(s, net_, 1).device.id;
  struct Case {
    std::string stored;
    std::vector<std::string> tags;
  };
  // Text of nothing but white space gives no tags, not empty ones, and a run of several characters
  // separates just once. The last case has the rarer separators: vertical tab, form feed and
  // carriage return.
  const std::vector<Case> cases{
      {"", {}},
      {"   ", {}},
      {"web", {"web"}},
      {"web db", {"web", "db"}},
      {"  web\t\tdb \n", {"web", "db"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    // Written straight into the row, because store_set_device_tag takes single words and would not
    // let such spacing through.
    ASSERT_TRUE(s.db().execute("UPDATE devices SET tags = ?2 WHERE id = ?1", id, c.stored));
    const auto listed = value_of(store_list_stored_devices(s, net_));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].device.tags, c.tags) << "stored: '" << c.stored << "'";
  }
  // Empties the row first: the call after it adds to the tags that are there, and the last case
  // left four.
  ASSERT_TRUE(s.db().execute("UPDATE devices SET tags = '' WHERE id = ?1", id));
  value_of(store_set_device_tag(s, net_, "host1", {"web", "db"}, {}));
  EXPECT_EQ(value_of(store_list_stored_devices(s, net_))[0].device.tags, (std::vector<std::string>{"web", "db"}));
}

TEST_F(Operations, WaitingDeviceIsApprovedOnceByNameOrId) {
  auto s = store().lock();
  // With this setting on, a join by key leaves the device waiting instead of active.
  value_of(store_update_settings(s, net_, {.approve_devices = true}));
  EXPECT_EQ(join(s, net_, 1).device.status, proto::DeviceStatus::Pending);
  // By its id in upper-case hex with white space around: ids compare in lower case.
  const auto hex = fmt::format("{:02X}", 1);
  std::string id;
  // The id is 32 bytes, so this makes 64 hex digits.
  for (int i = 0; i < 32; ++i) id += hex;
  // The space before the id and the tab after it have to be trimmed before the comparison.
  EXPECT_EQ(value_of(store_approve_device(s, net_, " " + id + "\t")).device.status, proto::DeviceStatus::Active);
  // Approved by id above and now named by its host name: both lead to the same device, which no
  // longer waits.
  EXPECT_EQ(refusal_of(store_approve_device(s, net_, "host1")), "host1 is not waiting for approval");
}

// Runs the same setup twice: first with its last step made to fail, then for real. The second run
// also shows that the first left nothing in its way, as the name "lab" is still free.
TEST_F(Operations, NetworkCreateIsOneTransaction) {
  auto key = crypto::SecretKey::generate();
  {
    auto s = store().lock();
    // The last step, the first admin key, fails: nothing of the network may stay.
    ASSERT_TRUE(s.db().exec(
        "CREATE TRIGGER no_keys BEFORE INSERT ON join_keys BEGIN SELECT RAISE(ABORT, 'no keys today'); END"));
    const auto r = store_set_up_network(s, {.name = "lab", .admin_email = "ann@example.com"}, key, t0_ms);
    // The text is built from the store's prefix for database errors, the path of the file, and the
    // message that the trigger raised.
    EXPECT_EQ(refusal_of(r), "database: " + path().string() + ": no keys today");
    EXPECT_EQ(refusal_of(store_network_id(s, "lab")), "network lab not found");
    // Counted over all networks: the two of the fixture were made without people, notes or rules,
    // so any row would come from the failed setup.
    for (const char* table : {"users", "audit", "rules"}) {
      auto stmt = s.db().prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
      ASSERT_TRUE(stmt && stmt->step().value_or(false));
      EXPECT_EQ(stmt->int64(0), 0) << table;
    }
    // Without this the second run would fail at its last step as well.
    ASSERT_TRUE(s.db().exec("DROP TRIGGER no_keys"));
  }
  auto s = store().lock();
  const auto made = value_of(store_set_up_network(s, {.name = "lab", .admin_email = "Ann@example.com"}, key, t0_ms));
  EXPECT_EQ(made.label, store_unique_label("lab", made.id));
  EXPECT_EQ(value_of(store_dns(s, made.id)).settings.domain, made.label);
  EXPECT_EQ(made.admin->email, "ann@example.com");
  EXPECT_EQ(made.key.info.role, proto::Role::Admin);
  // Seven days in milliseconds, 7 x 86'400'000, which is the longest that a key for an admin may
  // last.
  EXPECT_EQ(made.key.expires_ms, t0_ms + 604'800'000);
  EXPECT_EQ(made.key.info.user, "ann@example.com");
  // The notes are chained and signed with the server's key.
  const auto notes = value_of(store_query_audit(s, made.id, {.source = "control", .oldest_first = true}));
  // Oldest first, so that notes[0] is the start of the chain and notes[1] the note that follows
  // it.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(std::get<proto::audit_event::Control>(notes[0].signed_.record.event).action,
            "network lab created with quorvel-control");
  EXPECT_EQ(std::get<proto::audit_event::Control>(notes[1].signed_.record.event).action,
            "added ann@example.com as admin with quorvel-control");
  // A note's hash covers its encoded record without the signature, and the next note carries that
  // hash as `prev`. Changing an older record would therefore break the link to the one after it.
  const auto first_hash = crypto::blake3(proto::encode_body(notes[0].signed_.record));
  EXPECT_EQ(notes[1].signed_.record.prev, first_hash);
  EXPECT_EQ(notes[1].signed_.record.seq, 2u);
  // What is signed is the context's bytes followed by the record's hash, in this order. The
  // context keeps a signature made for an audit record from passing as one made for another
  // purpose.
  std::vector<std::uint8_t> message(crypto::contexts::audit_record_signing.begin(),
                                    crypto::contexts::audit_record_signing.end());
  const auto second_hash = crypto::blake3(proto::encode_body(notes[1].signed_.record));
  message.insert(message.end(), second_hash.begin(), second_hash.end());
  // Checked with the public half of the key that was handed to store_set_up_network.
  EXPECT_TRUE(crypto::verify_signature(key.public_key(), message, notes[1].signed_.sig));
}

// A label is the name's usable part, a dash and the first four characters of the id in lower case.
// An address counts up to its "@", a name with nothing usable becomes "network", and an empty id
// is filled with zeros. The long name is cut to 58 letters, since 58 + 5 = 63 is the most a DNS
// label may have.
TEST(Labels, UniqueLabelIsCutAndTrimmed) {
  const struct {
    std::string name, id, want;
  } cases[] = {
      {"office", "ABCDEF12", "office-abcd"},
      {"ann@example.com", "1234", "ann-1234"},
      {"!!!", "", "network-0000"},
      {std::string(59, 'a') + "-b", "9999", std::string(58, 'a') + "-9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_unique_label(c.name, c.id), c.want) << c.name;
}

// Each setting is read back right after it was written, and one is damaged on purpose to see that
// its reader says which setting it was.
TEST_F(Operations, ServerSettingsReadBackAndDamageIsNamed) {
  auto s = store().lock();
  EXPECT_FALSE(value_of(store_email_config(s)));
  EmailConfig config{Smtp{"mail.example.com", 587, "u", "secret", "q@example.com"}, {"example.com"}, false};
  value_of(store_set_email_config(s, config));
  EXPECT_EQ(value_of(store_email_config(s)), config);
  value_of(store_set_email_config(s, std::nullopt));
  EXPECT_FALSE(value_of(store_email_config(s))) << "cleared is the empty text";
  // Well-formed JSON, but with a number where the website's address should be text, so reading has
  // to fail on the type.
  value_of(store_set_setting(s, "console", "{\"address\":1}"));
  // Only the start is compared; what follows "expected" is left open.
  EXPECT_TRUE(refusal_of(store_website(s)).starts_with("the website: invalid type: integer `1`, expected"));
  value_of(store_save_control_addrs(s, {"https://relay.example/"}, {"192.0.2.1:7777"}));
  const auto addrs = value_of(store_control_addrs(s));
  EXPECT_EQ(addrs.relays, std::vector<std::string>{"https://relay.example/"});
  EXPECT_EQ(addrs.direct, std::vector<std::string>{"192.0.2.1:7777"});
  // The blank entry is dropped, and the others keep their order.
  value_of(store_set_relays(s, {"https://a.example/", " ", "https://b.example/"}));
  EXPECT_EQ(value_of(store_relays(s)), (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}

TEST_F(Operations, DamagedDnsSettingsAreReportedNotReplaced) {
  auto s = store().lock();
  // Put into the row directly: this is valid JSON whose "servers" is a number instead of a list.
  // The read must name the damage, since answering with default settings would make it look as if
  // none had been set.
  ASSERT_TRUE(s.db().execute("UPDATE networks SET dns = '{\"servers\": 5}' WHERE id = ?1", net_));
  EXPECT_EQ(refusal_of(store_dns(s, net_)),
            "the stored DNS settings are damaged: invalid type: integer `5`, expected a sequence at line 1 column 14");
}

// The answer carries the rules that went with the device, so that a caller can tell which ones
// they were.
TEST_F(Operations, RemovingADeviceTakesItsRulesInOneGo) {
  auto s = store().lock();
  // An agent, because the rules below select their target among the machines.
  join(s, net_, 1, {.kind = proto::DeviceKind::Agent});
  value_of(store_add_rule(s, net_, {proto::selector::Any{}, proto::selector::Device{"host1"}, {7}}));
  value_of(store_add_port_rule(s, net_, {proto::selector::Any{}, proto::selector::Device{"host1"}, {{{80, 80}}}}));
  // Names no device and must outlive the removal: of two rules one goes and one stays, while the
  // only port rule goes.
  value_of(store_add_rule(s, net_, {proto::selector::Any{}, proto::selector::Any{}, {1}}));
  const auto removed = value_of(store_remove_device(s, net_, "host1"));
  EXPECT_EQ(removed.rules.size(), 1u);
  EXPECT_EQ(removed.port_rules.size(), 1u);
  EXPECT_EQ(value_of(store_rules(s, net_)).size(), 1u);
  EXPECT_TRUE(value_of(store_port_rules(s, net_)).empty());
  EXPECT_FALSE(value_of(store_get_device(s, device_id(1))));
}

}  // namespace
}  // namespace quorvel::store
