#include "base/file_pieces.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

RuntimeOptions four_threads() { return {.threads = 4, .blocking_threads = 2}; }

// What the system says about plain files: the bytes in the piece, the end of
// the file, and the system's reasons, each within the limit.
TEST(FilePieces, ReadsAndWritesPiecesOfAPlainFile) {
  Runtime rt(four_threads());
  testing::TempDir dir;
  const auto path = dir / "file";
  TestClock clock;
  auto written = rt.block_on([&]() -> Task<Result<void>> {
    auto file = co_await open_file_pieces(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, 8);
    if (!file) co_return fail(std::move(file).error());
    std::memcpy((*file)->piece.data(), "piece of", 8);
    co_return co_await write_piece(clock, 10s, *file, 5);
  }());
  ASSERT_TRUE(written) << written.error().text();

  auto read = rt.block_on([&]() -> Task<Result<std::string>> {
    auto file = co_await open_file_pieces(path, O_RDONLY, 0, 8);
    if (!file) co_return fail(std::move(file).error());
    auto first = co_await read_piece(clock, 10s, *file, 100);  // no more than the piece holds
    if (!first) co_return fail(std::move(first).error());
    auto end = co_await read_piece(clock, 10s, *file, 8);
    if (!end || *end != 0) co_return fail("no end of the file");
    co_return std::string(reinterpret_cast<const char*>((*file)->piece.data()), *first);
  }());
  EXPECT_EQ(read, Result<std::string>("piece"));

  ::mkdir((dir / "folder").c_str(), 0700);
  struct Case {
    const char* what;
    std::filesystem::path at;
    bool write;
    std::string error;
  } cases[] = {
      {"a file that is not there", dir / "none", false, "No such file or directory"},
      {"a folder", dir / "folder", false, "Is a directory"},
      {"a file open for reading only", path, true, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    auto outcome = rt.block_on([&]() -> Task<Result<void>> {
      auto file = co_await open_file_pieces(c.at, O_RDONLY, 0, 8);
      if (!file) co_return fail(std::move(file).error());
      if (c.write) co_return co_await write_piece(clock, 10s, *file, 8);
      auto got = co_await read_piece(clock, 10s, *file, 8);
      if (!got) co_return fail(std::move(got).error());
      co_return Result<void>{};
    }());
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().text(), c.error) << c.what;
  }
}

// A FIFO stands for a disk that stops answering: the wait gives up at the
// limit, while the call goes on holding the file, which stays open (its
// descriptor is not handed to anyone else) until that call has ended.
TEST(FilePieces, APieceThatTakesTooLongIsGivenUpButKeepsItsFile) {
  Runtime rt(four_threads());
  testing::TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both ends open at once without waiting for each other.
  const int other_end = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other_end, 0);
  (void)::fcntl(other_end, F_SETPIPE_SZ, 4096);

  for (bool writing : {false, true}) {
    TestClock clock;
    std::weak_ptr<FilePieces> held;
    auto gave_up = std::async(std::launch::async, [&] {
      return rt.block_on([&]() -> Task<Result<void>> {
        auto file = co_await open_file_pieces(fifo, writing ? O_WRONLY : O_RDONLY, 0, 65536);
        if (!file) co_return fail(std::move(file).error());
        held = *file;
        if (writing) co_return co_await write_piece(clock, 10s, *file, 65536);  // more than the pipe takes
        auto got = co_await read_piece(clock, 10s, *file, 10);
        if (!got) co_return fail(std::move(got).error());
        co_return Result<void>{};
      }());
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << writing;
    clock.advance(10s);
    const auto outcome = gave_up.get();
    ASSERT_FALSE(outcome) << writing;
    EXPECT_EQ(outcome.error().kind(), ErrorKind::timed_out) << writing;
    EXPECT_FALSE(held.expired()) << "the call that goes on holds its file, writing=" << writing;

    // What the call waits for: bytes to read, or room in the pipe.
    char buf[65536];
    if (writing) {
      for (std::size_t drained = 0; drained < sizeof buf;) {
        const ssize_t n = ::read(other_end, buf, sizeof buf - drained);
        ASSERT_GT(n, 0);
        drained += static_cast<std::size_t>(n);
      }
    } else {
      ASSERT_EQ(::write(other_end, "later", 5), 5);
    }
    for (int i = 0; i < 500 && !held.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(held.expired()) << "the call ended and closed the file, writing=" << writing;
  }
  ::close(other_end);
}

}  // namespace
}  // namespace quorvel
