#pragma once
// The network settings behind the Joining and Relays tabs: what the page
// loads from the control plane, the one dialog that may be open with its
// form, the running change and the running make-key job, the checks of what
// was typed, and the jobs each dialog starts.
//
//   page shown      load job: settings, keys, relays, signed rules and
//                   company sign-in, read at once
//   dialog submit   its form checked here; a failing check is the dialog's
//                   error and starts nothing; else its job starts
//   job done        success: toast, dialog closed, data reloaded
//                   failure: the dialog's error (a toast without dialog)

#include <array>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/netset/secret_text.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/control/network_relays.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/control_answer.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// What the control plane says company sign-in is: set up (with its ticket),
// none, or why it could not be read.
struct SignInRead {
  std::optional<std::string> error;
  std::optional<proto::control_answer::Sso> sso;  // settings absent: not set up
};

struct NetworkPageData {
  proto::NetworkSettings settings;
  std::vector<proto::JoinKeyInfo> keys;
  // The relays, or why they could not be read.
  std::variant<std::string, proto::NetworkRelays> relays;
  SignInRead sign_in;
  bool rules_signed = false;
  bool own_relays_only = false;
  // The relays of the network's server as this device's membership names
  // them: where devices fall back to while the network's own do not answer.
  std::vector<std::string> server_relays;
};

struct JoinKeyForm {
  std::optional<std::string> made;
  std::uint64_t lifetime_secs = 86'400;
  bool for_machines = true;
  bool admins = false;
  bool reusable = false;
  bool copied = false;
};

struct OwnRelayForm {
  std::string relay;
  bool move_anyway = false;
};

struct SignInProviderForm {
  std::string issuer, client_id;
  SecretText client_secret;
  std::string email_domains, redirect_port, domain_hint;
  bool has_secret = false;
  bool remove_secret = false;
  bool name_without_email = false;
  bool operator==(const SignInProviderForm&) const = default;
};

namespace settings_dialog {
struct MakeKey {
  JoinKeyForm form;
};
struct RevokeKey {
  std::string id;
  std::string text;
};
struct OwnRelay {
  OwnRelayForm form;
};
struct ClearRelays {};
struct SignIn {
  SignInProviderForm form;
};
struct SignInOff {};
}  // namespace settings_dialog
using SettingsDialog =
    std::variant<settings_dialog::MakeKey, settings_dialog::RevokeKey, settings_dialog::OwnRelay,
                 settings_dialog::ClearRelays, settings_dialog::SignIn, settings_dialog::SignInOff>;

struct NetworkSettingsState {
  PageData<NetworkPageData> view;
  std::optional<std::string> error;
  std::optional<SettingsDialog> dialog;
  std::optional<UiJob<std::string>> action;
  std::optional<UiJob<std::string>> key_job;
  // The access lifetime card: the days being typed and its entry error.
  std::optional<std::string> days_draft;
  std::optional<std::string> days_error;
  // A refusal of the Relays tab's own, shown below its switch.
  std::optional<std::string> page_error;

  bool busy() const { return action.has_value() || key_job.has_value(); }
  // Opens a dialog with its error cleared.
  void open(SettingsDialog next) {
    error.reset();
    dialog = std::move(next);
  }
};

// ---- texts and checks ----------------------------------------------------------------

struct LifetimeChoice {
  std::uint64_t secs;
  std::string_view label;
};
inline constexpr std::array<LifetimeChoice, 5> key_lifetimes = {
    {{3600, "1 hour"}, {86'400, "1 day"}, {604'800, "7 days"}, {2'592'000, "30 days"}, {0, "Never"}}};
inline constexpr std::uint64_t admin_key_max_secs = 604'800;

// The lifetimes the form offers now: a key for devices that makes admins
// lasts at most 7 days and never forever.
std::span<const LifetimeChoice> offered_lifetimes(const JoinKeyForm& form);
// The form with its lifetime among those offered (1 day otherwise) and no
// reuse where it cannot be.
void settle_key_form(JoinKeyForm& form);
// What the make-key job sends for the form.
proto::control_request::CreateJoinKey key_request(const JoinKeyForm& form);

// "{kind}, {uses}" or "{kind} of {person}, {uses}".
std::string join_key_title(const proto::JoinKeyInfo& key);
// "{id} · made {ago} by {who} · used {n} · {end}".
std::string join_key_detail(const proto::JoinKeyInfo& key, std::uint64_t now_ms);

// The company sign-in to save, or the message of the first check that fails.
Result<proto::SsoSettings> sign_in_settings(const SignInProviderForm& form);
// The form to edit the settings that are saved.
SignInProviderForm sign_in_form(const proto::SsoSettings& settings);
// "anyone at a and b" or "invited people only".
std::string who_may_sign_in(const proto::SsoSettings& settings);

// ---- jobs ----------------------------------------------------------------------------

Task<Result<NetworkPageData>> load_network_page(mesh::RulesClient client, proto::Bytes32 network,
                                                std::vector<std::string> server_relays = {});
// The server's relays that are not among the network's own, by their
// address: what falling back would move devices to.
std::vector<std::string> fallback_relays(const NetworkPageData& data, const proto::NetworkRelays& relays);
Task<Result<std::string>> make_join_key(mesh::RulesClient client, proto::Bytes32 network, JoinKeyForm form);
Task<Result<std::string>> revoke_key(mesh::RulesClient client, proto::Bytes32 network, std::string id);
// The probe's endpoint binds as the app's own does.
Task<Result<std::string>> own_relay(mesh::RulesClient client, std::string entry, bool fallback, bool anyway,
                                    mesh::RelayProbeSettings probe);
Task<Result<std::string>> clear_relays(mesh::RulesClient client);
Task<Result<std::string>> relay_fallback(mesh::RulesClient client, bool shown);
Task<Result<std::string>> save_sign_in(mesh::RulesClient client, std::optional<proto::SsoSettings> settings);
Task<Result<std::string>> change_network_settings(mesh::RulesClient client, proto::Bytes32 network,
                                                  proto::control_request::ChangeSettings change);
Task<Result<std::string>> set_own_relays_only(mesh::RulesClient client, proto::Bytes32 network, bool on);

}  // namespace quorvel::desktop
