/*
 * Checks how a device's key file is made, guarded and read, and how the ML-DSA-65 pair is derived
 * from the key. load_device_key makes the file when it is missing, while find_device_key only
 * looks; both refuse a file of the wrong length. The file tests work in a folder that the fixture
 * makes afresh for each test, and look at modes, contents and names on disk besides the returned
 * key. The last two tests touch no file and go through the process-wide cache of pairs.
 */
#include "crypto/device_key.hpp"
#include "crypto/tests/failing_random.hpp"

#include "base/text.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/contexts.hpp"
#include "crypto/encoding.hpp"
#include "crypto/pq_key.hpp"

namespace quorvel::crypto {
namespace {

namespace fs = std::filesystem;

class DeviceKey : public ::testing::Test {
 protected:
  // A umask of 022 alone would leave new files readable by others, so the 0600 and 0700 in the
  // tests must come from the code under test.
  void SetUp() override {
    ::umask(022);
    root_ = fs::temp_directory_path() /
            ("qv-device-key-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a killed run may have left this folder behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
};

TEST_F(DeviceKey, MadeOnceWithPrivateModesInMissingFolders) {
  const fs::path dir = root_ / "a" / "b" / "state";
  auto key = load_device_key(dir);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(mode_of(dir / "device.key"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Missing parents get the private mode too, not just the last folder.
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"device.key"});
  const std::string stored = contents(dir / "device.key");
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), key->seed().begin(),
                         [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }));

  auto again = load_device_key(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_EQ(contents(dir / "device.key"), stored);
}

TEST_F(DeviceKey, NoKeyIsMadeWithoutRandomBytes) {
  const fs::path dir = root_ / "state";
  {
    testing::FailingRandom broken;
    auto key = load_device_key(dir);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().text().starts_with("the system's random source failed")) << key.error().text();
  }
  // A failed start must leave no file that the next load would trip over; that load works because
  // `broken` ended with its block.
  EXPECT_FALSE(fs::exists(dir / "device.key"));
  EXPECT_TRUE(load_device_key(dir));
}

TEST_F(DeviceKey, WrongLengthIsRefusedAndKept) {
  // An empty file counts as a wrong length, not as a missing key: a new key there would give the
  // device a new identity.
  for (std::size_t size : {0u, 31u, 33u}) {
    const fs::path dir = root_ / std::to_string(size);
    fs::create_directories(dir);
    const std::string bytes(size, 'k');
    std::ofstream(dir / "device.key", std::ios::binary) << bytes;
    auto key = load_device_key(dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), (dir / "device.key").string() + " must contain exactly 32 bytes");
    EXPECT_EQ(contents(dir / "device.key"), bytes);
    EXPECT_EQ(names_in(dir).size(), 1u);
  }
}

TEST(DeviceKeyLengthError, ShowsThePathAsTextWithBrokenBytesReplaced) {
  EXPECT_EQ(device_key_length_error("/var/lib/q/device.key").text(),
            "/var/lib/q/device.key must contain exactly 32 bytes");
  // The two bytes C3 A9 are well formed and stay; FF and the C3 cut off by the slash are replaced
  // one by one.
  EXPECT_EQ(device_key_length_error("/tmp/caf\xC3\xA9/\xFF\xC3/device.key").text(),
            "/tmp/caf\xC3\xA9/\xEF\xBF\xBD\xEF\xBF\xBD/device.key must contain exactly 32 bytes");
}

// Each broken byte gets its own U+FFFD (EF BF BD), not each broken sequence, so the three bytes of
// the surrogate give three.
TEST(Utf8Lossy, KeepsWellFormedCharactersAndReplacesEachBrokenByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},  // 3- and 4-byte characters
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},             // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                               // cut short
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

TEST_F(DeviceKey, UnreadableKeyIsAnErrorNotANewKey) {
  // A folder under the key's name exists but cannot be read as a file, which must not pass for a
  // missing key.
  fs::create_directories(root_ / "device.key");
  auto key = load_device_key(root_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "reading " + (root_ / "device.key").string());
  EXPECT_TRUE(fs::is_directory(root_ / "device.key"));
}

// Whoever can change the key file can choose this device's identity.
TEST_F(DeviceKey, AKeyOthersCouldChangeIsRefusedAndOneTheyCouldReadIsNarrowed) {
  ASSERT_TRUE(load_device_key(root_));
  const fs::path file = root_ / "device.key";
  // Read bits for group or others are taken away on load; a write bit is refused, since the
  // contents may already have been changed.
  const struct {
    mode_t mode;
    const char* error;  // none: loaded, and then 0600
  } cases[] = {{0644, nullptr}, {0604, nullptr}, {0660, " is not safe to use: other users can write to it"},
               {0602, " is not safe to use: other users can write to it"}};
  for (const auto& c : cases) {
    // Set anew in each round, because a successful load changes the mode.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto key = load_device_key(root_);
    if (!c.error) {
      EXPECT_TRUE(key) << c.mode << ": " << key.error().text();
      EXPECT_EQ(mode_of(file), 0600u) << c.mode;
    } else {
      ASSERT_FALSE(key) << c.mode;
      EXPECT_EQ(key.error().text(), file.string() + c.error);
    }
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const fs::path other = root_ / "other";
  fs::create_directory(other);
  fs::create_symlink(file, other / "device.key");
  auto linked = load_device_key(other);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), (other / "device.key").string() + " is not safe to use: it is a link, not a file");
}

