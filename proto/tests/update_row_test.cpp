#include "proto/update_row.hpp"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

Device device(DeviceKind kind, std::string os, std::string host, bool online = true) {
  Device d;
  d.kind = kind;
  d.info.os = std::move(os);
  d.info.hostname = std::move(host);
  d.online = online;
  return d;
}

TEST(UpdateRow, SameComputerApp) {
  std::vector<Device> devices = {
      device(DeviceKind::Agent, "windows", "PC1"),
      device(DeviceKind::Client, "windows", "PC1", false),
      device(DeviceKind::Client, "windows", "PC1"),
      device(DeviceKind::Client, "windows", "PC2"),
  };
  EXPECT_EQ(same_computer_app(devices[0], devices), &devices[2]);
  EXPECT_EQ(same_computer_app(device(DeviceKind::Agent, "linux", "PC1"), devices), nullptr);
  EXPECT_EQ(same_computer_app(devices[2], devices), nullptr);
  devices.push_back(device(DeviceKind::Agent, "windows", "PC1"));
  EXPECT_EQ(same_computer_app(devices[0], devices), nullptr);  // two daemons share the host name
}

}  // namespace
}  // namespace quorvel::proto
