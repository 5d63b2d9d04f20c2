// The failure hook as a program meets it: a program that stops itself with
// fatal() leaves a crash record that says where it stopped.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::mesh::report
