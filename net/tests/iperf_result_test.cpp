// The benchmarks' reading of iperf3's JSON: a failed run says iperf3's own
// error instead of ending the benchmark in a JSON type error.
#include <gtest/gtest.h>

#include "net/tests/iperf_result.hpp"

namespace quorvel::net::testing {
namespace {

TEST(IperfResult, AFailedRunSaysIperfsErrorAndAGoodOneItsFigures) {
  struct Case {
    const char* out;
    double bits;
    const char* error;
  };
  const Case cases[] = {
      // What iperf3 -J prints when nobody listens: an empty "end".
      {R"({"start":{},"intervals":[],"end":{},"error":"unable to connect to server: Connection refused"})", 0,
       "iperf3: unable to connect to server: Connection refused"},
      {"iperf3: error - unable to send control message\n", 0, "iperf3 gave no result: "},
      {"", 0, "iperf3 gave no result: "},
      {R"({"start":{},"end":{}})", 0, "iperf3 gave no received sum: "},
      {R"({"end":{"sum_received":{"bits_per_second":1e9,"bytes":0}}})", 1e9, "iperf3 carried nothing"},
      // Text before the JSON (a shell's warning) is skipped.
      {R"(warning
{"end":{"sum_received":{"bits_per_second":2.5e9,"bytes":1.5e9},"sum_sent":{"retransmits":3}}})",
       2.5e9, ""},
  };
  for (const auto& c : cases) {
    const IperfRun run = read_iperf(c.out);
    EXPECT_EQ(run.bits, c.bits) << c.out;
    EXPECT_TRUE(run.error.starts_with(c.error)) << c.out << " -> " << run.error;
    EXPECT_EQ(static_cast<bool>(run), std::string(c.error).empty()) << c.out;
  }
  EXPECT_EQ(read_iperf(cases[5].out).retransmits, 3);
  EXPECT_FALSE(IperfRun{}) << "a run that never happened counts as failed";
}

}  // namespace
}  // namespace quorvel::net::testing
