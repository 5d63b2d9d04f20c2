#pragma once
// This computer's own agent: which machine of the network it is, and what
// it is doing.
//
// Recognising it (`is_local_agent`): by the public key of device.key in the
// agent's state folder, which the person's account can read; or, when the
// machine-wide service is installed, by the machine's reported host name
// (ASCII case aside), operating system and architecture. The facts are looked
// up at most every 15 seconds; between two looks a call is one clock reading.
//
// Reading its state (`read_local_agent`, a page job): `service status`
// (the person's, then the machine-wide one), the agent's "all-folders" and
// control.toml, `subnet list` and `exit status`.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/address.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

inline constexpr auto local_agent_refresh = std::chrono::seconds(15);
inline constexpr std::string_view system_service_file = "/etc/systemd/system/quorveld.service";

class LocalAgentCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LocalAgentCache(proto::DeviceInfo info,
                           std::filesystem::path service_file = std::string(system_service_file))
      : info_(std::move(info)), service_file_(std::move(service_file)) {}

  // Whether the machine with this id (and, when known, this description) is
  // this computer's agent. Window thread only.
  bool is_local_agent(const proto::EndpointId& machine, const proto::DeviceInfo* reported,
                      Clock::time_point now = Clock::now());

  const proto::DeviceInfo& info() const { return info_; }

 private:
  void refresh(Clock::time_point now);

  proto::DeviceInfo info_;
  std::filesystem::path service_file_;
  std::optional<proto::EndpointId> agent_key_;
  std::optional<Clock::time_point> last_refresh_;
  bool service_installed_ = false;
};

enum class ServiceState { not_installed, stopped, running };
enum class AllFolders { no, yes, unknown };

struct OfferedSubnet {
  proto::Subnet subnet;
  std::string state;  // the offer's state in the agent's words
};

struct LocalAgentState {
  bool machine_wide = false;
  ServiceState service = ServiceState::not_installed;
  AllFolders all_folders = AllFolders::unknown;
  struct Member {
    std::string network;
    std::string name;
  };
  std::optional<Member> membership;
  std::optional<std::vector<OfferedSubnet>> offered_subnets;
  std::optional<std::string> exit_status;
};

// "<name>: <state>" on the first line: "not installed...", "active"/"running"
// (Running) or anything else (Stopped); "quorveld gave no status" otherwise.
Result<ServiceState> parse_service_status(std::string_view output);
Task<Result<ServiceState>> read_service_state(std::filesystem::path program, std::vector<std::string> prefix);
AllFolders read_all_folders(const std::filesystem::path& agent_dir);
// The lines of `subnet list` that name a network; hints and headings skipped.
std::vector<OfferedSubnet> parse_subnet_list(std::string_view output);
Task<Result<LocalAgentState>> read_local_agent(std::filesystem::path program);

}  // namespace quorvel::desktop
