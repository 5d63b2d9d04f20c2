#pragma once
// Requests of the control protocol, "quorvel/control/4". A device asks one
// question a bidirectional stream:
//
//   device -> control   ControlRequest   version (u16 varint, 4), then the
//                                        request's index (one byte, 0-34) and fields
//   control -> device   ControlAnswer    (proto/control_answer.hpp)
//
// Login and LoginBrowser are answered twice on their stream (the prompt, then
// the result); after LoginOpen the device writes one BrowserReply frame on the
// same stream when the browser came back. Watch opens the long-lived stream
// of proto/control_stream.hpp.
//
// A server reads the version before anything else, so that a request of
// another version gets its refusal even when the rest does not decode.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/access.hpp"
#include "proto/body.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

inline constexpr std::uint16_t control_protocol_version = 4;

// ---- accounts for commands ----------------------------------------------------
// One change of the network's run-as accounts; what the changes do is the
// run-as code's. The wire form is three variants.

namespace run_as_scope {
struct All {
  QV_RECORD(All)
};
struct Tag {
  std::string tag;
  QV_TUPLE(Tag, tag)
};
struct Machine {
  EndpointId id{};
  QV_TUPLE(Machine, id)
};
}  // namespace run_as_scope

using RunAsScope = std::variant<run_as_scope::All, run_as_scope::Tag, run_as_scope::Machine>;

namespace account_logon {
struct WithoutPassword {
  std::string account;
  QV_TUPLE(WithoutPassword, account)
};
struct WithPassword {
  std::string account;
  QV_TUPLE(WithPassword, account)
};
}  // namespace account_logon

using AccountLogon = std::variant<account_logon::WithoutPassword, account_logon::WithPassword>;

namespace run_as_edit {
// Adds or changes the account `name`; without `logon` it removes it.
struct Account {
  std::string name;
  std::optional<AccountLogon> logon;
  QV_RECORD(Account, name, logon)
};
struct NewPassword {
  std::string name;
  QV_RECORD(NewPassword, name)
};
// Sets which account the programs run as in the scope; without `account` it
// removes that use, with an absent inner value they run as the agent itself.
struct Use {
  RunAsScope scope;
  std::vector<std::string> programs;
  std::optional<std::optional<std::string>> account;
  QV_RECORD(Use, scope, programs, account)
};
}  // namespace run_as_edit

using RunAsEdit = std::variant<run_as_edit::Account, run_as_edit::NewPassword, run_as_edit::Use>;

// One account password sealed to one machine's key.
struct SealedPassword {
  EndpointId machine{};
  std::string account;
  std::uint32_t version = 0;
  std::array<std::uint8_t, 32> ephemeral{};
  std::vector<std::uint8_t> sealed;
  QV_RECORD(SealedPassword, machine, account, version, ephemeral, sealed)
};

// ---- notes ----------------------------------------------------------------------

namespace note_action {
struct ConsoleOpened {
  bool read_only = false;
  QV_RECORD(ConsoleOpened, read_only)
};
struct UpdateAsked {
  EndpointId device{};
  QV_RECORD(UpdateAsked, device)
};
}  // namespace note_action

using NoteAction = std::variant<note_action::ConsoleOpened, note_action::UpdateAsked>;

// ---- the requests ---------------------------------------------------------------

// The refusal of a Join as a machine with a key for a person's device.
// Where machines get their tickets.
inline constexpr std::string_view machine_tickets_text =
    "machines join with a ticket from `quorvel-control key create NETWORK --agent`, or from Add a machine on the "
    "Machines page of the app";
inline constexpr std::string_view person_key_for_machine_text =
    "this is a ticket for a person's device: machines join with a ticket from `quorvel-control key create NETWORK "
    "--agent`, or from Add a machine on the Machines page of the app";

