#include "control/wire/serving_checks.hpp"

#include <gtest/gtest.h>

namespace quorvel::wire {
namespace {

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
  thirty_two.fronts.back().front.to = "nowhere";

  proto::Serving verbose_report = ok;
  verbose_report.problem = long_problem;
  proto::Serving verbose_front;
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

TEST(CheckHostPort, TargetsAndTexts) {
  using namespace front_target;
  const struct {
    std::string to;
    std::variant<FrontTarget, std::string> result;
  } cases[] = {
      {"3100", Port{3100}},
      {"+3100", Port{3100}},
      {" 3100 ", Port{3100}},
      {"65535", Port{65535}},
      {"0", std::string("port 0 is no port")},
      {"65536", std::string("65536 is neither a port nor an address with a port, such as 3100 or nas.lan:80")},
      {"http://10.0.0.5:80/", Address{*proto::SocketAddr::parse("10.0.0.5:80")}},
      {"https://10.0.0.5:80", std::string("https://10.0.0.5 is not a name")},
      {"10.0.0.5:0", std::string("port 0 is no port")},
      {"0.0.0.0:80", std::string("0.0.0.0 is no address to pass requests to")},
      {"239.1.2.3:80", std::string("239.1.2.3 is no address to pass requests to")},
      {"[ff02::1]:80", std::string("ff02::1 is no address to pass requests to")},
      {"127.0.0.1:80", Address{*proto::SocketAddr::parse("127.0.0.1:80")}},
      {"[::1]:8080", Address{*proto::SocketAddr::parse("[::1]:8080")}},
      {"::1", std::string("::1 needs a port, such as ::1:80")},
      {"10.0.0.5", std::string("10.0.0.5 needs a port, such as 10.0.0.5:80")},
      {"NAS:631", Name{"nas", 631}},
      {"my_nas:631", std::string("my_nas is not a name")},
      {"nas:", std::string(" is not a port")},
      {"nas:http", std::string("http is not a port")},
      {"nas:0", std::string("port 0 is no port")},
      {std::string(254, '1'), std::string("the address is too long")},
  };
  for (const auto& c : cases) EXPECT_EQ(check_host_port(c.to), c.result) << c.to;
}

TEST(CheckHostPort, LengthIsMeasuredAfterTrimmingAndStripping) {
  const std::string name = "a." + std::string(61, 'b') + "." + std::string(61, 'c') + "." + std::string(61, 'd') + "." +
                           std::string(61, 'e');  // 249 bytes of labels within 63
  ASSERT_TRUE(is_host_name(name));
  const std::string to = name + ":800";  // 253 bytes
  ASSERT_EQ(to.size(), 253u);
  EXPECT_TRUE(std::holds_alternative<FrontTarget>(check_host_port(" http://" + to + "// ")));
  EXPECT_EQ(check_host_port(to + "0"), (std::variant<FrontTarget, std::string>(std::string("the address is too long"))));
}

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

TEST(TargetName, LowerCaseLettersDigitsDashAndUnderscore) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"linux-x86_64", true}, {"windows-x86_64", true}, {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
      {"Linux", false},       {"linux x86", false},     {"linux.x86", false},          {"linux/x86", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_target_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace quorvel::wire
