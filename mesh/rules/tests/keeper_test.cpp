/*
 * Tests the keeper, which holds a device's accepted rules in memory and, when given a folder, in
 * the file signed_rules there. The tests drive it through accepting versions, applying a proposal
 * of its own, joining, leaving and resetting, and then look at its state, the file or both.
 * Changes go through functions that take the keeper, while tests that touch its state directly
 * take state_mutex where another thread or a refused save is involved. Device ids differ between
 * tests because a keeper outlives the test that made it.
 */
#include "mesh/rules/keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/private_file.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/rules/tests/rules_fixture.hpp"

namespace quorvel::mesh::rules {
namespace {

namespace fs = std::filesystem;
using testing::Network;

// A folder of its own for a test, removed with its content when the test ends, also when an ASSERT
// leaves early.
struct TempDir {
  fs::path path;
  TempDir() {
    // An array and not a pointer to the literal, because mkdtemp writes the name it chose over the
    // X's.
    char tmpl[] = "/tmp/qv-keeper-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// An id made of one repeated byte. It serves for tests where the device signs nothing; those that
// sign use the admin's real key.
Bytes32 id_of(std::uint8_t n) {
  Bytes32 id{};
  id.fill(n);
  return id;
}

TEST(RulesKeeper, KeepsAcceptedRulesInItsFileAndLoadsThemAgain) {
  TempDir dir;
  Network net;
  const Bytes32 me = id_of(0x31);
  auto k = shared_keeper(me, net.rules.document.id, dir.path);
  auto first = keeper_accept_versions(
      *k,
      testing::as_trust_state(NextVersion{net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}}));
  ASSERT_TRUE(first) << first.error().text();
  // Two answers in one: the result tells whether the versions were accepted, and the value in it
  // whether they changed anything. The second call below succeeds with false.
  EXPECT_TRUE(*first);
  EXPECT_EQ(k->state.name, "home");
  ASSERT_TRUE(fs::exists(dir.path / "signed_rules"));
  // Masking with perms::all leaves the read, write and execute bits, so this demands exactly 0600.
  EXPECT_EQ(fs::status(dir.path / "signed_rules").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The same state again changes nothing.
  auto again = keeper_accept_versions(
      *k,
      testing::as_trust_state(NextVersion{net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}}));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Another process (another device id here) reads the file.
  auto other = shared_keeper(id_of(0x32), net.rules.document.id, dir.path);
  auto rules = keeper_rules(*other);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, net.rules);
  EXPECT_FALSE(other->state.load_error);
}

TEST(RulesKeeper, DamagedOrForeignFilesAreRefusedAndNeverOverwritten) {
  Network net;
  const ByteString good = encode_saved_rules(net.rules.document.id, SavedRules{"home", {}, net.rules.headers,
                                                                               net.rules.document_bytes,
                                                                               net.rules.directory_bytes, {}, {}, {}});
  // The file starts with the network's id, so one flipped bit there makes it another network's.
  // The 40 bytes of the next case keep the 32 of the id and 8 more.
  ByteString foreign = good;
  foreign[0] ^= 1;
  ByteString cut(good.begin(), good.begin() + 40);
  ByteString bad_chain = good;
  bad_chain[bad_chain.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    ByteString bytes;
  };
  // A new device id for each file, so that a new keeper is made and reads it.
  std::uint8_t device = 0x40;
  for (const Case& c :
       {Case{"another network's id", foreign}, Case{"cut short", cut}, Case{"damaged inside", bad_chain}}) {
    TempDir dir;
    const fs::path file = dir.path / "signed_rules";
    ASSERT_TRUE(write_private_file(file, c.bytes));
    auto k = shared_keeper(id_of(device++), net.rules.document.id, dir.path);
    std::lock_guard lock(k->state_mutex);
    ASSERT_TRUE(k->state.load_error) << c.what;
    EXPECT_FALSE(k->state.rules) << c.what;
    // A bit flipped in the middle can hit different fields, so for that case only the presence of
    // an error is checked, not its words.
    if (std::string(c.what) != "damaged inside") {
      EXPECT_EQ(*k->state.load_error, file.string() + " is damaged") << c.what;
    }
    // A keeper that could not read its file has no rules in memory, and saving would replace the
    // file with that. The save is refused and repeats the load error, and the bytes on disk stay
    // as they were. It is called with state_mutex already held.
    auto saved = keeper_save(*k, k->state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "the saved rules are damaged: " + *k->state.load_error);
    EXPECT_EQ(*read_file(file), c.bytes) << c.what;
  }
}

TEST(RulesKeeper, AppliedOwnProposalKeepsItsListOfPeopleForTheNextDraft) {
  TempDir dir;
  Network net;
  auto k = shared_keeper(net.admin.public_key(), net.rules.document.id, dir.path);
  ASSERT_TRUE(
      keeper_accept_versions(*k, testing::as_trust_state(NextVersion{
                                     net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}})));
  // Adding a person changes the directory, so the held one no longer fits.
  auto draft = begin_draft(*keeper_rules(*k), net.admin.public_key(), testing::t0 + 10);
  ASSERT_TRUE(draft);
  ASSERT_TRUE(add_person_draft(*draft, "bob@example.com", "Bob", Role::Member));
  auto proposal = make_next_version(std::move(*draft), keeper_rules(*k).get(), net.admin);
  ASSERT_TRUE(proposal) << proposal.error().text();
  // The result can succeed and still hold no version, so both layers are checked before **proposal
  // is used.
  ASSERT_TRUE(*proposal);
  auto applied = keeper_apply_proposed_version(*k, **proposal);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(*applied);
  auto rules = keeper_rules(*k);
  // The directory must have come in with the proposal: the next draft takes its list of people
  // from it, and there Bob follows Alice as the second.
  ASSERT_TRUE(rules->directory);
  EXPECT_EQ(rules->directory->people.size(), 2u);
  auto next = begin_draft(*rules, net.admin.public_key(), testing::t0 + 20);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->directory.people[1].email, "bob@example.com");
}

