// The "Open a port" dialog's check of what was typed: the first failure
// wins, the machine's own ports are held to the ones it allows this device,
// and a host behind it is read as the machine reads it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/endpoint_id.hpp"
#include "desktop/ports/forwards.hpp"

namespace quorvel::desktop {
namespace {

TEST(OpenPortForm, TheFirstProblemWinsAndAHostIsLeftToTheMachine) {
  proto::EndpointId nas{};
  nas[0] = 7;
  const std::vector<PortMachine> machines{{"nas", nas, {{80, 80}, {8000, 8099}}}};
  const std::string id = crypto::format_endpoint_id(nas);
  struct Case {
    OpenPortForm form;
    std::string out;  // the error, or "host port local" of the forward
  };
  const Case cases[] = {
      {{"", "", "80", ""}, "Choose a machine"},
      {{id, "", " ", ""}, "Enter a port"},
      {{id, "", "0", ""}, "A port is a number from 1 to 65535"},
      {{id, "", "22", ""}, "No rule lets you use port 22 of nas"},
      {{id, "", "+8050", ""}, "- 8050 -"},
      {{id, "", "80", "0"}, "A port is a number from 1 to 65535"},
      {{id, " [FD77::2] ", "22", "2222"}, "fd77::2 22 2222"},
      {{id, "Printer.LAN", "631", ""}, "printer.lan 631 -"},
      {{id, "printer lan", "631", ""}, "Printer lan is neither a name nor an address."},
      {{id, "nas.office.quorvel", "80", ""},
       "Nas.office.quorvel is a device of the network itself; use it directly, not behind a machine."},
  };
  for (const auto& c : cases) {
    auto checked = check_open_port_form(c.form, machines);
    const std::string out =
        checked ? fmt::format("{} {} {}", checked->host.value_or("-"), checked->port,
                              checked->local ? std::to_string(*checked->local) : "-")
                : checked.error().text();
    EXPECT_EQ(out, c.out) << c.form.host << " " << c.form.port;
  }
}

TEST(OpenPortForm, QuickChoicesAreTheSinglePortsThenTheUsualOnesTheMachineAllows) {
  using Ranges = std::vector<proto::PortRange>;
  struct Case {
    Ranges allowed;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {{}, {}},
      {{{9000, 9000}, {5432, 5432}}, {"9000", "5432 PostgreSQL"}},
      {{{22, 22}, {5432, 5432}, {8000, 8100}}, {"22 SSH", "5432 PostgreSQL", "8080 Web"}},
      {{{1, 65535}},
       {"80 Web", "443 Web", "3389 Remote Desktop", "5432 PostgreSQL", "3306 MySQL", "8080 Web"}},
      {{{8444, 8444}, {3306, 3306}, {1, 100}}, {"8444", "3306 MySQL", "80 Web"}},
      // Nine single ports: the first six.
      {{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}, {"1", "2", "3", "4", "5", "6"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    for (auto port : port_quick_choices(c.allowed)) labels.push_back(quick_choice_label(port));
    EXPECT_EQ(labels, c.labels) << proto::format_ports(proto::Ports{c.allowed});
  }
}

}  // namespace
}  // namespace quorvel::desktop
