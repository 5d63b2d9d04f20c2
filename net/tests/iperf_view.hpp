#pragma once
// For the benchmarks that push a stream through the private network: one
// iperf3 run from a namespace, and the kernel's view of its TCP sender
// (`ss -tin`) while it runs: its smoothed and smallest round trip, the
// packets it has in flight, the window the receiver offers it, and the share
// of its busy time that window held it.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "net/tests/helper_world.hpp"
#include "net/tests/iperf_result.hpp"

namespace quorvel::net::testing {

// The run of an iperf3 client of `seconds` in namespace `ns` to `host` and
// `port`: its figures, or iperf3's error.
inline IperfRun iperf_run(const std::string& ns, const std::string& host, int port, int seconds) {
  return read_iperf(command_output("ip netns exec " + ns + " iperf3 -J -t " + std::to_string(seconds) + " -O 1 -c " +
                                   host + " -p " + std::to_string(port)));
}

// An iperf3 server started in a namespace as a daemon, ended by its pid
// however the run ends.
struct IperfServer {
  std::string pidfile;
  IperfServer(const p2p::testing::Netns& ns, int port) : pidfile("/tmp/qv-iperf3-" + ns.name() + ".pid") {
    ns.sh("iperf3 -s -D -p " + std::to_string(port) + " -I " + pidfile);
  }
  ~IperfServer() { std::system(("kill $(cat " + pidfile + ") 2>/dev/null; rm -f " + pidfile).c_str()); }
  IperfServer(const IperfServer&) = delete;
  IperfServer& operator=(const IperfServer&) = delete;
};

struct TcpView {
  double rtt_ms = 0;
  double min_rtt_ms = 0;
  double unacked = 0;
  double send_window = 0;
  double window_limited = 0;  // share of the busy time, 0 to 1
};

// The number after `key` in `line` ("rtt:" -> 5.6 of "rtt:5.598/0.505"), 0 when absent.
inline double ss_field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key);
  if (at == std::string::npos) return 0;
  return std::strtod(line.c_str() + at + 1 + key.size(), nullptr);
}

// The connection of namespace `ns` to port `port` that has sent the most; all
// zero when there is none.
inline TcpView tcp_view(const std::string& ns, int port) {
  const std::string out = command_output("ip netns exec " + ns + " ss -tin dport = :" + std::to_string(port));
  TcpView best;
  double most = -1;
  for (std::size_t at = out.find("\n\t"); at != std::string::npos; at = out.find("\n\t", at + 1)) {
    const std::string line = " " + out.substr(at + 2, out.find('\n', at + 2) - at - 2);
    const double sent = ss_field(line, "bytes_sent:");
    if (sent <= most) continue;
    most = sent;
    best.rtt_ms = ss_field(line, "rtt:");
    best.min_rtt_ms = ss_field(line, "minrtt:");
    best.unacked = ss_field(line, "unacked:");
    best.send_window = ss_field(line, "snd_wnd:");
    // "rwnd_limited:292ms(19.1%)"
    const auto limited = line.find(" rwnd_limited:");
    if (limited != std::string::npos) {
      const auto open = line.find('(', limited);
      if (open != std::string::npos) best.window_limited = std::strtod(line.c_str() + open + 1, nullptr) / 100;
    }
  }
  return best;
}

}  // namespace quorvel::net::testing
