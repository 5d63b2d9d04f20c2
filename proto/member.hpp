#pragma once
// The records in which a network and its members are described: devices,
// people, settings, join keys, company sign-in, the network's relays and the
// run-as overview of accounts for commands. The control server writes them in
// its answers, the clients keep and pass them on.
//
// Every record travels in the body encoding (proto/body.hpp), fields in the
// declared order below. One exception: `NetworkSettings` puts only its first
// two fields on the wire (`approve_devices`, `max_device_age_secs`); the
// messages that need the other four carry them as fields of their own.
//
//   Device        id(32) name kind role info online last_seen_ms? addrs tags
//                 access(1 raw byte) user? status expires_ms?
//   DeviceInfo    hostname os arch version
//   DeviceAddrs   relays[] direct[]
//   User          email name role devices(u32) created_ms
//   JoinKeyInfo   id kind role reusable user? created_by? created_ms expires_ms? uses(u32)
//   SsoSettings   issuer client_id client_secret? has_secret domains[]
//                 accept_username redirect_port(u16) domain_hint?
//   NetworkRelays relays[] fallback too_old[]
//   run_as::Overview  policy(bytes) reports[(id, Report)]
//   Report        accounts[AccountState] problem? time_ms
//   AccountState  name version(u32) problem?

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/body.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

// A device's public key, which is also its name on the wire.
using EndpointId = std::array<std::uint8_t, 32>;

QV_ENUM(Role, Admin, Member)
QV_ENUM(DeviceKind, Agent, Client)
QV_ENUM(DeviceStatus, Active, Pending, Expired)
QV_ENUM(UpdateChannel, Dev, Stable)

// Seven permission bits in one raw byte. The eighth bit has no name but is
// kept as read, so that a newer writer's bit survives a pass through us.
struct Permissions {
  static constexpr std::uint8_t exec = 1;
  static constexpr std::uint8_t shell = 2;
  static constexpr std::uint8_t read = 4;
  static constexpr std::uint8_t write = 8;
  static constexpr std::uint8_t screen = 16;
  static constexpr std::uint8_t device = 32;
  static constexpr std::uint8_t usb = 64;
  static constexpr std::uint8_t all = 127;

  std::uint8_t bits = 0;

  constexpr bool has(std::uint8_t bit) const noexcept { return (bits & bit) == bit; }

  // Shown as "Permissions(127)": the byte, not the spelled-out bits.
  QV_TUPLE(Permissions, bits)
};

// The words by which texts name the bits, in bit order.
inline constexpr std::array<std::pair<std::uint8_t, std::string_view>, 7> permission_names{{
    {Permissions::exec, "exec"},
    {Permissions::shell, "shell"},
    {Permissions::read, "read"},
    {Permissions::write, "write"},
    {Permissions::screen, "screen"},
    {Permissions::device, "device"},
    {Permissions::usb, "usb"},
}};

struct DeviceInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string version;
  QV_RECORD(DeviceInfo, hostname, os, arch, version)
};

struct DeviceAddrs {
  std::vector<std::string> relays;
  std::vector<std::string> direct;
  QV_RECORD(DeviceAddrs, relays, direct)
};

struct Device {
  EndpointId id{};
  std::string name;
  DeviceKind kind = DeviceKind::Agent;
  Role role = Role::Member;
  DeviceInfo info;
  bool online = false;
  std::optional<std::uint64_t> last_seen_ms;
  DeviceAddrs addrs;
  std::vector<std::string> tags;
  // What the reading device may do on this one.
  Permissions access;
  // The owner's e-mail; machines belong to nobody.
  std::optional<std::string> user;
  DeviceStatus status = DeviceStatus::Active;
  std::optional<std::uint64_t> expires_ms;
  QV_RECORD(Device, id, name, kind, role, info, online, last_seen_ms, addrs, tags, access, user, status, expires_ms)
};

struct User {
  std::string email;
  std::string name;
  Role role = Role::Member;
  std::uint32_t devices = 0;
  std::uint64_t created_ms = 0;
  QV_RECORD(User, email, name, role, devices, created_ms)
};

// Both switches default to on: that is what a reader assumes of a writer too
// old to send them.
struct Reports {
  bool on = true;
  bool log = true;
  QV_RECORD(Reports, on, log)
};

struct NetworkSettings {
  bool approve_devices = false;
  std::uint64_t max_device_age_secs = 0;
  std::uint32_t keep_activity_days = 0;
  Reports reports;
  std::uint32_t map_size = 0;
  UpdateChannel update_channel = UpdateChannel::Dev;
  QV_RECORD(NetworkSettings, approve_devices, max_device_age_secs, keep_activity_days, reports, map_size,
            update_channel)
};

// Only the first two fields travel; reading gives the other four their fixed
// values, so every decoded record is the same whatever the writer held.
template <>
struct Codec<NetworkSettings> {
  static void encode(Writer& w, const NetworkSettings& v) { encode_all(w, v.approve_devices, v.max_device_age_secs); }
  static Decoded<void> decode(Reader& r, NetworkSettings& v) {
    v = NetworkSettings{};
    return decode_all(r, v.approve_devices, v.max_device_age_secs);
  }
};

// A join key as admins see it listed; the key itself is never in it.
struct JoinKeyInfo {
  // Hexadecimal digits of the key's hash; what a revoke names.
  std::string id;
  DeviceKind kind = DeviceKind::Agent;
  Role role = Role::Member;
  bool reusable = false;
  std::optional<std::string> user;
  std::optional<std::string> created_by;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  std::uint32_t uses = 0;
  QV_RECORD(JoinKeyInfo, id, kind, role, reusable, user, created_by, created_ms, expires_ms, uses)
};

// Company sign-in through an OpenID Connect provider.
struct SsoSettings {
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  bool has_secret = false;
  std::vector<std::string> domains;
  bool accept_username = false;
  std::uint16_t redirect_port = 0;
  std::optional<std::string> domain_hint;
  QV_RECORD(SsoSettings, issuer, client_id, client_secret, has_secret, domains, accept_username, redirect_port,
            domain_hint)
  QV_SECRETS(client_secret)
};

struct NetworkRelays {
  std::vector<std::string> relays;
  // While none of the network's own relays answers, its devices move to the
  // control plane's relays.
  bool fallback = false;
  // Devices too old to reach the control plane through the network's own relays.
  std::vector<std::string> too_old;
  QV_RECORD(NetworkRelays, relays, fallback, too_old)
};

struct AccountState {
  std::string name;
  std::uint32_t version = 0;
  std::optional<std::string> problem;
  QV_RECORD(AccountState, name, version, problem)
};

// One machine's report about its accounts for commands.
struct Report {
  std::vector<AccountState> accounts;
  std::optional<std::string> problem;
  std::uint64_t time_ms = 0;
  QV_RECORD(Report, accounts, problem, time_ms)
};

// The run-as overview lives in a namespace of its own: the signed rules have a
// network overview of the same name.
namespace run_as {

struct Overview {
  // Read by the run-as code; carried here without looking inside.
  std::vector<std::uint8_t> policy;
  std::vector<std::pair<EndpointId, Report>> reports;
  QV_RECORD(Overview, policy, reports)
};

}  // namespace run_as

}  // namespace quorvel::proto
