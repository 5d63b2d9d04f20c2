/*
 * Covers how a filter text becomes a level for each target, and what reaches the log file once
 * that filter is in force. The filter tests call the parser directly and touch no shared state.
 * The output tests go through init_logging, which sets the logging of the whole process and reads
 * the environment, so their fixture clears the variables and puts logging back to errors
 * afterwards. Loggers are cheap handles made by target name, and they follow whichever filter was
 * set last.
 */
#include "base/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/list_file.hpp"
#include "base/private_file.hpp"
#include "base/tests/temp_dir.hpp"

namespace {
// Counts how often it is formatted.
struct Expensive {
  // A pointer, so that copies of the value share one counter and the test can read it afterwards.
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Expensive> : fmt::formatter<int> {
  // Raises the counter first and prints the new count, so a formatted argument can't go unnoticed.
  auto format(Expensive e, fmt::format_context& ctx) const { return fmt::formatter<int>::format(++*e.formatted, ctx); }
};

namespace quorvel {
namespace {

using testing::TempDir;

TEST(LogFilter, LongestMatchingTargetWinsOnPathBoundaries) {
  // "quorvel_mesh::trust" covers itself and what follows it after "::", but not
  // "quorvel_mesh::trusted", which falls back to the shorter "quorvel_mesh" entry and gets warn.
  auto filter = LogFilter::parse("error,quorvel_mesh=warn,quorvel_mesh::trust=debug,quorveld=info");
  ASSERT_TRUE(filter) << filter.error().text();
  struct Case {
    std::string_view target;
    LogLevel level;
  };
  const Case cases[] = {
      {"quorvel_mesh", LogLevel::warn},          {"quorvel_mesh::peer", LogLevel::warn},
      {"quorvel_mesh::trust", LogLevel::debug},  {"quorvel_mesh::trust::keeper", LogLevel::debug},
      {"quorvel_mesh::trusted", LogLevel::warn}, {"quorvel_meshes", LogLevel::error},
      {"quorveld::audit", LogLevel::info},       {"quorvel_control", LogLevel::error},
  };
  for (const auto& c : cases) EXPECT_EQ(filter->level_for(c.target), c.level) << c.target;
}

TEST(LogFilter, FormsOfParts) {
  struct Case {
    std::string_view text;
    LogLevel fallback;
    std::string_view target;
    LogLevel level;
  };
  // Case, spaces and empty parts don't matter, and "warning" means warn. A lone word that is a
  // level sets the default; another lone word is a target that gets trace. Without a default it is
  // error, and of two entries for one target the later wins.
  const Case cases[] = {
      {"info", LogLevel::info, "x", LogLevel::info},
      {"", LogLevel::error, "x", LogLevel::error},
      {" WARN , x = Debug ,", LogLevel::warn, "x::y", LogLevel::debug},
      {"x", LogLevel::error, "x", LogLevel::trace},
      {"x=info,x=off", LogLevel::error, "x", LogLevel::off},
      {"warning,x=error", LogLevel::warn, "x", LogLevel::error},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->default_level, c.fallback) << c.text;
    EXPECT_EQ(f->level_for(c.target), c.level) << c.text;
  }
  for (std::string_view bad : {"x=loud", "=info", "a b"}) EXPECT_FALSE(LogFilter::parse(bad)) << bad;
}

class LogOutput : public ::testing::Test {
 protected:
  // A variable set in the developer's shell would otherwise replace the filter that a test passes
  // in.
  void SetUp() override {
    ::unsetenv("QUORVEL_LOG");
    ::unsetenv("SPDLOG_LEVEL");
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_LOG");
    ::unsetenv("SPDLOG_LEVEL");
    (void)init_logging("error");
  }
  // Borrows the list parser to split the text and drop blank lines. It also cuts at "#", so a
  // logged text that is compared here shouldn't contain one.
  std::vector<std::string> lines() {
    auto text = read_text_file(file_);
    EXPECT_TRUE(text);
    return parse_list(text.value_or(""));
  }
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. The "logs" folder doesn't exist yet;
  // logging has to create it.
  std::filesystem::path file_ = tmp_ / "logs/agent.log";
};

TEST_F(LogOutput, WritesFilteredLinesWithTargetToAPrivateFile) {
  ASSERT_TRUE(init_logging("error,quorveld=info", {.file = file_, .to_stderr = false}));
  const Logger audit = log_for("quorveld::audit");
  const Logger mesh = log_for("quorvel_mesh::trust");
  audit.info("rotated {} files", 2);
  audit.debug("hidden {}", 1);
  mesh.warn("hidden too");
  mesh.error("broken {}", "rules");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with(" info quorveld::audit: rotated 2 files")) << got[0];
  EXPECT_TRUE(got[1].ends_with(" error quorvel_mesh::trust: broken rules")) << got[1];
  EXPECT_EQ(got[0][4], '-');
  // A time such as 2024-01-02T03:04:05.678Z has 10 characters of date, a separator, 8 of time and
  // 4 of milliseconds, which puts the Z at index 23.
  EXPECT_EQ(got[0][23], 'Z') << got[0];
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogOutput, EnvironmentReplacesTheDefaultAndQuorvelLogComesFirst) {
  // Made before logging is set up and used through both set-ups below, so a logger must not freeze
  // the level it was created with.
  const Logger log = log_for("quorvel_control::store");
  ::setenv("SPDLOG_LEVEL", "debug", 1);
  ASSERT_TRUE(init_logging("error", {.file = file_, .to_stderr = false}));
  EXPECT_TRUE(log.enabled(LogLevel::debug));
  ::setenv("QUORVEL_LOG", "off,quorvel_control=warn", 1);
  ASSERT_TRUE(init_logging("error", {.file = file_, .to_stderr = false}));
  // SPDLOG_LEVEL still says debug, so info being off shows that QUORVEL_LOG was preferred.
  EXPECT_FALSE(log.enabled(LogLevel::info));
  EXPECT_TRUE(log.enabled(LogLevel::warn));
  EXPECT_FALSE(log_for("other").enabled(LogLevel::error));
}

TEST_F(LogOutput, BadFilterFromEnvironmentFallsBackToDefaultWithAWarning) {
  ::setenv("QUORVEL_LOG", "quorveld=shout", 1);
  ASSERT_TRUE(init_logging("warn", {.file = file_, .to_stderr = false}));
  EXPECT_TRUE(log_for("x").enabled(LogLevel::warn));
  EXPECT_FALSE(log_for("x").enabled(LogLevel::info));
  auto got = lines();
  // The one line is the warning about the bad filter, which passes because the fallback filter is
  // warn.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("ignoring the log filter \"quorveld=shout\""), std::string::npos) << got[0];
  // A bad filter from the caller is an error, whereas one from the environment is only reported
  // and ignored.
  EXPECT_FALSE(init_logging("nonsense level here"));
}

TEST_F(LogOutput, DisabledLevelsDoNotFormatTheirArguments) {
  ASSERT_TRUE(init_logging("info", {.file = file_, .to_stderr = false}));
  int formatted = 0;
  const Logger log = log_for("quorvel_base::test");
  // The argument must be dropped before formatting, not formatted and then thrown away.
  log.debug("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  log.info("{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace quorvel
