// Where an exit may lead and which system name server the forwarder asks.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/packets/forwarder.hpp"

namespace quorvel::daemon {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address.
proto::IpAddr ip(const char* text) { return *proto::IpAddr::parse(text); }

TEST(ExitDestination, LocalAndReservedNetworksAreRefusedTheInternetIsNot) {
  const std::string local =
      "it is in a local network, which an exit does not lead to unless it is an approved subnet";
  const std::string reserved = "it is not an address on the internet";
  struct Case {
    const char* address;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"10.200.3.4", local},        {"172.31.255.255", local}, {"172.32.0.1", std::nullopt},
      {"192.168.7.1", local},       {"100.127.0.1", local},    {"100.128.0.1", std::nullopt},
      {"198.19.255.1", reserved},   {"198.20.0.1", std::nullopt}, {"203.0.113.9", reserved},
      {"fd12::1", local},           {"2001:db8:5::1", reserved}, {"2606:4700::1", std::nullopt},
      {"8.8.8.8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_destination_problem(ip(c.address)), c.problem) << c.address;
  // Outside the global unicast block, whatever the text.
  EXPECT_TRUE(exit_destination_problem(ip("fe80::1")));
}

TEST(ConversationPermits, AThirdOfTheOpenFileLimitAndAtMost512) {
  // 1024 / 3 rounds down to 341, 1536 / 3 meets the cap exactly, and 4096 / 3 would be 1365 but is
  // capped. An unknown limit gives the cap as well.
  const std::pair<std::optional<std::uint64_t>, std::size_t> cases[] = {
      {1024, 341}, {1536, 512}, {4096, 512}, {1'000'000, 512}, {std::nullopt, 512}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(conversation_permits_for(limit), want) << limit.value_or(0);
}

TEST(SystemNameServer, TheFirstUsableServerOfTheFile) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("qv-resolv-" + std::to_string(::getpid()));
  struct Case {
    const char* text;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {"nameserver 198.18.0.53\nnameserver 192.0.2.53\n", "192.0.2.53:53"},
      {"# nameserver 1.1.1.1\nnameserver ::\nnameserver fe80::1%eth0\n", "[fe80::1]:53"},
      {"search example.com\n", std::nullopt},
      {"nameserver 198.19.1.1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on file before it is
    // read, and each case replaces the last.
    std::ofstream(path) << c.text;
    auto server = system_name_server(path.string());
    EXPECT_EQ(server ? std::optional<std::string>(server->to_string()) : std::nullopt, c.server) << c.text;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvel::daemon
