// Opening control.db: file modes, journal and foreign keys, migrations from
// an older schema, and a kill during a burst of writes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/schema.hpp"
#include "control/store/sqlite.hpp"
#include "control/store/tests/store_fixture.hpp"

namespace quorvel::store {
namespace {

using namespace quorvel::store::testing;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string pragma_text(LockedStore& s, std::string_view pragma) {
  auto stmt = s.db().prepare(pragma);
  EXPECT_TRUE(stmt);
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->text(0);
}

TEST(StoreOpen, DatabaseAndJournalFilesArePrivateWhateverTheUmask) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "control.db";
  const mode_t old_mask = ::umask(0);
  auto store = store_open(path);
  ::umask(old_mask);
  ASSERT_TRUE(store) << store.error().display();
  {
    auto s = (*store)->lock();
    ASSERT_TRUE(store_create_network(s, "office", InitialPolicy::AdminOnly, std::nullopt, t0_ms));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

TEST(StoreOpen, LoosenedModesAreTightenedAtTheNextOpen) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "control.db";
  ASSERT_TRUE(store_open(path));
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0644);
  ASSERT_TRUE(store_open(path));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = path.string() + suffix;
    if (std::filesystem::exists(file)) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
  }
}

TEST(StoreOpen, UnwritableFolderIsReportedWithThePath) {
  auto store = store_open("/proc/no-such-dir/control.db");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().display().starts_with("database: creating /proc/no-such-dir/control.db: "))
      << store.error().display();
}

class StoreOpenTest : public StoreTest {};

TEST_F(StoreOpenTest, UsesWriteAheadJournalForeignKeysAndFullSync) {
  auto s = store().lock();
  EXPECT_EQ(pragma_text(s, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma_text(s, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(s, "PRAGMA synchronous"), "2");
  EXPECT_EQ(schema_version(s.db()).value_or(-1), latest_schema_version());
}

TEST(StoreMigration, VersionOneDatabaseIsBroughtUpToDateKeepingItsRows) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "control.db";
  {
    // A database as the first released schema left it, with one network
    // and one device.
    auto db = sql::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(migrations()[0].sql));
    ASSERT_TRUE(db->exec("PRAGMA user_version = 1"));
    ASSERT_TRUE(db->execute("INSERT INTO networks (id, name, policy, created_ms, range_v4, range_v6) "
                            "VALUES ('n1', 'office', 0, 1, x'c6121000', x'fd0102030405000000000000000000000000')"));
    ASSERT_TRUE(db->execute("INSERT INTO devices (id, network, name, kind, role, created_ms) VALUES (?1, 'n1', 'nas', "
                            "'agent', 'member', 5)",
                            device_id(7)));
  }
  auto store = store_open(path);
  ASSERT_TRUE(store) << store.error().display();
  auto s = (*store)->lock();
  EXPECT_EQ(schema_version(s.db()).value_or(-1), latest_schema_version());
  auto device = value_of(store_find_device(s, "n1", "nas"));
  EXPECT_EQ(device.device.name, "nas");
  EXPECT_EQ(device.created_ms, 5u);
  EXPECT_FALSE(device.host);
  // The tables of version 2 are there and usable.
  EXPECT_TRUE(s.db().execute("INSERT INTO exit_offers (device, since_ms) VALUES (?1, 9)", device_id(7)));
  EXPECT_EQ(value_of(store_has_signed_rules(s, "n1")), false);
  // A map size of 0 would read as a control plane without the connection map.
  EXPECT_EQ(value_of(store_settings_row(s, "n1")).map_size, default_map_size);
}

TEST(StoreMigration, DatabaseOfANewerProgramIsRefused) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "control.db";
  {
    auto db = sql::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA user_version = 99"));
  }
  auto store = store_open(path);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().display().find("newer than this program's"), std::string::npos) << store.error().display();
}

// A child writes networks as fast as it can and reports each one the store
// answered; it is killed in the middle of its burst. Every reported write
// must be there afterwards, in a database that checks out whole.
TEST(StoreCrash, EveryAnsweredWriteSurvivesAKill) {
  quorvel::testing::TempDir dir;
  const auto path = dir / "control.db";
  ASSERT_TRUE(store_open(path));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto store = store_open(path);
    if (!store) ::_exit(2);
    for (unsigned i = 0;; ++i) {
      auto s = (*store)->lock();
      if (!store_create_network(s, "net-" + std::to_string(i), InitialPolicy::AllowAll, std::nullopt, t0_ms))
        ::_exit(3);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // Kill after a number of answers, not after a time, so that a slow
  // machine only makes the test slower.
  constexpr unsigned answers_before_kill = 150;
  unsigned last = 0, seen = 0;
  while (seen < answers_before_kill && ::read(fds[0], &last, sizeof last) == sizeof last) ++seen;
  ::kill(child, SIGKILL);
  // Answers that were in the pipe when the kill came count too.
  while (::read(fds[0], &last, sizeof last) == sizeof last) ++seen;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
  ASSERT_GE(seen, answers_before_kill);
  ASSERT_EQ(last + 1, seen) << "answers came in order";

  auto store = store_open(path);
  ASSERT_TRUE(store) << store.error().display();
  auto s = (*store)->lock();
  EXPECT_EQ(pragma_text(s, "PRAGMA integrity_check"), "ok");
  for (unsigned i = 0; i < seen; ++i)
    ASSERT_TRUE(store_network_id(s, "net-" + std::to_string(i))) << "answered write " << i << " is lost";
}

}  // namespace
}  // namespace quorvel::store
