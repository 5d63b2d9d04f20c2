#pragma once
// Answers of the control protocol, "quorvel/control/4": every ControlRequest
// (proto/control_request.hpp) gets exactly one ControlAnswer frame on its
// stream, written by the control server. A refusal is the answer Error
// (index 15) holding a ControlError; no other answer carries an error.
//
//   ControlError   code (ControlErrorCode, 0-10), message (text for people)
//
// Some trailing fields are read leniently so that an older server's shorter
// answer still reads: `fallback` of Joined, the four settings after
// NetworkSettings in Settings, and the second field of SignedRules. A lenient
// field that does not read takes its default (empty, 0, both report switches
// on, no channel, false) and the next is read from where it stopped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/access.hpp"
#include "proto/audit.hpp"
#include "proto/body.hpp"
#include "proto/half.hpp"
#include "proto/join_ticket.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

QV_ENUM(ControlErrorCode, UnsupportedVersion, NotEnrolled, Forbidden, InvalidKey, NotFound, Invalid, Internal,
        PendingApproval, Expired, Busy, WrongCode)

// The control server's refusal. Where it ends an operation it shows as its
// message alone; the code is for programs.
struct ControlError {
  ControlErrorCode code = ControlErrorCode::Internal;
  std::string message;
  QV_RECORD(ControlError, code, message)
};

// The client's error value for a ControlError: "ControlRefused(ControlError { ... })".
struct ControlRefused {
  ControlError error;
  QV_TUPLE(ControlRefused, error)
};

namespace control_answer {
struct Joined {
  std::string network;
  Device device;
  std::vector<std::string> relays;
  std::vector<std::string> fallback;
  QV_RECORD(Joined, network, device, relays, fallback)
  QV_LENIENT_FROM(3)
};
struct Me {
  std::string network;
  Device device;
  QV_RECORD(Me, network, device)
};
struct Devices {
  std::vector<Device> devices;
  QV_TUPLE(Devices, devices)
};
struct JoinKey {
  std::string key;  // the join key itself
  std::optional<std::uint64_t> expires_ms;
  JoinTicket ticket;  // without its trust part
  QV_RECORD(JoinKey, key, expires_ms, ticket)
  QV_SECRETS(key)
};
struct Removed {
  Device device;
  QV_TUPLE(Removed, device)
};
struct Rules {
  std::vector<Rule> rules;
  QV_TUPLE(Rules, rules)
};
struct RuleAdded {
  Rule rule;
  QV_TUPLE(RuleAdded, rule)
};
struct RuleRemoved {
  Rule rule;
  QV_TUPLE(RuleRemoved, rule)
};
struct Tagged {
  Device device;
  QV_TUPLE(Tagged, device)
};
struct Audit {
  AuditPage page;
  QV_TUPLE(Audit, page)
};
struct Users {
  std::vector<User> users;
  QV_TUPLE(Users, users)
};
struct UserAdded {
  User user;
  JoinTicket ticket;  // the invitation, without its trust part
  std::optional<std::uint64_t> expires_ms;
  QV_RECORD(UserAdded, user, ticket, expires_ms)
};
struct UserRemoved {
  User user;
  std::vector<std::string> devices;
  QV_RECORD(UserRemoved, user, devices)
};
struct UserUpdated {
  User user;
  QV_TUPLE(UserUpdated, user)
};
struct LoginPrompt {
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::string user_code;
  std::uint64_t expires_in_secs = 0;
  QV_RECORD(LoginPrompt, verification_uri, verification_uri_complete, user_code, expires_in_secs)
};
struct Error {
  ControlError error;
  QV_TUPLE(Error, error)
};
struct Keys {
  std::vector<JoinKeyInfo> keys;
  QV_TUPLE(Keys, keys)
};
struct KeyRevoked {
  JoinKeyInfo key;
  QV_TUPLE(KeyRevoked, key)
};
struct Approved {
  Device device;
  QV_TUPLE(Approved, device)
};
// NetworkSettings carries only its first two fields on the wire; the other
// four follow here, leniently. A client checks them against what it asked to
// change: an older server answers without them.
struct Settings {
  NetworkSettings settings;
  std::uint32_t keep_activity_days = 0;
  Reports reports;
  std::uint32_t map_size = 0;
  std::optional<UpdateChannel> update_channel;
  QV_RECORD(Settings, settings, keep_activity_days, reports, map_size, update_channel)
  QV_LENIENT_FROM(1)
};
struct EmailSent {
  std::uint64_t expires_in_secs = 0;
  QV_RECORD(EmailSent, expires_in_secs)
};
// The number of the newest version of the signed rules (absent when the
// network's rules are not signed); the server always writes the flag true.
struct SignedRules {
  std::optional<std::uint64_t> newest;
  bool flag = false;
  QV_TUPLE(SignedRules, newest, flag)
  QV_LENIENT_FROM(1)
};
struct Noted {
  QV_RECORD(Noted)
};
struct Relays {
  NetworkRelays relays;
  QV_TUPLE(Relays, relays)
};
struct RunAs {
  run_as::Overview overview;
  QV_TUPLE(RunAs, overview)
};
struct LoginOpen {
  std::string url;
  std::uint16_t port = 0;
  std::uint64_t expires_in_secs = 0;
  QV_RECORD(LoginOpen, url, port, expires_in_secs)
};
// Both absent while the network has no company sign-in; `ticket` is the text
// form of the join ticket whose key is the sign-in ticket of the Login requests.
struct Sso {
  std::optional<SsoSettings> settings;
  std::optional<std::string> ticket;
  QV_RECORD(Sso, settings, ticket)
};
struct ConnectionMap {
  proto::ConnectionMap map;
  QV_TUPLE(ConnectionMap, map)
};
struct ReportNow {
  std::vector<ReportNowAnswer> answers;
  QV_TUPLE(ReportNow, answers)
};
}  // namespace control_answer

using ControlAnswer =
    std::variant<control_answer::Joined, control_answer::Me, control_answer::Devices, control_answer::JoinKey,
                 control_answer::Removed, control_answer::Rules, control_answer::RuleAdded, control_answer::RuleRemoved,
                 control_answer::Tagged, control_answer::Audit, control_answer::Users, control_answer::UserAdded,
                 control_answer::UserRemoved, control_answer::UserUpdated, control_answer::LoginPrompt,
                 control_answer::Error, control_answer::Keys, control_answer::KeyRevoked, control_answer::Approved,
                 control_answer::Settings, control_answer::EmailSent, control_answer::SignedRules,
                 control_answer::Noted, control_answer::Relays, control_answer::RunAs, control_answer::LoginOpen,
                 control_answer::Sso, control_answer::ConnectionMap, control_answer::ReportNow>;

std::vector<std::uint8_t> encode_control_answer(const ControlAnswer& answer);

Decoded<ControlAnswer> decode_control_answer(std::span<const std::uint8_t> body);

// The ControlError of an Error answer; nothing for every other answer.
inline const ControlError* answer_error(const ControlAnswer& answer) {
  if (auto e = std::get_if<control_answer::Error>(&answer)) return &e->error;
  return nullptr;
}

}  // namespace quorvel::proto
