/*
 * Runs the release store directly on a temporary folder, without a server. The tests put records
 * and payloads in place, damage or remove some, and check what the store still returns, what
 * pruning leaves on disk and how a record gets replaced. An unusable record shows up as an empty
 * result and not as an error, so most checks are on presence.
 */
#include "control/updates/release_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "control/updates/tests/release_fixture.hpp"

namespace quorvel::updates {
namespace {

namespace fs = std::filesystem;
using testing::UpdatesFolder;
using testing::write_bytes;
using testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using ReleaseStoreTest = UpdatesFolder;

TEST_F(ReleaseStoreTest, RecordsThatFailACheckReadAsAbsent) {
  auto current = place_current("macos", 7);
  ASSERT_TRUE(store.current_release("macos"));
  EXPECT_EQ(*store.current_release("macos"), current);

  // Another target's record under this name, a foreign key, garbage, a Dev
  // record as the stable one.
  write_bytes(dir / "linux-x86_64.release", proto::encode_body(current));
  EXPECT_FALSE(store.current_release("linux-x86_64"));
  // The same folder read with another public key: the files are unchanged, so the signature check
  // makes the difference.
  ReleaseStore foreign(dir, crypto::SecretKey::generate().public_key());
  EXPECT_FALSE(foreign.current_release("macos"));
  write_file(dir / "windows-x86_64.release", "not a record");
  EXPECT_FALSE(store.current_release("windows-x86_64"));
  write_bytes(dir / "macos.stable", proto::encode_body(proto::ChannelRelease{proto::UpdateChannel::Dev, current, {}}));
  EXPECT_FALSE(store.stable_release("macos"));
  // Overwrites the Dev record from the step before, which shows that the refusal came from the
  // record and not from the payload.
  place_stable(current);
  EXPECT_TRUE(store.stable_release("macos"));

  // The payload gone, or a folder in its place: the record is orphaned.
  fs::remove(store.payload_path(current.release));
  // Both records name the same payload file, so removing it takes away the dev and the stable
  // release together.
  EXPECT_FALSE(store.current_release("macos"));
  EXPECT_FALSE(store.stable_release("macos"));
  // Something exists at the payload's path again, but it has to be a file to count.
  fs::create_directory(store.payload_path(current.release));
  EXPECT_FALSE(store.current_release("macos"));
}

TEST_F(ReleaseStoreTest, WhatEachChannelIsOffered) {
  auto mac = place_current("macos", 5);
  auto notes = place_current("notes", 5);
  // Leaves linux-x86_64 with build 4 on stable and build 5 on dev, so the two channels must give
  // different answers.
  place_stable(place_build("linux-x86_64", 4));
  place_current("linux-x86_64", 5);

  auto dev_mac = store.release_for_channel("macos", false);
  ASSERT_TRUE(dev_mac);
  EXPECT_EQ(dev_mac->channel, proto::UpdateChannel::Dev);
  EXPECT_TRUE(dev_mac->channel_sig.empty());
  EXPECT_EQ(dev_mac->signed_, mac);
  EXPECT_FALSE(store.release_for_channel("macos", true));  // no stable platform release
  // Notes have no stable record here, yet stable is offered their dev release. A platform in the
  // same position, macos above, gets nothing.
  auto stable_notes = store.release_for_channel("notes", true);
  ASSERT_TRUE(stable_notes);
  EXPECT_EQ(stable_notes->channel, proto::UpdateChannel::Dev);
  EXPECT_EQ(stable_notes->signed_, notes);
  EXPECT_EQ(store.release_for_channel("linux-x86_64", true)->signed_.release.build, 4u);
  EXPECT_EQ(store.release_for_channel("linux-x86_64", false)->signed_.release.build, 5u);
  EXPECT_FALSE(store.release_for_channel("unknown", false));
}

TEST_F(ReleaseStoreTest, ReleaseOfBuildPrefersTheCurrentRecord) {
  place_build("macos", 3);
  auto current = place_current("macos", 4);
  // Without its archived record, build 4 can be found through macos.release alone; build 3 is the
  // opposite case, with an archived record and no current one.
  fs::remove(dir / ReleaseStore::archive_name("macos", 4));
  EXPECT_EQ(store.release_of_build("macos", 4), current);
  EXPECT_EQ(store.release_of_build("macos", 3)->release.build, 3u);
  EXPECT_FALSE(store.release_of_build("macos", 2));
}

TEST_F(ReleaseStoreTest, PruningKeepsTenArchivedBuildsAndWhatCurrentAndStableName) {
  for (std::uint64_t b = 1; b <= 12; ++b) place_build("macos", b);
  auto current = place_current("macos", 12);
  // Signs the record of build 1 without writing files; its payload is there from the loop above.
  auto old_stable = signed_of("macos", 1);
  place_stable(old_stable);  // build 1 stays through the stable record
  write_file(dir / "macos.tmp", "x");
  write_file(dir / "macos", "x");
  // Shares the first letters with macos but is another target, so matching by bare prefix would
  // delete it.
  write_file(dir / "macosx.release", "x");
  write_file(dir / "macos.b+99.release", "damaged");  // examined first, counts as one of ten
  store.prune_target_files("macos");

  auto names = names_in(dir);
  EXPECT_FALSE(names.contains("macos.tmp"));
  EXPECT_FALSE(names.contains("macos"));
  // The damaged record takes one of the ten places and is still deleted, which leaves nine
  // archived builds, 4 to 12.
  EXPECT_FALSE(names.contains("macos.b+99.release"));
  EXPECT_TRUE(names.contains("macosx.release"));
  EXPECT_TRUE(names.contains("macos.release"));
  EXPECT_TRUE(names.contains("macos.stable"));
  for (std::uint64_t b = 1; b <= 12; ++b) {
    bool archive_kept = b >= 4;  // 99 (damaged), 12 down to 4
    // Builds 2 and 3 lose both files. Build 1 loses its archived record but keeps its payload,
    // because the stable record would be orphaned without it.
    bool payload_kept = b >= 4 || b == 1;
    EXPECT_EQ(names.contains(ReleaseStore::archive_name("macos", b)), archive_kept) << b;
    EXPECT_EQ(names.contains(ReleaseStore::payload_name(signed_of("macos", b).release)), payload_kept) << b;
  }
  EXPECT_EQ(store.current_release("macos"), current);
}

TEST_F(ReleaseStoreTest, WriteReplacesWholeAndAFailedWriteKeepsTheOldFile) {
  std::vector<std::uint8_t> first{1, 2, 3}, second{9};
  ASSERT_TRUE(store.write_release_file("a.release", first));
  ASSERT_TRUE(store.write_release_file("a.release", second));
  // Comparing the whole listing also shows that no temporary file stays behind after a successful
  // write.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"a.release"});
  // A folder where the record should go: the rename fails, the old stays.
  fs::create_directory(dir / "b.release");
  write_file(dir / "b.release" / "inside", "x");
  auto r = store.write_release_file("b.release", first);
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir / "b.release"));
}

TEST(PathInList, ComponentsDecide) {
  std::vector<fs::path> list{"/var/lib/updates/macos.release"};
  // The doubled and the trailing slash make the text differ but not the components. The next path
  // lacks the leading slash, which makes it relative and so a different path.
  EXPECT_TRUE(path_in_list("/var//lib/updates/macos.release/", list));
  EXPECT_FALSE(path_in_list("var/lib/updates/macos.release", list));
  EXPECT_FALSE(path_in_list("/var/lib/updates/macos.stable", list));
}

}  // namespace
}  // namespace quorvel::updates
