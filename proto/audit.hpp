#pragma once
// The audit trail's wire records. A device writes one AuditRecord per action
// that concerns another device, chains it to the one before (prev is the hash
// of the previous record of the same log), signs it and ships it to the
// control plane as a SignedRecord; the control plane serves them back in
// pages of AuditEntry values.
//
//   AuditRecord   log seq time_ms prev(32) peer(32)? event
//   SignedRecord  record sig(bytes: 64, or 5325 with the post-quantum part)
//   AuditEntry    id source? source_id(32)? peer? signed chain_ok
//   AuditPage     entries[] next?   (next: where the following page starts)
//
// Hashing and signing the records live with the code that checks them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/ip_addr.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

// One permission by its bit number (bit n of `Permissions` is index n).
QV_ENUM(Permission, Exec, Shell, Read, Write, Screen, Device, Usb)

namespace outcome {
struct Ok {
  std::string detail;
  QV_TUPLE(Ok, detail)
};
struct Refused {
  std::string reason;
  QV_TUPLE(Refused, reason)
};
struct Failed {
  std::string reason;
  QV_TUPLE(Failed, reason)
};
}  // namespace outcome

using Outcome = std::variant<outcome::Ok, outcome::Refused, outcome::Failed>;

namespace audit_event {
struct Rejected {
  QV_RECORD(Rejected)
};
struct Denied {
  Permission needed = Permission::Exec;
  std::string request;
  QV_RECORD(Denied, needed, request)
};
struct Exec {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  Outcome outcome;
  QV_RECORD(Exec, argv, cwd, outcome)
};
struct ShellStart {
  std::string session;
  std::string program;
  Outcome outcome;
  QV_RECORD(ShellStart, session, program, outcome)
};
struct ShellAttach {
  std::string session;
  QV_RECORD(ShellAttach, session)
};
struct ShellEnd {
  std::string session;
  std::string reason;
  QV_RECORD(ShellEnd, session, reason)
};
struct Stat {
  std::string path;
  Outcome outcome;
  QV_RECORD(Stat, path, outcome)
};
struct List {
  std::string path;
  Outcome outcome;
  QV_RECORD(List, path, outcome)
};
struct Download {
  std::string path;
  std::uint64_t offset = 0;
  Outcome outcome;
  QV_RECORD(Download, path, offset, outcome)
};
struct Upload {
  std::string path;
  std::uint64_t size = 0;
  Outcome outcome;
  QV_RECORD(Upload, path, size, outcome)
};
struct Revoked {
  std::uint32_t shells_stopped = 0;
  QV_RECORD(Revoked, shells_stopped)
};
struct Control {
  std::string action;
  QV_RECORD(Control, action)
};
struct RejectedMore {
  std::uint64_t connections = 0;
  std::uint64_t devices = 0;
  QV_RECORD(RejectedMore, connections, devices)
};
struct ScreenStart {
  std::string session;
  bool view_only = false;
  Outcome outcome;
  QV_RECORD(ScreenStart, session, view_only, outcome)
};
struct ScreenEnd {
  std::string session;
  std::string reason;
  QV_RECORD(ScreenEnd, session, reason)
};
struct PortOpen {
  std::uint16_t port = 0;
  Outcome outcome;
  QV_RECORD(PortOpen, port, outcome)
};
struct PortClose {
  std::uint16_t port = 0;
  std::uint64_t connections = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::string reason;
  QV_RECORD(PortClose, port, connections, received, sent, reason)
};
struct NetworkUse {
  std::uint16_t port = 0;
  bool udp = false;
  Outcome outcome;
  QV_RECORD(NetworkUse, port, udp, outcome)
};
struct NetworkEnd {
  std::uint64_t conversations = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::string reason;
  QV_RECORD(NetworkEnd, conversations, received, sent, reason)
};
struct SubnetUse {
  SocketAddr to;
  bool udp = false;
  Outcome outcome;
  QV_RECORD(SubnetUse, to, udp, outcome)
};
struct SubnetEnd {
  SocketAddr to;
  bool udp = false;
  std::uint64_t conversations = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  QV_RECORD(SubnetEnd, to, udp, conversations, received, sent)
};
struct DeviceOpen {
  std::string port;
  Outcome outcome;
  QV_RECORD(DeviceOpen, port, outcome)
};
struct DeviceClose {
  std::string port;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::string reason;
  QV_RECORD(DeviceClose, port, received, sent, reason)
};
struct ExitUse {
  Outcome outcome;
  QV_RECORD(ExitUse, outcome)
};
struct ExitEnd {
  std::uint64_t conversations = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  QV_RECORD(ExitEnd, conversations, received, sent)
};
struct UsbImport {
  std::string busid;
  std::string device;
  Outcome outcome;
  QV_RECORD(UsbImport, busid, device, outcome)
};
struct UsbRelease {
  std::string busid;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  std::string reason;
  QV_RECORD(UsbRelease, busid, received, sent, reason)
};
struct RunAsPassword {
  std::string account;
  Outcome outcome;
  QV_RECORD(RunAsPassword, account, outcome)
};
}  // namespace audit_event

