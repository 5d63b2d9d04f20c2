// What a connection check says: the summary from the first path in use,
// the path and internet lines, and the notes when another VPN or the relay
// is in the way.

#include "desktop/machines/connection_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using Check = mesh::trust::ConnectionCheck;
using Strings = std::vector<std::string>;

// The round trip is the sum of both parts: 1 second and 2'000'000 nanoseconds are shown as 1002
// ms. An interface and a way out are given only where a case is about them.
mesh::ConnectionPath direct(std::string address, bool selected, std::uint64_t secs, std::uint32_t nanos,
                            std::optional<std::string> interface = std::nullopt,
                            proto::LeavesBy leaves = proto::LeavesBy::Network) {
  mesh::ConnectionPath p;
  p.facts.selected = selected;
  p.facts.rtt_secs = secs;
  p.facts.rtt_nanos = nanos;
  p.facts.leaves_by = leaves;
  p.description = std::move(address);
  p.interface = std::move(interface);
  return p;
}

// Leaves the seconds, the interface and the way out at their defaults, so a relayed path here
// cannot bring up the note about a direct way through another VPN.
mesh::ConnectionPath relayed(std::string relay, bool selected, std::uint32_t nanos) {
  mesh::ConnectionPath p;
  p.facts.relay = true;
  p.facts.selected = selected;
  p.facts.rtt_nanos = nanos;
  p.description = std::move(relay);
  return p;
}

const proto::Adapter vpn{"wg0", proto::AdapterKind::OtherVpn};
const proto::Adapter eth{"eth0", proto::AdapterKind::Network};
const proto::Adapter exit_adapter{"qv0", proto::AdapterKind::Quorvel};

TEST(ConnectionReport, SummaryDotAndNotes) {
  struct Case {
    const char* what;
    Check check;
    std::string summary;
    bool clear;
    Strings notes;
  };
  // Expected when the relay is in use and no direct path is listed. An open but unused direct path
  // brings the shorter note instead.
  const std::string no_direct =
      "No direct way was found, so everything goes through the relay. A firewall, a router that opens no way in, or "
      "another VPN on either side can stop direct ways.";
  const std::string here_vpn =
      "This computer's internet traffic goes through another VPN (wg0), and Quorvel's connections go through it too.";
  // A check holds the paths, then this computer's adapter, then the machine's; swapping the last
  // two changes whose VPN a note names. Times are cut to whole milliseconds, so 900'000 ns gives 0
  // ms. When this computer's adapter is already another VPN, the note about the direct way is left
  // out. An empty list of notes does not make a connection clear: with no path in use it stays
  // false.
  const Case cases[] = {
      {"no paths", {}, "nas: no way open", false, {}},
      {"direct in use, below a millisecond", {{direct("203.0.113.5:41641", true, 0, 900'000)}, eth, eth},
       "nas: direct, 0 ms", true, {}},
      {"direct in use behind another VPN here: the first note only",
       {{direct("203.0.113.5:41641", true, 0, 12'000'000, "wg0", proto::LeavesBy::ProbablyOtherVpn)}, vpn, eth},
       "nas: direct, 12 ms", false, {here_vpn}},
      {"direct way leaves by another VPN",
       {{direct("203.0.113.5:41641", true, 1, 2'000'000, "wg0", proto::LeavesBy::ProbablyOtherVpn)}, eth, std::nullopt},
       "nas: direct, 1002 ms", false, {"The direct way leaves this computer through another VPN (wg0)."}},
      {"relay in use while a direct way is open",
       {{relayed("https://relay.example", true, 30'000'000), direct("203.0.113.5:41641", false, 0, 0)}, eth, eth},
       "nas: through a relay, 30 ms", false, {"A direct way is open, but the relay is used now."}},
      {"only the relay, the machine behind another VPN",
       {{relayed("https://relay.example", true, 5'000'000)}, eth, vpn},
       "nas: through a relay, 5 ms", false,
       {"The machine's internet traffic goes through another VPN (wg0), and Quorvel's connections to it go through it "
        "too.",
        no_direct}},
      {"only the first path in use counts",
       {{direct("198.51.100.7:1", true, 0, 3'000'000), relayed("https://relay.example", true, 0)}, eth, eth},
       "nas: direct, 3 ms", true, {}},
      {"nothing in use", {{direct("198.51.100.7:1", false, 0, 0)}, eth, eth}, "nas: no way open", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(connection_summary(c.check, "nas"), c.summary);
    EXPECT_EQ(connection_is_clear(c.check), c.clear);
    // Compares whole lists, so an extra note or another order fails too: the note on the machine's
    // VPN comes before the one on the missing direct way.
    EXPECT_EQ(describe_connection_path(c.check), c.notes);
  }
}

TEST(ConnectionReport, PathAndInternetLines) {
  // One path in use and one not: the first gets the star, the other two spaces in its place.
  // 12'400'000 ns becomes 12 ms, and "relay" is padded to keep the columns in line.
  const Check check{{direct("203.0.113.5:41641", true, 0, 12'400'000, "eth0"),
                     relayed("https://relay.example", false, 48'000'000)},
                    exit_adapter,
                    vpn};
  EXPECT_EQ(path_lines(check),
            (Strings{"* direct  12 ms  203.0.113.5:41641", "  relay   48 ms  https://relay.example"}));
  // The words in brackets come from the adapter's kind, not its name; a plain network adapter, as
  // in the next check, gets none.
  EXPECT_EQ(internet_lines(check, "nas"),
            (Strings{"this computer's internet: qv0 (Quorvel's exit)", "nas's internet: wg0 (another VPN)"}));
  // An adapter that is not known gives no line at all, so the machine's line stands alone here and
  // an empty check gives an empty list.
  EXPECT_EQ(internet_lines(Check{{}, std::nullopt, eth}, "nas"), (Strings{"nas's internet: eth0"}));
  EXPECT_TRUE(internet_lines(Check{}, "nas").empty());
}

}  // namespace
}  // namespace quorvel::desktop
