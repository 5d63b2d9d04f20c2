/*
 * Feeds host texts to parse_host and compares each outcome with one expected string, which is the
 * host when parsing succeeds and the error's text when it fails.
 */
#include "mesh/host_text.hpp"

#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

TEST(ParseHost, GivesTheHostPlainOrSaysWhyItIsNone) {
  struct Case {
    std::string text;
    std::string out;  // the host, or the error
  };
  // A successful parse gives one canonical form: outer white space and IPv6 brackets go, letters
  // become lower case, and [FD77:1:0::2] turns into fd77:1::2 because the zero group joins the
  // "::". Refusals quote the text with its capitals kept, as "Quorvel" shows.
  const Case cases[] = {
      {" printer.lan\t", "printer.lan"},
      {"Printer.LAN", "printer.lan"},
      {"192.168.1.20", "192.168.1.20"},
      {"[FD77:1:0::2]", "fd77:1::2"},
      {" [::ffff:10.0.0.1] ", "::ffff:10.0.0.1"},
      {"[192.168.1.20]", "[192.168.1.20] is neither a name nor an address"},
      {"192.168.1.256", "192.168.1.256 is neither a name nor an address"},
      {"0x7f.1", "0x7f.1 is neither a name nor an address"},
      {"fe80::1%eth0", "fe80::1%eth0 is neither a name nor an address"},
      {"printer.lan:80", "printer.lan:80 is neither a name nor an address"},
      {"bad_name.lan", "bad_name.lan is neither a name nor an address"},
      {"", " is neither a name nor an address"},
      {"nas.office.quorvel",
       "nas.office.quorvel is a device of the network itself; use it directly, not behind a machine"},
      {"Quorvel", "Quorvel is a device of the network itself; use it directly, not behind a machine"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host(c.text);
    EXPECT_EQ(parsed ? *parsed : parsed.error().text(), c.out) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::mesh
