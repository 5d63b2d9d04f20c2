// The failure hook as a program meets it: a program that stops itself with
// fatal() leaves a crash record that says where it stopped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <cstdint>

#include "base/fatal.hpp"
#include "base/tests/temp_dir.hpp"
#include "mesh/report.hpp"
#include "proto/toml_records.hpp"

namespace quorvel::mesh::report {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FailureHook, AFatalStopRecordsItsMessageAndPlace) {
  quorvel::testing::TempDir tmp;
  const auto path = crash_path(tmp.path());
  const SourcePlace here{__FILE__, __LINE__, 7};
  EXPECT_EXIT(
      {
        install_failure_hook(path, "agent", std::nullopt);
        fatal("the keys cannot be read", here);
      },
      ::testing::KilledBySignal(SIGABRT), "the program failed: the keys cannot be read");
  auto doc = proto::parse_toml_document(slurp(path));
  ASSERT_TRUE(doc) << doc.error().text();
  auto crash = proto::crash_from_toml(*doc);
  ASSERT_TRUE(crash) << crash.error().text();
  EXPECT_EQ(crash->message, "the keys cannot be read");
  EXPECT_EQ(crash->location, location_text(here.file, here.line, here.column));
  EXPECT_TRUE(crash->location.find("failure_hook_test.cpp:") != std::string::npos) << crash->location;
}

// The text as a pattern of the death tests' regular expressions.
std::string as_pattern(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (std::string_view("()[]{}.*+?^$|\\").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

// A fatal signal, which ends the program without passing std::terminate,
// leaves its record too; the abort that ends a failure already recorded
// does not replace the record.
TEST(FailureHook, AFatalSignalRecordsItsSignal) {
  struct Case {
    const char* name;
    void (*end)();
    const char* message;
  };
  const Case cases[] = {
      {"fault",
       [] {
         // Not null, which the undefined-behaviour sanitizer would report
         // before it became the fault: an address no program maps.
         volatile std::uintptr_t address = 16;
         *reinterpret_cast<volatile int*>(address) = 1;
       },
       "the program received the signal SIGSEGV (Segmentation fault) at address 0x10"},
      {"sent", [] { ::kill(::getpid(), SIGSEGV); }, "the program received the signal SIGSEGV (Segmentation fault)"},
      {"abort", [] { std::abort(); }, "the program received the signal SIGABRT (Aborted)"},
      {"fatal then abort", [] { fatal("the keys cannot be read"); }, "the keys cannot be read"},
  };
  // Ended by the signal, or by the sanitizer's report of it.
  const auto failed = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir tmp;
    const auto path = crash_path(tmp.path());
    EXPECT_EXIT(
        {
          install_failure_hook(path, "agent", std::nullopt);
          c.end();
          std::exit(0);
        },
        failed, "the program failed: " + as_pattern(c.message));
    auto doc = proto::parse_toml_document(slurp(path));
    ASSERT_TRUE(doc) << doc.error().text();
    auto crash = proto::crash_from_toml(*doc);
    ASSERT_TRUE(crash) << crash.error().text();
    EXPECT_EQ(crash->message, c.message);
    EXPECT_EQ(crash->thread, "main");
  }
}

}  // namespace
}  // namespace quorvel::mesh::report
