#pragma once
// The trust prompt: at most one dialog at a time that turns the network's
// signed rules on, makes and records a recovery code, makes the code
// post-quantum, or brings the network back with it when every admin's
// device is lost.
//
//   TurnOn  --Go on-->  WriteDown(TurnOn)  --groups typed back-->  job  --> toast
//   Recover --code checked-->  WriteDown(ComeBack, old code)  --> job --> toast
//   Upgrade --code typed-->  job  --> toast
//
// A new code is shown once and counts only after two of its groups were
// typed back; nobody can show it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "desktop/netset/secret_text.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

inline constexpr std::string_view recovery_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

namespace code_purpose {
struct First {};
struct Replace {};
struct TurnOn {};
struct ComeBack {
  std::string old_code;
};
}  // namespace code_purpose
using CodePurpose =
    std::variant<code_purpose::First, code_purpose::Replace, code_purpose::TurnOn, code_purpose::ComeBack>;

struct RecoveryCodeForm {
  std::string code;
  SecretText typed;
  std::optional<std::string> error;
  CodePurpose purpose;
  std::uint64_t first_group = 0;
  std::uint64_t second_group = 1;
  std::optional<UiJob<NoValue>> job;
  bool flag = false;
};

namespace trust_prompt {
struct TurnOn {};
struct Recover {
  std::optional<UiJob<NoValue>> job;
  std::optional<std::string> error;
  SecretText typed;
};
struct Upgrade {
  std::optional<UiJob<NoValue>> job;
  std::optional<std::string> error;
  SecretText typed;
};
struct WriteDown {
  RecoveryCodeForm form;
};
}  // namespace trust_prompt
using TrustPrompt =
    std::variant<trust_prompt::TurnOn, trust_prompt::Recover, trust_prompt::Upgrade, trust_prompt::WriteDown>;

// 32 symbols of the alphabet from 160 random bits, in 8 groups of 4 joined by "-".
Result<std::string> new_recovery_code();
// Replaces the open prompt by a fresh code to write down for `purpose`.
// Fails only when the system gives no random bytes; the open prompt stays.
Result<void> start_recovery_code(std::optional<TrustPrompt>& slot, CodePurpose purpose);
// The code's groups at the two positions against what was typed, blanks
// and "-" left out, case ignored.
bool recovery_groups_match(std::uint64_t first, std::uint64_t second, std::string_view code, std::string_view typed);

// Once per frame over every page while a prompt is open.
void show_trust_prompt(DesktopApp& app, UiContext& ui);

// What recording the code does for each purpose.
Task<Result<NoValue>> record_recovery_code(mesh::RulesClient client, proto::Bytes32 network, CodePurpose purpose,
                                           std::string code);

}  // namespace quorvel::desktop
