/*
 * Checks the BLAKE3 wrapper against the b3sum program and against itself. The comparisons write
 * the input to a file in a temporary folder, run b3sum on it with its output sent to another file,
 * and compare the hex text with the wrapper's. The last test needs no program: it checks that
 * pieces, seeks, copies and resets agree with hashing in one call.
 */
#include "crypto/blake3.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/tests/programs.hpp"
#include "crypto/encoding.hpp"

extern char** environ;

namespace quorvel::crypto {
namespace {

namespace fs = std::filesystem;

class Blake3VersusB3sum : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-blake3-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, ByteSpan bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before b3sum opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  }

  // b3sum's hex output for the file, run with the given options; stdin from
  // `stdin_file` (the key of --keyed) or /dev/null.
  std::string b3sum(std::vector<std::string> options, const fs::path& file, const fs::path& stdin_file = "/dev/null") {
    const fs::path out = dir_ / "out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    quorvel::testing::require_program("b3sum", "b3sum");
    std::vector<std::string> args{"b3sum", "--no-names"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file.string());
    // argv points into the strings of args, so args must not change from here until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start b3sum";
      return {};
    }
    // The output file is complete only once b3sum has exited.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "b3sum failed";
    std::ifstream in(out);
    std::string hex;
    in >> hex;
    return hex;
  }

  fs::path dir_;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  // 251 is prime, so the pattern does not line up with blocks or chunks: byte 1024 is 20, not 0,
  // and swapped chunks would change the hash.
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Sizes around the 64-byte block and the 1024-byte chunk, and several chunks.
constexpr std::size_t sizes[] = {0, 1, 64, 1023, 1024, 1025, 2048, 3073, 100000, (1u << 20) + 1};

TEST_F(Blake3VersusB3sum, PlainKeyedAndDerivedHashesMatch) {
  Blake3Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  const fs::path key_file = write("key", key);
  const std::string context = "quorvel 2026-12-21 test context";
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto data = pattern(size);
    const fs::path file = write("data", data);
    EXPECT_EQ(to_hex(blake3(data)), b3sum({}, file));
    // b3sum reads the key as 32 raw bytes from stdin, which is why the data comes as a file.
    EXPECT_EQ(to_hex(blake3_keyed(key, data)), b3sum({"--keyed"}, file, key_file));
    EXPECT_EQ(to_hex(derive_key(context, data)), b3sum({"--derive-key", context}, file));
  }
}

TEST_F(Blake3VersusB3sum, OutputOfAnyLengthMatches) {
  const auto data = pattern(5000);
  const fs::path file = write("data", data);
  // Output comes in 64-byte blocks, so 65 needs a second one and 1000 a sixteenth, cut short.
  for (std::size_t length : {1u, 31u, 32u, 33u, 64u, 65u, 1000u}) {
    std::vector<std::uint8_t> out(length);
    Blake3Hasher().update(data).finish_xof(out);
    EXPECT_EQ(to_hex(out), b3sum({"--length", std::to_string(length)}, file)) << "length " << length;
  }
  std::vector<std::uint8_t> derived(77);
  Blake3Hasher::deriving_key("ctx").update(data).finish_xof(derived);
  EXPECT_EQ(to_hex(derived), b3sum({"--derive-key", "ctx", "--length", "77"}, file));
}

TEST(Blake3, StreamingAndSeekingAgreeWithOneShot) {
  const auto data = pattern(70000);
  Blake3Hasher h = Blake3Hasher::keyed(Blake3Key{1, 2, 3});
  // Pieces of 777 bytes straddle block and chunk boundaries; the last one has 70000 - 90 * 777 =
  // 70 bytes.
  for (std::size_t at = 0; at < data.size(); at += 777)
    h.update(ByteSpan(data).subspan(at, std::min<std::size_t>(777, data.size() - at)));
  EXPECT_EQ(h.finish(), blake3_keyed(Blake3Key{1, 2, 3}, data));

  std::vector<std::uint8_t> whole(300), tail(100);
  h.finish_xof(whole);
  // Offset 200 is 3 * 64 + 8, so the seek lands inside an output block.
  h.finish_xof(tail, 200);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 200));

  // The copy must keep the absorbed data when h is reset, and reset must keep the key.
  const Blake3Hasher copy = h;
  h.reset();
  EXPECT_EQ(h.finish(), blake3_keyed(Blake3Key{1, 2, 3}, {}));
  EXPECT_EQ(copy.finish(), blake3_keyed(Blake3Key{1, 2, 3}, data));
}

}  // namespace
}  // namespace quorvel::crypto
