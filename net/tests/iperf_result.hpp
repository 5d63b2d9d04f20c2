#pragma once
// What an iperf3 client run said in its JSON (-J): the receiver's bits per
// second and bytes, the sender's retransmissions, or iperf3's own error
// ("unable to connect to server: Connection refused") when the run failed.
// A run that failed or gave no figure says why in `error`: the benchmarks
// report that instead of a zero or a figure of nothing.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::net::testing {

struct IperfRun {
  double bits = 0;
  double bytes = 0;
  double retransmits = 0;
  std::string error = "iperf3 did not run";  // empty once a run gave its figures
  explicit operator bool() const { return error.empty(); }
};

inline IperfRun read_iperf(const std::string& out) {
  const auto start = out.find('{');
  const auto json = nlohmann::json::parse(start == std::string::npos ? std::string() : out.substr(start), nullptr,
                                          false);
  IperfRun run;
  if (json.is_discarded() || !json.is_object()) {
    run.error = "iperf3 gave no result: " + out.substr(0, 400);
    return run;
  }
  if (const auto e = json.find("error"); e != json.end() && e->is_string()) {
    run.error = "iperf3: " + e->get<std::string>();
    return run;
  }
  const auto end = json.find("end");
  const auto received = end != json.end() && end->is_object() ? end->find("sum_received") : json.end();
  if (end == json.end() || !end->is_object() || received == end->end() || !received->is_object() ||
      !received->contains("bits_per_second")) {
    run.error = "iperf3 gave no received sum: " + out.substr(0, 400);
    return run;
  }
  run.error.clear();
  run.bits = received->value("bits_per_second", 0.0);
  run.bytes = received->value("bytes", 0.0);
  if (const auto sent = end->find("sum_sent"); sent != end->end() && sent->is_object())
    run.retransmits = sent->value("retransmits", 0.0);
  if (run.bytes <= 0) run.error = "iperf3 carried nothing";
  return run;
}

}  // namespace quorvel::net::testing
