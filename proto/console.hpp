#pragma once
// The website console protocol, "quorvel/console/1". Two kinds of client ask
// the control server one question a stream: the website console program,
// which shows the network to a visitor and passes on the changes the visitor
// wishes, and an admin's desktop application, which opens and closes the
// console and answers the wishes.
//
//   client  -> control   ConsoleRequest   0 Status | 1 Open{secret} | 2 Close
//                        | 3 Enter{secret, address} | 4 View{secret, passive, view}
//                        | 5 Leave{secret} | 6 Wish{secret, changes[]} | 7 WishState{secret, wish}
//                        | 8 Waiting | 9 Answer{wish, outcome}
//   control -> client    ConsoleAnswer    0 State{site?, open?} | 1 Done | 2 Entered(Secret) | 3 Closed
//                        | 4 Network(Overview) | 5 Activity(AuditPage) | 6 Releases(Newest[])
//                        | 7 Refused(ControlError) | 8 Asked(wish) | 9 Ended(WishProgress)
//                        | 10 Waits(AskedWish?) | 11 ConnectionMap | 12 ReportNow(ReportNowAnswer[])
//
// The desktop's Open carries a value derived from the console secret, the
// website's requests the secret itself. A Secret never shows in a text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "proto/audit.hpp"
#include "proto/body.hpp"
#include "proto/control_answer.hpp"
#include "proto/half.hpp"
#include "proto/member.hpp"
#include "proto/network_overview.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

// A secret of the website console: 32 raw bytes on the wire, the word
// "Secret" alone in every diagnostic text (it declares no fields to show).
struct Secret {
  std::array<std::uint8_t, 32> bytes{};

  static constexpr std::string_view qv_name = "Secret";
  static constexpr bool qv_tuple = false;
  static constexpr std::array<std::string_view, 0> qv_field_names{};
  constexpr auto qv_fields() noexcept { return std::tie(); }
  constexpr auto qv_fields() const noexcept { return std::tie(); }
  friend bool operator==(const Secret& a, const Secret& b) { return a.bytes == b.bytes; }
};

template <>
struct Codec<Secret> {
  static void encode(Writer& w, const Secret& v) { w.write_raw(v.bytes); }
  static Decoded<void> decode(Reader& r, Secret& v) { return r.read_raw(v.bytes); }
};

// ---- wishes -----------------------------------------------------------------------

QV_ENUM(NamesKind, Server, Search, Record, List, Allowed)

namespace wish_change {
// Each part in its written form, as a person typed it.
struct AddRule {
  std::string from;
  std::string to;
  std::string allow;
  std::string ports;
  QV_RECORD(AddRule, from, to, allow, ports)
};
struct RemoveRule {
  std::uint64_t id = 0;
  QV_RECORD(RemoveRule, id)
};
struct Tags {
  EndpointId device{};
  std::vector<std::string> add;
  std::vector<std::string> remove;
  QV_RECORD(Tags, device, add, remove)
};
struct SetRole {
  std::string email;
  Role role = Role::Member;
  QV_RECORD(SetRole, email, role)
};
struct RemovePerson {
  std::string email;
  QV_RECORD(RemovePerson, email)
};
struct RemoveDevice {
  EndpointId device{};
  QV_RECORD(RemoveDevice, device)
};
struct Names {
  NamesKind what = NamesKind::Server;
  bool add = false;  // add, or remove
  std::string value;
  std::string domain;
  QV_RECORD(Names, what, add, value, domain)
};
struct EncryptNames {
  bool on = false;
  QV_RECORD(EncryptNames, on)
};
struct Settings {
  std::optional<bool> approve_devices;
  std::optional<std::uint64_t> max_device_age_days;
  QV_RECORD(Settings, approve_devices, max_device_age_days)
};
struct Invite {
  std::string email;
  Role role = Role::Member;
  std::uint64_t valid_secs = 0;
  QV_RECORD(Invite, email, role, valid_secs)
};
struct CreateKey {
  bool machine = false;
  Role role = Role::Member;
  bool reusable = false;
  std::uint64_t valid_secs = 0;
  QV_RECORD(CreateKey, machine, role, reusable, valid_secs)
};
struct RevokeKey {
  std::string id;
  QV_RECORD(RevokeKey, id)
};
struct Approve {
  EndpointId device{};
  QV_RECORD(Approve, device)
};
struct Update {
  std::vector<EndpointId> devices;
  QV_RECORD(Update, devices)
};
struct UpdateChannel {
  proto::UpdateChannel channel = proto::UpdateChannel::Dev;
  QV_RECORD(UpdateChannel, channel)
};
}  // namespace wish_change

using WishChange =
    std::variant<wish_change::AddRule, wish_change::RemoveRule, wish_change::Tags, wish_change::SetRole,
                 wish_change::RemovePerson, wish_change::RemoveDevice, wish_change::Names, wish_change::EncryptNames,
                 wish_change::Settings, wish_change::Invite, wish_change::CreateKey, wish_change::RevokeKey,
                 wish_change::Approve, wish_change::Update, wish_change::UpdateChannel>;

// A wish that waits for an admin's answer.
struct AskedWish {
  std::uint64_t id = 0;
  std::vector<WishChange> changes;
  std::uint64_t asked_ms = 0;
  QV_RECORD(AskedWish, id, changes, asked_ms)
};

namespace wish_outcome {
struct Yes {
  QV_RECORD(Yes)
};
struct No {
  QV_RECORD(No)
};
// After a Yes: the change was made, or failed; each with a sentence for the website.
struct Done {
  std::string text;
  QV_TUPLE(Done, text)
};
struct Failed {
  std::string text;
  QV_TUPLE(Failed, text)
};
}  // namespace wish_outcome

