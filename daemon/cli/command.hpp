#pragma once
// The command value of quorveld: the global options and the one command a
// run executes, one variant per subcommand in the order of the help (the
// hidden ones last). cli_tree.cpp builds the tree and fills these records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include "daemon/usb/usb_shared.hpp"
#include "proto/address.hpp"

namespace quorvel::daemon {

inline constexpr std::uint64_t default_detach_grace_secs = 300;
inline constexpr std::size_t default_audit_tail = 50;

namespace cmd {

struct Id {};
struct Join {
  std::string ticket;
  std::optional<std::string> key;
};
struct Leave {};
struct Trust {
  std::optional<std::string> endpoint;
  bool reset = false;
};

struct SubnetOffer {
  proto::Subnet subnet;
};
struct SubnetWithdraw {
  proto::Subnet subnet;
};
struct SubnetList {};
using SubnetAction = std::variant<SubnetOffer, SubnetWithdraw, SubnetList>;
struct Subnet {
  SubnetAction action;
};

enum class ExitAction { offer, withdraw, status };
struct Exit {
  ExitAction action = ExitAction::status;
};

// The HTTPS subcommands; `https` alone shows the machine's HTTPS state.
struct HttpsAsk {
  std::string name;
  std::string csr;
};
struct HttpsForget {
  std::string name;
};
struct HttpsTrust {
  bool on = false;
};
struct HttpsServe {
  std::string to;
  std::optional<std::string> name;
  std::optional<std::string> host;
};
struct HttpsStop {
  std::optional<std::string> name;
};
struct HttpsAdmins {
  bool on = false;
};
using HttpsAction = std::variant<HttpsAsk, HttpsForget, HttpsTrust, HttpsServe, HttpsStop, HttpsAdmins>;
struct Https {
  std::optional<HttpsAction> action;
};

struct UsbShare {
  SharedUsbEntry device;
};
struct UsbUnshare {
  SharedUsbEntry device;
};
struct UsbList {};
using UsbAction = std::variant<UsbShare, UsbUnshare, UsbList>;
struct Usb {
  UsbAction action;
};

struct Run {
  std::uint64_t detach_grace = default_detach_grace_secs;
  std::uint64_t transfer_idle_secs = 60;
  std::string net_pipe = "/run/quorvel-net/pipe";
  std::vector<std::string> serial_ports;
  std::string sysfs = "/sys";
};
struct Audit {
  bool verify = false;
  std::size_t tail = default_audit_tail;
};

struct ServiceInstall {
  std::uint64_t detach_grace = default_detach_grace_secs;
  bool without_network = false;
};
struct ServiceUninstall {};
struct ServiceStatus {};
using ServiceAction = std::variant<ServiceInstall, ServiceUninstall, ServiceStatus>;
struct Service {
  ServiceAction action;
};

// Hidden: started by the daemon itself, or only of use on Windows.
struct ScreenHelper {
  bool view_only = false;
  std::optional<std::uint32_t> monitor;
};
struct ServiceRun {
  std::uint64_t detach_grace = default_detach_grace_secs;
};
struct AdminFiles {};
struct InJob {
  std::optional<std::string> cwd;
  bool terminal = false;
  std::string line;
};
struct AsAccount {
  std::string account;
  std::string name;
  std::uint32_t version = 0;
  bool password = false;
  std::optional<std::string> cwd;
  bool terminal = false;
  std::string line;
};

}  // namespace cmd

using Command = std::variant<cmd::Id, cmd::Join, cmd::Leave, cmd::Trust, cmd::Subnet, cmd::Exit, cmd::Https,
                             cmd::Usb, cmd::Run, cmd::Audit, cmd::Service, cmd::ScreenHelper, cmd::ServiceRun,
                             cmd::AdminFiles, cmd::InJob, cmd::AsAccount>;

struct Cli {
  // --state-dir, else QUORVEL_AGENT_DIR.
  std::optional<std::filesystem::path> state_dir;
  bool system = false;
  Command command;
};

}  // namespace quorvel::daemon