TEST(RulesKeeper, ProposalSignedByTheRecoveryKeyOnlyComesFromTheControlPlane) {
  Network net;
  auto k = shared_keeper(id_of(0x51), net.rules.document.id, std::nullopt);
  ASSERT_TRUE(
      keeper_accept_versions(*k, testing::as_trust_state(NextVersion{
                                     net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}})));
  NextVersion v2 = net.next([](Draft& d) { d.document.devices[1].tags = {"x"}; }, testing::t0 + 10);
  // The header stays the same and only its signature is replaced, now made with the nas key. That
  // sends the proposal down the recovery path, which this function refuses, and the keeper stays
  // at version 1.
  v2.headers[0] = sign_header(net.nas, v2.headers[0].header);
  auto r = keeper_apply_proposed_version(*k, v2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a recovery code was used, and only the control plane can bring that version of the rules");
  EXPECT_EQ(keeper_rules(*k)->newest_number(), 1u);
}

TEST(RulesKeeper, AskedVersionMustOpenTheFirstChain) {
  Network net;
  auto k = shared_keeper(id_of(0x61), net.rules.document.id, std::nullopt);
  {
    std::lock_guard lock(k->state_mutex);
    k->state.asked = Asked{5, {}};
  }
  auto r = keeper_accept_versions(*k, testing::as_trust_state(NextVersion{net.rules.headers, net.rules.document_bytes,
                                                                          net.rules.directory_bytes, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "these are not the rules that this device's ticket is for");
}

// A keeper of `device` in `dir` that accepted the network's rules.
std::shared_ptr<Keeper> keeper_holding(const Network& net, std::uint8_t device, const fs::path& dir) {
  auto k = shared_keeper(id_of(device), net.rules.document.id, dir);
  auto accepted = keeper_accept_versions(*k, testing::as_trust_state(NextVersion{
                                                 net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}}));
  EXPECT_TRUE(accepted) << accepted.error().text();
  return k;
}

TEST(RulesKeeper, JoinWithAnotherNameIsRefusedWithoutATicket) {
  TempDir dir;
  Network net;
  auto k = keeper_holding(net, 0x71, dir.path);
  // The name is compared with the one in the held rules. On a mismatch without a ticket the rules
  // stay, and joining under the old name still works afterwards.
  auto r = keeper_join(*k, "work", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "this device still belongs to the network home, whose rules are signed, and the control plane says that it "
            "is work now. If you mean to change networks, leave home first");
  EXPECT_TRUE(keeper_rules(*k));
  EXPECT_TRUE(keeper_join(*k, "home", std::nullopt, std::nullopt));
}

// Leaving is for good: what the device's tasks begun before it left bring
// in afterwards (versions from the control plane, a change put back after it
// failed) puts no rules back, and the next join starts with none.
TEST(RulesKeeper, AfterLeavingLateWorkBringsNoRulesBack) {
  TempDir dir;
  Network net;
  auto k = keeper_holding(net, 0x73, dir.path);
  // A join returns a snapshot of the keeper, with which a caller can undo it. Here it stands for
  // work begun before the device left.
  auto snapshot = keeper_join(*k, "home", std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot);
  // Takes just the folder, yet the keeper using that folder is emptied as well, as the checks
  // below show.
  forget_saved_rules(dir.path);
  // False here means that the call failed, not that it succeeded without a change.
  EXPECT_FALSE(keeper_accept_versions(*k, testing::as_trust_state(NextVersion{
                                              net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}})));
  restore_keeper(*k, *snapshot);
  EXPECT_FALSE(keeper_rules(*k));
  EXPECT_FALSE(fs::exists(dir.path / "signed_rules"));
  // The other name is accepted now, unlike in the test before, because no rules are held that
  // could contradict it. The join also ends the refusal of versions.
  auto joined = keeper_join(*k, "work", std::nullopt, std::nullopt);
  EXPECT_TRUE(joined) << joined.error().text();
  EXPECT_TRUE(keeper_accept_versions(*k, testing::as_trust_state(NextVersion{
                                             net.rules.headers, net.rules.document_bytes, net.rules.directory_bytes, {}})));
}

