// The computer's name settings in resolv.conf: what the helper adds and
// turns off, and that its marks take exactly that out again.

#include "net/system/resolver.hpp"

#include <gtest/gtest.h>

#include "net/journal.hpp"

namespace quorvel::net {
namespace {

// The expected texts are built from the same marks that `resolv_conf_with` writes, so these tests
// hold whatever the marks say. An added mark fills a line of its own and speaks for the line after
// it, hence the newline here. A kept mark stands in front of an old line on that same line, so it
// has none.
const std::string added = std::string(added_line_mark) + "\n";
const std::string kept = std::string(kept_line_mark);

TEST(ResolvConf, TheNetworksServerGoesFirstAndWhatMustNotCountIsKeptForLater) {
  const std::string current = "nameserver 192.0.2.1\nsearch home.example\noptions edns0\n";
  const std::vector<proto::IpAddr> servers = {*proto::IpAddr::parse("198.18.31.254"),
                                              *proto::IpAddr::parse("fd01:203:405::35")};
  struct Case {
    const char* what;
    NameSettings settings;
    std::string expected;
  };
  // Both servers come first in each case, in the order given. Old name servers are turned off only
  // when every name is asked for. A search domain is joined with the old ones: `office.quorvel`
  // and `home.example` make one added line, and the old search line stays in its place, marked as
  // kept.
  const std::vector<Case> cases = {
      {"only the names under .quorvel",
       {false, {}, {}},
       added + "nameserver 198.18.31.254\n" + added + "nameserver fd01:203:405::35\n" + current},
      {"the network's names",
       {false, {"db.office"}, {}},
       added + "nameserver 198.18.31.254\n" + added + "nameserver fd01:203:405::35\n" + current},
      {"every name",
       {true, {}, {}},
       added + "nameserver 198.18.31.254\n" + added + "nameserver fd01:203:405::35\n" + kept +
           "nameserver 192.0.2.1\nsearch home.example\noptions edns0\n"},
      {"search domains",
       {false, {}, {"office.quorvel"}},
       added + "nameserver 198.18.31.254\n" + added + "nameserver fd01:203:405::35\n" + added +
           "search office.quorvel home.example\nnameserver 192.0.2.1\n" + kept +
           "search home.example\noptions edns0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string written = resolv_conf_with(current, servers, c.settings);
    EXPECT_EQ(written, c.expected);
    // Stripping has to give back `current` byte for byte, the order of its lines included.
    EXPECT_EQ(strip_marks(written), current);
  }
}

TEST(ResolvConf, NameServersAreRead) {
  // Blanks before the keyword and a tab after it are accepted, and the zone `%eth0` is cut from
  // the address.
  const auto servers = resolv_conf_servers("# a comment\nnameserver 192.0.2.1\n  nameserver\tfe80::1%eth0\nsearch x\n");
  EXPECT_EQ(servers,
            (std::vector<proto::IpAddr>{*proto::IpAddr::parse("192.0.2.1"), *proto::IpAddr::parse("fe80::1")}));
}

}  // namespace
}  // namespace quorvel::net
