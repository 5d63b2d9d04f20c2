// Lifetimes, error reports and ticket expiry texts.

#include <gtest/gtest.h>

#include <limits>

#include "control/cli/duration.hpp"
#include "control/cli/output.hpp"
#include "control/cli/tickets.hpp"

namespace quorvel::control {
namespace {

TEST(ParseDuration, NumbersAndUnits) {
  // The split literal keeps the 5 out of the \xa0 escape, which would otherwise read on through
  // every hex digit. The two bytes are a UTF-8 no-break space, so trimming covers more than ASCII
  // blanks. The last two inputs sit at the upper limit: 53375995583d is 4611686018371200 seconds,
  // and one more day would pass 4611686018427387.
  const std::vector<std::pair<std::string, std::uint64_t>> good = {
      {"24h", 86400}, {"30m", 1800},       {"7d", 604800},       {"10", 10}, {"10s", 10}, {"0", 0},
      {" 12h  ", 43200}, {"\xc2\xa0" "5m", 300}, {"53375995583d", 53375995583ull * 86400},
      {"4611686018427387", 4611686018427387ull},
  };
  for (const auto& [text, secs] : good) {
    auto r = parse_duration(text);
    // Fatal, because reading *r below needs a value.
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, secs) << text;
  }
  // A blank input is shown as "", so the message quotes the trimmed text. 18446744073709551616 is
  // 2^64, one more than 64 bits hold, and is reported as malformed, not as too long.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "\"\""},          {"   ", "\"\""},          {"m", "\"m\""},     {"+5m", "\"+5m\""},
      {"-5m", "\"-5m\""},    {"1.5h", "\"1.5h\""},    {"1h30m", "\"1h30m\""}, {"7D", "\"7D\""},
      {"7 d", "\"7 d\""},    {"7days", "\"7days\""},  {"\xd9\xa3h", "\"\xd9\xa3h\""},
      {"18446744073709551616", "\"18446744073709551616\""},
  };
  for (const auto& [text, shown] : bad) {
    auto r = parse_duration(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "invalid duration " + shown + " (try 30m, 12h or 7d)");
  }
  // Longer than a key's end can be kept, whether or not the seconds overflow.
  for (const std::string text : {"53375995584d", "4611686018427388", "999999999999999999d", "18446744073709551615s",
                                 "106751991167301d", "307445734561825861m"}) {
    // A wrapped product could pass for a valid lifetime: 307445734561825861m is
    // 18446744073709551660 seconds, which is 44 modulo 2^64.
    auto r = parse_duration(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(),
              "invalid duration \"" + text + "\": a key lasts at most 53375995583d; 0 never expires");
  }
}

TEST(ErrorReport, CausesAreIndentedAndNumbered) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string report;
  };
  // A single cause gets no number. From two on they count from 0, and a cause's further lines are
  // indented to line up with its text.
  const std::vector<Case> cases = {
      {{"network office not found"}, "network office not found"},
      {{"creating /x", "Permission denied"}, "creating /x\n\nCaused by:\n    Permission denied"},
      {{"a", "b\nsecond"}, "a\n\nCaused by:\n    b\n    second"},
      {{"a", "b", "c", "d\ne"}, "a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n       e"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.back());
    // Errors are built from the inside out, so the chain is walked backwards: for a, b, c the
    // innermost c is made first, then wrapped in b, then in a.
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
    EXPECT_EQ(error_report(e), c.report);
  }
  // Eleven contexts around "last" make c10 the headline and c9 to c0 the causes 0 to 9, so "last"
  // is number 10. Its second digit takes one of the leading spaces, which keeps the colons
  // aligned.
  Error many("last");
  for (int i = 0; i < 11; ++i) many = std::move(many).context("c" + std::to_string(i));
  EXPECT_NE(error_report(many).find("\n   10: last"), std::string::npos) << error_report(many);
}

TEST(ExpiryText, RoundsToTheNearestMinuteHourOrDay) {
  // The cases lie around the points where the unit changes: 3'599'000 ms rounds to 60 minutes and
  // so reads 1h, and 172'740'000 ms rounds to 48 hours and so reads 2d. An end already past gives
  // 0m.
  const std::uint64_t now = 1'000'000'000'000;
  // Keys of --ttl 30m, 2h and 7d read a few milliseconds after they were made.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases = {
      {std::nullopt, "never expires"},
      {now + 1'800'000 - 40, "expires in 30m"},
      {now + 7'200'000 - 40, "expires in 2h"},
      {now + 604'800'000 - 40, "expires in 7d"},
      {now + 89'000, "expires in 1m"},
      {now + 3'569'000, "expires in 59m"},
      {now + 3'599'000, "expires in 1h"},
      {now + 5'300'000, "expires in 1h"},
      {now + 170'000'000, "expires in 47h"},
      {now + 172'740'000, "expires in 2d"},
      {now + 172'800'000, "expires in 2d"},
      {now - 5, "expires in 0m"},
  };
  for (const auto& [end, text] : cases) EXPECT_EQ(expiry_text(end, now), text);
}

}  // namespace
}  // namespace quorvel::control