// Putting the saved file back removes it and writes it again under the
// folder's lock. A reset that looks for the file meanwhile must wait for that
// lock, or it takes the moment between for a file someone deleted and the
// device forgets its network's rules.
TEST(RulesKeeper, AResetNeverTakesAFileBeingPutBackForADeletedOne) {
  TempDir dir;
  Network net;
  auto k = keeper_holding(net, 0x72, dir.path);
  auto snapshot = keeper_join(*k, "home", std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot);
  // Without a saved file in the snapshot, putting it back would write nothing and the test would
  // check nothing.
  ASSERT_TRUE(snapshot->file);
  std::atomic<bool> stop{false};
  std::thread putting_back([&] {
    while (!stop) restore_keeper(*k, *snapshot);
  });
  int forgotten = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Resets race with the other thread for half a second, or until the rules are found missing
  // once. The lock is taken after each reset, just to read the state, and is given up at the end
  // of the round.
  while (std::chrono::steady_clock::now() < until && forgotten == 0) {
    keeper_reset(*k);
    std::lock_guard lock(k->state_mutex);
    if (!k->state.rules) ++forgotten;
  }
  stop = true;
  // The thread uses k and snapshot by reference, and destroying a std::thread that was not joined
  // ends the process, so it is joined before the checks.
  putting_back.join();
  EXPECT_EQ(forgotten, 0);
  EXPECT_TRUE(keeper_rules(*k));
}

}  // namespace
}  // namespace quorvel::mesh::rules
