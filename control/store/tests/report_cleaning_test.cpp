#include "control/store/report_cleaning.hpp"

#include <gtest/gtest.h>

namespace quorvel::store {
namespace {

TEST(CleanDeviceInfo, ControlCharactersGoAndTextsAreCut) {
  const std::string e_acute = "\xc3\xa9";
  const struct {
    std::string in, out;
  } cases[] = {
      {"box\tone", "boxone"},
      {"a\x7f" "b\xc2\x80" "c\xc2\x9f" "d", "abcd"},
      {"nbsp\xc2\xa0" "stays", "nbsp\xc2\xa0" "stays"},
      {std::string(300, 'h'), std::string(256, 'h')},
      // The two-byte character does not fit; nothing after it is considered.
      {std::string(255, 'h') + e_acute + "x", std::string(255, 'h')},
  };
  for (const auto& c : cases) {
    const proto::DeviceInfo cleaned = clean_device_info({c.in, c.in, c.in, c.in});
    EXPECT_EQ(cleaned, (proto::DeviceInfo{c.out, c.out, c.out, c.out}));
  }
}

TEST(CleanHalf, OnlyTheRelayTextOfARelayedWay) {
  proto::Half relayed;
  relayed.connection = 9;
  relayed.rtt_ms = 12;
  relayed.way = proto::way::Relayed{std::string(300, 'r')};
  proto::Half expected = relayed;
  expected.way = proto::way::Relayed{std::string(256, 'r')};
  EXPECT_EQ(clean_half(relayed), expected);

  proto::Half direct = relayed;
  direct.way = proto::way::Direct{};
  EXPECT_EQ(clean_half(direct), direct);
}

TEST(CleanRunAsReport, AccountsCutToSixtyFourAndTextsCleaned) {
  auto report_with = [](std::size_t n) {
    proto::Report r;
    for (std::size_t i = 0; i < n; ++i)
      r.accounts.push_back({"acct" + std::to_string(i), static_cast<std::uint32_t>(i), {}});
    return r;
  };
  EXPECT_EQ(clean_run_as_report(report_with(70)).accounts.size(), 64u);
  EXPECT_EQ(clean_run_as_report(report_with(70)).accounts.back().name, "acct63");
  EXPECT_EQ(clean_run_as_report(report_with(64)).accounts.size(), 64u);

  proto::Report r;
  r.time_ms = 77;
  r.problem = std::string(600, 'p') ;
  r.accounts = {{std::string(41, 'n'), 3, std::nullopt}, {"a\nb", 4, "bad\r" + std::string(600, 'q')}};
  const proto::Report cleaned = clean_run_as_report(r);
  EXPECT_EQ(cleaned.time_ms, 77u);
  EXPECT_EQ(cleaned.problem, std::string(512, 'p'));
  EXPECT_EQ(cleaned.accounts[0].name, std::string(40, 'n'));
  EXPECT_EQ(cleaned.accounts[0].problem, std::nullopt);
  EXPECT_EQ(cleaned.accounts[0].version, 3u);
  EXPECT_EQ(cleaned.accounts[1].name, "ab");
  EXPECT_EQ(cleaned.accounts[1].problem, "bad" + std::string(509, 'q'));
}

}  // namespace
}  // namespace quorvel::store