TEST_F(DeviceKey, KeyWrittenElsewhereIsReadUnchanged) {
  // The file holds the bare 32-byte ed25519 seed, so a fixed seed must give its known public key
  // whoever wrote the file.
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  ASSERT_TRUE(write_new_file(root_ / "device.key", seed));
  EXPECT_FALSE(write_new_file(root_ / "device.key", seed));  // never over an existing file
  auto key = load_device_key(root_);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// Several processes start on one empty folder at once: all end with the same
// key and nothing else is left in the folder.
TEST_F(DeviceKey, RacingProcessesAgreeOnOneKey) {
  constexpr int rounds = 10, processes = 6;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = root_ / std::to_string(round);
    int pipes[processes][2];
    pid_t pids[processes];
    for (int p = 0; p < processes; ++p) {
      ASSERT_EQ(::pipe(pipes[p]), 0);
      pids[p] = ::fork();
      ASSERT_GE(pids[p], 0);
      if (pids[p] == 0) {
        // The child reports its key or error through the pipe and leaves by _exit; returning would
        // run TearDown in it too and remove the folder under the others.
        auto key = load_device_key(dir);
        const std::string out = key ? to_hex(key->public_key()) : "error: " + key.error().text();
        (void)!::write(pipes[p][1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(pipes[p][1]);
    }
    std::vector<std::string> ids;
    for (int p = 0; p < processes; ++p) {
      std::string out;
      char buf[256];
      // read returns 0 only when no process holds the write end; the parent closes its copy after
      // each fork, so later children do not inherit it.
      ssize_t n;
      while ((n = ::read(pipes[p][0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      ::close(pipes[p][0]);
      // The status is not looked at: a child that died before writing leaves an empty id, which
      // the checks below report.
      int status = 0;
      ::waitpid(pids[p], &status, 0);
      ids.push_back(out);
    }
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // 32 bytes in hex; without this, the same error from every process would pass the loop above.
    EXPECT_EQ(ids[0].size(), 64u) << ids[0];
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"device.key"});
    auto key = load_device_key(dir);
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(key->public_key()), ids[0]);
  }
}

TEST_F(DeviceKey, FindingAnotherProgramsKeyNeverCreatesOne) {
  const fs::path missing = root_ / "daemon";
  // The result has three outcomes: an error, a success without a key, and a success with one.
  auto none = find_device_key(missing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(missing));

  // A folder in place of the file counts as no key here, where load_device_key gives an error.
  fs::create_directories(root_ / "dir-key" / "device.key");
  auto not_regular = find_device_key(root_ / "dir-key");
  ASSERT_TRUE(not_regular);
  EXPECT_FALSE(not_regular->has_value());

  auto made = load_device_key(root_ / "daemon");
  ASSERT_TRUE(made);
  auto found = find_device_key(root_ / "daemon");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->public_key(), made->public_key());

  fs::create_directories(root_ / "short");
  std::ofstream(root_ / "short" / "device.key") << "x";
  // A file that is there but has the wrong length is an error, not an absent key.
  EXPECT_FALSE(find_device_key(root_ / "short"));
}

TEST(DevicePqKey, DerivedOncePerKeyAndNamedByItsKeyId) {
  const auto a = SecretKey::generate(), b = SecretKey::generate();
  const auto pa = device_pq_key(a);
  EXPECT_EQ(device_pq_key(a), pa);  // the cached pair, no second key generation
  // The cache goes by public key, so a second SecretKey from the same seed finds the same entry.
  EXPECT_EQ(device_pq_key(SecretKey::from_seed(a.seed()))->public_key(), pa->public_key());
  const auto pb = device_pq_key(b);
  EXPECT_NE(pb->public_key(), pa->public_key());
  EXPECT_NE(pq_key_id(pa->public_key()), pq_key_id(pb->public_key()));

  // The same secret gives the same pair without the cache, as in another process.
  const auto seed = derive_key(contexts::device_pq_seed, a.seed());
  EXPECT_EQ(MlDsa65KeyPair::from_seed(seed).public_key(), pa->public_key());

  const auto message = as_bytes("proof");
  EXPECT_TRUE(mldsa65_verify(pa->public_key(), message, pa->sign(message)));
}

TEST(DevicePqKey, KeyIdCoversExactlyTheBytesGiven) {
  const auto pair = device_pq_key(SecretKey::generate());
  const PqKeyId id = pq_key_id(pair->public_key());
  EXPECT_TRUE(pq_key_id_matches(pair->public_key(), id));
  for (std::size_t i = 0; i < id.size(); ++i) {
    PqKeyId other = id;
    // One flipped bit in each byte in turn shows that the whole id is compared.
    other[i] ^= 0x01;
    EXPECT_FALSE(pq_key_id_matches(pair->public_key(), other)) << "byte " << i;
  }
  // The length is not checked against a full ML-DSA-65 key: a 100-byte prefix simply has an id of
  // its own.
  const ByteSpan shorter = ByteSpan(pair->public_key()).first(100);
  EXPECT_NE(pq_key_id(shorter), id);
  EXPECT_TRUE(pq_key_id_matches(shorter, pq_key_id(shorter)));
}

}  // namespace
}  // namespace quorvel::crypto
