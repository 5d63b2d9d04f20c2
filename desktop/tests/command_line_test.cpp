// The command line of quorvel as the parser reads it, and the page names it
// shares with the app link.

#include "desktop/app/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quorvel::desktop {
namespace {

// What one parse gave: the outcome, plus the text written to each stream, kept apart so a test can
// tell help output from an error message.
struct Parsed {
  CommandLineOutcome outcome;
  std::string out, err;
};

// Takes the arguments without the program name, which goes in separately. The streams live only
// for this call, so their text is copied out before they go.
Parsed parse(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto outcome = parse_command_line("quorvel", args, out, err);
  return {std::move(outcome), out.str(), err.str()};
}

TEST(CommandLine, OptionsAndTheirValues) {
  ::unsetenv("QUORVEL_DESKTOP_DIR");
  // The three --open values are spread among other options to show that they gather in the order
  // given, A, B, C, and that none replaces an earlier one.
  auto p = parse({"--open", "A", "--page", "devices", "--open", "B", "--hidden", "--open", "C", "--state-dir", "/s"});
  ASSERT_TRUE(p.outcome.values) << p.err;
  const auto& v = *p.outcome.values;
  EXPECT_EQ(v.open, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(v.page, Page::devices);
  EXPECT_TRUE(v.hidden);
  EXPECT_FALSE(v.quit);
  EXPECT_EQ(v.state_dir, std::filesystem::path("/s"));

  // A reply is accepted without a change, but not the reverse: the next test has --agent-change on
  // its own refused.
  auto reply_alone = parse({"--agent-reply", "x"});
  ASSERT_TRUE(reply_alone.outcome.values);
  EXPECT_EQ(reply_alone.outcome.values->agent_reply, "x");
  EXPECT_FALSE(reply_alone.outcome.values->agent_change);

  auto change = parse({"--agent-change", "offer", "--agent-subnet", "10.1.2.0/24", "--agent-reply", "r7"});
  ASSERT_TRUE(change.outcome.values) << change.err;
  EXPECT_EQ(change.outcome.values->agent_subnet->to_string(), "10.1.2.0/24");
}

TEST(CommandLine, RefusalsEndWithStatusTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;  // a text the message holds
  };
  const Case cases[] = {
      {{"--page", "Files"}, 2, "unknown page Files"},
      {{"--page", "machines", "--page", "files"}, 2, ""},
      {{"--agent-change", "on"}, 2, "--agent-reply"},
      {{"--agent-change", "offer", "--agent-subnet", "10.0.0.1/99", "--agent-reply", "r"}, 2, ""},
      {{"--frobnicate"}, 2, ""},
      {{"stray"}, 2, ""},
      {{"--open"}, 2, ""},
  };
  // The first argument labels a failure, so a case needs at least one.
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_FALSE(p.outcome.values) << c.args[0];
    EXPECT_EQ(p.outcome.exit_code, c.status) << c.args[0];
    EXPECT_NE(p.err.find(c.in_err), std::string::npos) << p.err;
  }
  auto help = parse({"--help"});
  EXPECT_EQ(help.outcome.exit_code, 0);
  EXPECT_FALSE(help.outcome.values);
  EXPECT_NE(help.out.find("--print-id"), std::string::npos);
  // Hidden from the help only: the test above shows that they still parse.
  EXPECT_EQ(help.out.find("--agent"), std::string::npos) << "the agent options are hidden";
  auto version = parse({"--version"});
  EXPECT_EQ(version.outcome.exit_code, 0);
  // Compared whole, line end included, so a new version or build number in the output has to be
  // changed here too.
  EXPECT_EQ(version.out, "quorvel 0.5.0-beta (build 314)\n");
}

TEST(CommandLine, StateFolderFromTheEnvironmentUnlessTheOptionIsGiven) {
  ::setenv("QUORVEL_DESKTOP_DIR", "/from/env", 1);
  // Both parses run while the variable is set, so the second shows the option winning over it. The
  // variable is removed before the first assertion, since a failed ASSERT returns at once and
  // would leave it set for later tests in this process.
  auto from_env = parse({});
  auto from_option = parse({"--state-dir", "/given"});
  ::unsetenv("QUORVEL_DESKTOP_DIR");
  ASSERT_TRUE(from_env.outcome.values && from_option.outcome.values);
  EXPECT_EQ(from_env.outcome.values->state_dir, std::filesystem::path("/from/env"));
  EXPECT_EQ(from_option.outcome.values->state_dir, std::filesystem::path("/given"));
}

// Ties the order of page_names to the values of Page: the name at index i must read back as the
// page with value i, so reordering just one of them fails here.
TEST(PageNames, EveryNameReadsBackAndOthersAreRefused) {
  for (std::size_t i = 0; i < page_count; ++i) {
    auto page = page_from_name(page_names[i]);
    ASSERT_TRUE(page);
    EXPECT_EQ(static_cast<std::size_t>(*page), i);
  }
  // Names match exactly, with no case folding or trimming, and the error repeats the input
  // unchanged: " files" gives "unknown page  files", with two spaces.
  for (auto bad : {"Machines", "page", "", " files"}) {
    auto page = page_from_name(bad);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().text(), std::string("unknown page ") + bad);
  }
}

}  // namespace
}  // namespace quorvel::desktop