using AuditEvent =
    std::variant<audit_event::Rejected, audit_event::Denied, audit_event::Exec, audit_event::ShellStart,
                 audit_event::ShellAttach, audit_event::ShellEnd, audit_event::Stat, audit_event::List,
                 audit_event::Download, audit_event::Upload, audit_event::Revoked, audit_event::Control,
                 audit_event::RejectedMore, audit_event::ScreenStart, audit_event::ScreenEnd, audit_event::PortOpen,
                 audit_event::PortClose, audit_event::NetworkUse, audit_event::NetworkEnd, audit_event::SubnetUse,
                 audit_event::SubnetEnd, audit_event::DeviceOpen, audit_event::DeviceClose, audit_event::ExitUse,
                 audit_event::ExitEnd, audit_event::UsbImport, audit_event::UsbRelease, audit_event::RunAsPassword>;

struct AuditRecord {
  std::uint64_t log = 0;
  std::uint64_t seq = 0;  // the first record of a log has 1
  std::uint64_t time_ms = 0;
  // The hash of the record before it in the same log; zeros for the first.
  std::array<std::uint8_t, 32> prev{};
  std::optional<EndpointId> peer;
  AuditEvent event;
  QV_RECORD(AuditRecord, log, seq, time_ms, prev, peer, event)
};

struct SignedRecord {
  AuditRecord record;
  std::vector<std::uint8_t> sig;
  QV_RECORD(SignedRecord, record, sig)
};

struct AuditEntry {
  std::uint64_t id = 0;
  // The writer's name and id; both absent for the control plane's own records.
  std::optional<std::string> source;
  std::optional<EndpointId> source_id;
  std::optional<std::string> peer;
  SignedRecord signed_;  // "signed" on the wire and in texts; the word is taken in C++
  bool chain_ok = false;

  // QV_RECORD by hand, to give the fifth field its name.
  static constexpr std::string_view qv_name = "AuditEntry";
  static constexpr bool qv_tuple = false;
  static constexpr std::array<std::string_view, 6> qv_field_names{"id",   "source", "source_id",
                                                                  "peer", "signed", "chain_ok"};
  constexpr auto qv_fields() noexcept { return std::tie(id, source, source_id, peer, signed_, chain_ok); }
  constexpr auto qv_fields() const noexcept { return std::tie(id, source, source_id, peer, signed_, chain_ok); }
  friend bool operator==(const AuditEntry& a, const AuditEntry& b) { return deep_equal(a.qv_fields(), b.qv_fields()); }
};

struct AuditPage {
  std::vector<AuditEntry> entries;
  // Present when more entries follow: the id after which the next page starts.
  std::optional<std::uint64_t> next;
  QV_RECORD(AuditPage, entries, next)
};

}  // namespace quorvel::proto
