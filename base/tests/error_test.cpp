/*
 * Checks how errors gather context on their way up, how they are printed, and how QV_TRY hands
 * them on. Two small functions, one calling the other, form a call chain in which each layer puts
 * its text in front of the error from below.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<int> parse_port(int v) {
  if (v > 65535) return fail("port out of range");
  return v;
}

Result<int> open_listener(int v) {
  // On failure QV_TRY returns the error from this function, so the addition only sees a valid
  // port.
  int port = QV_TRY(with_context(parse_port(v), "reading the settings"));
  return port + 1;
}

TEST(Error, ContextIsPutInFrontAndJoinedByColons) {
  auto r = with_context(open_listener(70000), "starting the server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "starting the server: reading the settings: port out of range");
  EXPECT_EQ(r.error().message(), "starting the server");
  // Causes run from the outermost inwards and leave out the top message.
  EXPECT_EQ(r.error().causes(), (std::vector<std::string>{"reading the settings", "port out of range"}));
  EXPECT_EQ(*open_listener(80), 81);
}

TEST(Error, ReportFormsForNoneOneAndSeveralCauses) {
  struct Case {
    Error error;
    std::string report;
  };
  const Case cases[] = {
      {Error("no network"), "Error: no network"},
      {Error("cause").context("top"), "Error: top\n\nCaused by:\n    cause"},
      {Error("c2").context("c1").context("top"), "Error: top\n\nCaused by:\n    0: c1\n    1: c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, ErrnoKeepsTheSystemTextAndKind) {
  Error e = Error::from_errno(ENOENT, "opening device.key");
  EXPECT_EQ(e.text(), "opening device.key: No such file or directory");
  EXPECT_EQ(e.kind(), ErrorKind::not_found);
  EXPECT_EQ(e.sys_errno(), ENOENT);
}

TEST(Error, VoidResultsPropagate) {
  auto inner = []() -> Result<void> { return fail("disk full"); };
  auto outer = [&]() -> Result<int> {
    // The error passes from a Result<void> into a Result<int>, and the return below is not
    // reached.
    QV_TRY(inner());
    return 1;
  };
  ASSERT_FALSE(outer());
  EXPECT_EQ(outer().error().text(), "disk full");
}

}  // namespace
}  // namespace quorvel
