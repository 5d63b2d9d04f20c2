// The tests' program runner: a program that is not there fails the test at
// once with its name, instead of leaving the test to wait for its answer.

#include <gtest/gtest.h>

#include "base/tests/program.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::testing {
namespace {

TEST(TestPrograms, OneThatIsNotThereFailsAtOnceNamingIt) {
  TempDir dir;
  struct Case {
    std::string program;
    std::string said;
  };
  for (const Case& c : {Case{"/usr/bin/qv-no-such-tool", "`/usr/bin/qv-no-such-tool`, which is not installed"},
                        Case{"/dev/null", "`/dev/null`, which is not installed"},
                        Case{"qv-no-such-program", "`qv-no-such-program`, which this build has not built"}}) {
    const auto start = std::chrono::steady_clock::now();
    try {
      (void)run(dir.path(), {"-name", "x"}, {}, c.program);
      ADD_FAILURE() << c.program << " ran";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.program;
  }
  const auto ran = run(dir.path(), {"-c", "echo here; exit 3"}, {}, "/bin/sh");
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.out, "here\n");
}

}  // namespace
}  // namespace quorvel::testing