using WishOutcome = std::variant<wish_outcome::Yes, wish_outcome::No, wish_outcome::Done, wish_outcome::Failed>;

namespace wish_progress {
struct Waiting {
  QV_RECORD(Waiting)
};
struct No {
  QV_RECORD(No)
};
struct Done {
  std::string text;
  QV_TUPLE(Done, text)
};
struct Failed {
  std::string text;
  QV_TUPLE(Failed, text)
};
struct Making {
  QV_RECORD(Making)
};
struct NoAnswer {
  QV_RECORD(NoAnswer)
};
}  // namespace wish_progress

using WishProgress = std::variant<wish_progress::Waiting, wish_progress::No, wish_progress::Done,
                                  wish_progress::Failed, wish_progress::Making, wish_progress::NoAnswer>;

// ---- what a view asks for -------------------------------------------------------

namespace console_view {
struct Network {
  QV_RECORD(Network)
};
// The fields of the control protocol's QueryAudit, in the same order.
struct Activity {
  std::optional<std::string> source;
  std::optional<std::string> peer_name;
  std::optional<std::string> peer_user;
  std::optional<std::uint64_t> since_ms;
  std::optional<std::uint64_t> after_id;
  bool oldest_first = false;
  std::uint32_t limit = 0;
  QV_RECORD(Activity, source, peer_name, peer_user, since_ms, after_id, oldest_first, limit)
};
struct Releases {
  QV_RECORD(Releases)
};
struct ConnectionMap {
  QV_RECORD(ConnectionMap)
};
struct ReportNow {
  EndpointId device{};
  std::optional<OtherEnd> other;
  QV_RECORD(ReportNow, device, other)
};
}  // namespace console_view

using ConsoleView = std::variant<console_view::Network, console_view::Activity, console_view::Releases,
                                 console_view::ConnectionMap, console_view::ReportNow>;

// ---- requests ---------------------------------------------------------------------

namespace console_request {
struct Status {
  QV_RECORD(Status)
};
struct Open {
  Secret secret;  // derived from the console secret, not the secret
  QV_RECORD(Open, secret)
  QV_SECRETS(secret)
};
struct Close {
  QV_RECORD(Close)
};
struct Enter {
  Secret secret;
  std::string address;  // the visitor's internet address
  QV_RECORD(Enter, secret, address)
  QV_SECRETS(secret)
};
struct View {
  Secret secret;
  bool passive = false;  // not the visitor's activity
  ConsoleView view;
  QV_RECORD(View, secret, passive, view)
  QV_SECRETS(secret)
};
struct Leave {
  Secret secret;
  QV_RECORD(Leave, secret)
  QV_SECRETS(secret)
};
struct Wish {
  Secret secret;
  std::vector<WishChange> changes;
  QV_RECORD(Wish, secret, changes)
  QV_SECRETS(secret)
};
struct WishState {
  Secret secret;
  std::uint64_t wish = 0;
  QV_RECORD(WishState, secret, wish)
  QV_SECRETS(secret)
};
struct Waiting {
  QV_RECORD(Waiting)
};
struct Answer {
  std::uint64_t wish = 0;
  WishOutcome outcome;
  QV_RECORD(Answer, wish, outcome)
};
}  // namespace console_request

using ConsoleRequest =
    std::variant<console_request::Status, console_request::Open, console_request::Close, console_request::Enter,
                 console_request::View, console_request::Leave, console_request::Wish, console_request::WishState,
                 console_request::Waiting, console_request::Answer>;

// ---- answers ----------------------------------------------------------------------

struct OpenConsole {
  std::uint64_t since_ms = 0;
  std::string from;  // the address the visitor came from
  QV_RECORD(OpenConsole, since_ms, from)
};

// The newest release of one platform.
struct Newest {
  std::string target;
  std::string version;
  std::uint64_t build = 0;
  QV_RECORD(Newest, target, version, build)
};

namespace console_answer {
struct State {
  std::optional<std::string> site;  // the website of this network's console
  std::optional<OpenConsole> open;
  QV_RECORD(State, site, open)
};
struct Done {
  QV_RECORD(Done)
};
struct Entered {
  Secret secret;  // of the session that has begun
  QV_TUPLE(Entered, secret)
  QV_SECRETS(secret)
};
struct Closed {
  QV_RECORD(Closed)
};
struct Network {
  Overview overview;
  QV_TUPLE(Network, overview)
};
struct Activity {
  AuditPage page;
  QV_TUPLE(Activity, page)
};
struct Releases {
  std::vector<Newest> releases;
  QV_TUPLE(Releases, releases)
};
struct Refused {
  ControlError error;
  QV_TUPLE(Refused, error)
};
struct Asked {
  std::uint64_t wish = 0;
  QV_TUPLE(Asked, wish)
};
struct Ended {
  WishProgress progress;
  QV_TUPLE(Ended, progress)
};
struct Waits {
  std::optional<AskedWish> wish;
  QV_TUPLE(Waits, wish)
};
struct ConnectionMap {
  proto::ConnectionMap map;
  QV_TUPLE(ConnectionMap, map)
};
struct ReportNow {
  std::vector<ReportNowAnswer> answers;
  QV_TUPLE(ReportNow, answers)
};
}  // namespace console_answer

using ConsoleAnswer =
    std::variant<console_answer::State, console_answer::Done, console_answer::Entered, console_answer::Closed,
                 console_answer::Network, console_answer::Activity, console_answer::Releases, console_answer::Refused,
                 console_answer::Asked, console_answer::Ended, console_answer::Waits, console_answer::ConnectionMap,
                 console_answer::ReportNow>;

}  // namespace quorvel::proto
