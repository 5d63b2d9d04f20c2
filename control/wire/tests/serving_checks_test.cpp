/*
 * Pins the checks on what a machine reports that it serves, and on the address a sign-in page may
 * return to. For a report the order of the checks matters, since only the first problem is
 * returned: the number of fronts, then the lengths of all problem texts, then each front by
 * itself.
 */
#include "control/wire/serving_checks.hpp"

#include <gtest/gtest.h>

namespace quorvel::wire {
namespace {

// Sets the target alone, so a case can spoil one other field and be sure which check answers.
proto::Served front_to(std::string to) {
  proto::Served s;
  s.front.to = std::move(to);
  return s;
}

TEST(CheckServing, FirstProblemWins) {
  const std::string long_problem(1025, 'x');
  const std::string longest_problem(1024, 'x');
  proto::Serving ok;
  ok.fronts = {front_to("3100")};

  proto::Serving many;
  for (int i = 0; i < 33; ++i) many.fronts.push_back(front_to("3100"));
  proto::Serving thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.fronts.push_back(front_to("3100"));
  // The count of 32 is still allowed, and spoiling the last front shows that the single checks
  // reach the end of the list.
  thirty_two.fronts.back().front.to = "nowhere";

  proto::Serving verbose_report = ok;
  verbose_report.problem = long_problem;
  proto::Serving verbose_front;
  // The first front is bad and the second has the overlong text. Expecting the length message
  // proves that all lengths are checked before any front is looked into.
  verbose_front.fronts = {front_to("bad front"), front_to("3100")};
  verbose_front.fronts[1].problem = long_problem;
  proto::Serving longest = ok;
  longest.problem = longest_problem;
  longest.fronts[0].problem = longest_problem;

  proto::Serving bad_name = ok;
  bad_name.fronts[0].front.name = "Nas";
  proto::Serving bad_host = ok;
  bad_host.fronts[0].front.host = "nas lan";
  proto::Serving second_bad;
  second_bad.fronts = {front_to("3100"), front_to("0")};

  const struct {
    const char* what;
    const proto::Serving& serving;
    std::optional<std::string> problem;
  } cases[] = {
      {"acceptable", ok, std::nullopt},
      {"33 fronts", many, "a machine serves too many things"},
      {"32 fronts go on to their own checks", thirty_two,
       "nowhere is neither a port nor an address with a port, such as 3100 or nas.lan:80"},
      {"report problem of 1025 bytes", verbose_report, "a problem is described at too much length"},
      {"front problem of 1025 bytes before a bad front", verbose_front, "a problem is described at too much length"},
      {"problems of 1024 bytes", longest, std::nullopt},
      {"name", bad_name, "Nas is not a name"},
      {"host header", bad_host, "nas lan cannot be a Host header"},
      {"second front", second_bad, "port 0 is no port"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_serving(c.serving), c.problem) << c.what;
}

// An expected port of 0 accepts any valid port, otherwise the two must be equal. The port is read
// as a number, so 08123 matches 8123, but a sign, an empty port, 0 and 65536 are refused. The
// 20-digit port exceeds 64 bits and must not wrap round to a valid one. Host and path have to
// match exactly, down to a trailing slash.
TEST(AppReturnAddress, OnlyTheDesktopsOwnPage) {
  const struct {
    const char* address;
    std::uint16_t expected;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8123/quorvel", 8123, true},  {"http://127.0.0.1:8123/quorvel", 0, true},
      {"http://127.0.0.1:8123/quorvel", 8124, false}, {"http://127.0.0.1:08123/quorvel", 8123, true},
      {"http://127.0.0.1:+8123/quorvel", 0, false},   {"http://127.0.0.1:/quorvel", 0, false},
      {"http://127.0.0.1:0/quorvel", 0, false},       {"http://127.0.0.1:65536/quorvel", 0, false},
      {"http://127.0.0.1:8123/quorvel/", 0, false},   {"http://localhost:8123/quorvel", 0, false},
      {"http://127.0.0.1:99999999999999999999/quorvel", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_return_address(c.address, c.expected), c.ok) << c.address;
}

}  // namespace
}  // namespace quorvel::wire
