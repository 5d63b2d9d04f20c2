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

TEST(UpdateRow, CopiesTheDevice) {
  Device d = device(DeviceKind::Client, "linux", "pc");
  d.id[0] = 0xAB;
  d.id[31] = 0x01;
  d.name = "laptop";
  d.info.version = "1.2";
  d.user = "a@b";
  UpdateRow row = update_row(d);
  EXPECT_EQ(row.id, "ab" + std::string(60, '0') + "01");
  EXPECT_EQ(row.name, "laptop");
  EXPECT_EQ(row.version, "1.2");
  EXPECT_EQ(row.user, "a@b");
  EXPECT_EQ(row.kind, DeviceKind::Client);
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