namespace control_request {
struct Join {
  std::string key;  // the join key of the device's ticket
  DeviceInfo info;
  // The device joins as a machine: a key for a person's device is refused,
  // and nothing is enrolled or spent. Read leniently: a device older than
  // the field sends none, and its join is as the key says.
  bool machine = false;
  QV_RECORD(Join, key, info, machine)
  QV_LENIENT_FROM(2)
  QV_SECRETS(key)
};
struct Whoami {
  QV_RECORD(Whoami)
};
struct ListDevices {
  QV_RECORD(ListDevices)
};
struct CreateJoinKey {
  DeviceKind kind = DeviceKind::Agent;
  Role role = Role::Member;
  bool reusable = false;
  std::uint64_t ttl_secs = 0;  // 0: no expiry
  std::optional<std::string> user;
  QV_RECORD(CreateJoinKey, kind, role, reusable, ttl_secs, user)
};
// `device` names a device by its name or its id in hexadecimal.
struct RemoveDevice {
  std::string device;
  QV_RECORD(RemoveDevice, device)
};
struct Watch {
  DeviceInfo info;
  QV_RECORD(Watch, info)
};
struct ListRules {
  QV_RECORD(ListRules)
};
struct AddRule {
  RuleSpec spec;
  QV_TUPLE(AddRule, spec)
};
struct RemoveRule {
  std::uint64_t id = 0;
  QV_RECORD(RemoveRule, id)
};
struct SetTags {
  std::string device;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  QV_RECORD(SetTags, device, add, remove)
};
struct QueryAudit {
  std::optional<std::string> source;
  std::optional<std::string> peer_name;
  std::optional<std::string> peer_user;
  std::optional<std::uint64_t> since_ms;
  std::optional<std::uint64_t> after_id;
  bool oldest_first = false;
  std::uint32_t limit = 0;  // 0: 100
  QV_RECORD(QueryAudit, source, peer_name, peer_user, since_ms, after_id, oldest_first, limit)
};
struct ListUsers {
  QV_RECORD(ListUsers)
};
struct AddUser {
  std::string email;
  std::string name;
  Role role = Role::Member;
  std::uint64_t ttl_secs = 0;
  QV_RECORD(AddUser, email, name, role, ttl_secs)
};
struct RemoveUser {
  std::string email;
  QV_RECORD(RemoveUser, email)
};
struct SetUserRole {
  std::string email;
  Role role = Role::Member;
  QV_RECORD(SetUserRole, email, role)
};
// `ticket` is a sign-in ticket for people: "qvl-" and the network's id.
struct Login {
  std::string ticket;
  DeviceInfo info;
  QV_RECORD(Login, ticket, info)
};
struct ListKeys {
  QV_RECORD(ListKeys)
};
struct RevokeKey {
  std::string key;  // the key's id as Keys lists it, not the key
  QV_RECORD(RevokeKey, key)
};
struct ApproveDevice {
  std::string device;
  QV_RECORD(ApproveDevice, device)
};
// Every present field replaces that setting; an absent one leaves it.
struct ChangeSettings {
  std::optional<bool> approve_devices;
  std::optional<std::uint64_t> max_device_age_secs;
  std::optional<std::uint32_t> keep_activity_days;
  std::optional<bool> reports;
  std::optional<bool> reports_log;
  std::optional<std::uint32_t> map_size;
  std::optional<UpdateChannel> update_channel;
  QV_RECORD(ChangeSettings, approve_devices, max_device_age_secs, keep_activity_days, reports, reports_log, map_size,
            update_channel)
};
struct EmailStart {
  std::string email;
  DeviceInfo info;
  QV_RECORD(EmailStart, email, info)
};
// The code from the sign-in e-mail is as good as a password until it is used.
struct EmailFinish {
  std::string code;
  DeviceInfo info;
  QV_RECORD(EmailFinish, code, info)
  QV_SECRETS(code)
};
struct SignedRules {
  QV_RECORD(SignedRules)
};
struct Note {
  NoteAction action;
  QV_RECORD(Note, action)
};
struct Relays {
  QV_RECORD(Relays)
};
struct SetRelays {
  std::vector<std::string> relays;
  bool fallback = false;
  bool anyway = false;
  QV_RECORD(SetRelays, relays, fallback, anyway)
};
struct RunAs {
  QV_RECORD(RunAs)
};
struct EditRunAs {
  RunAsEdit edit;
  QV_TUPLE(EditRunAs, edit)
};
struct RunAsReport {
  Report report;
  QV_TUPLE(RunAsReport, report)
};
struct RunAsSealed {
  std::vector<SealedPassword> passwords;
  QV_TUPLE(RunAsSealed, passwords)
};
struct LoginBrowser {
  std::string ticket;
  DeviceInfo info;
  QV_RECORD(LoginBrowser, ticket, info)
};
struct Sso {
  QV_RECORD(Sso)
};
// Absent turns company sign-in off.
struct SetSso {
  std::optional<SsoSettings> settings;
  QV_TUPLE(SetSso, settings)
};
struct ConnectionMap {
  QV_RECORD(ConnectionMap)
};
struct ReportNow {
  EndpointId device{};
  std::optional<OtherEnd> other;  // absent: every connection of the device
  QV_RECORD(ReportNow, device, other)
};
}  // namespace control_request

using ControlRequestKind = std::variant<
    control_request::Join, control_request::Whoami, control_request::ListDevices, control_request::CreateJoinKey,
    control_request::RemoveDevice, control_request::Watch, control_request::ListRules, control_request::AddRule,
    control_request::RemoveRule, control_request::SetTags, control_request::QueryAudit, control_request::ListUsers,
    control_request::AddUser, control_request::RemoveUser, control_request::SetUserRole, control_request::Login,
    control_request::ListKeys, control_request::RevokeKey, control_request::ApproveDevice,
    control_request::ChangeSettings, control_request::EmailStart, control_request::EmailFinish,
    control_request::SignedRules, control_request::Note, control_request::Relays, control_request::SetRelays,
    control_request::RunAs, control_request::EditRunAs, control_request::RunAsReport, control_request::RunAsSealed,
    control_request::LoginBrowser, control_request::Sso, control_request::SetSso, control_request::ConnectionMap,
    control_request::ReportNow>;

struct ControlRequest {
  std::uint16_t version = control_protocol_version;
  ControlRequestKind request;
  QV_RECORD(ControlRequest, version, request)
};

std::vector<std::uint8_t> encode_control_request(const ControlRequest& request);

Decoded<ControlRequest> decode_control_request(std::span<const std::uint8_t> body);

// The version alone, for the refusal of a request of another version whose
// rest this reader may not know.
Decoded<std::uint16_t> control_request_version(std::span<const std::uint8_t> body);

// ---- the browser sign-in reply ------------------------------------------------

namespace browser_reply {
// The authorization code is as good as a sign-in until it is redeemed.
struct Code {
  std::string code;
  std::string state;
  std::string address;  // the loopback address the device waited at
  QV_RECORD(Code, code, state, address)
  QV_SECRETS(code)
};
struct Failed {
  std::string error;
  QV_RECORD(Failed, error)
};
}  // namespace browser_reply

using BrowserReply = std::variant<browser_reply::Code, browser_reply::Failed>;

std::vector<std::uint8_t> encode_browser_reply(const BrowserReply& reply);

// What the device writes after the browser came back with these query
// parameters: Code when there is a code and no error, otherwise Failed with
// "error (description)", "error" or "no code".
BrowserReply make_browser_reply(const std::optional<std::string>& code, const std::optional<std::string>& error,
                                const std::optional<std::string>& error_description, std::string state,
                                std::string address);

}  // namespace quorvel::proto
