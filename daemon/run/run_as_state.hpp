#pragma once
// The run-as accounts that the network gives this machine ("accounts for
// commands"), from two sources: the control plane's delivery (the policy in
// its own encoding and the passwords sealed to this machine) and, when the
// network's rules are signed, the run-as part of the signed rules. The choice
// of accounts and uses for this machine is worked out from them on demand.
//
// Accounts for commands work on Windows machines only: on this system a
// request runs where the choice gives the agent's own account and is refused
// wherever it names an account. No sealed password is ever opened here.
//
//   run_as   Delivery{policy(bytes) sealed[SealedPassword]} tags[]
//            the control plane's last delivery, kept for the next start

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "base/watch.hpp"
#include "mesh/rules/run_as_uses.hpp"
#include "proto/body.hpp"
#include "proto/control_request.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::daemon {

class Trust;

inline constexpr std::string_view run_as_file_name = "run_as";
inline constexpr std::string_view run_as_passwords_folder = "run-as-passwords";
inline constexpr std::string_view run_as_log_target = "quorveld::run_as";

// What the control plane delivers to one machine about its run-as accounts.
struct Delivery {
  std::vector<std::uint8_t> policy;
  std::vector<proto::SealedPassword> sealed;
  QV_RECORD(Delivery, policy, sealed)
};

// The stand-in for run-as data this daemon received or kept but cannot read:
// it never decodes, so every command is refused until a readable one comes.
Delivery unreadable_delivery();

// The run_as file: the delivery, then this machine's tags.
struct RunAsFile {
  Delivery delivery;
  std::vector<std::string> tags;
  QV_RECORD(RunAsFile, delivery, tags)
};

std::vector<std::uint8_t> encode_run_as_file(const Delivery& delivery, const std::vector<std::string>& tags);
// Through "run_as.tmp" and a rename; a run_as.damaged of an earlier build goes.
Result<void> write_run_as_file(const std::filesystem::path& state_dir, const Delivery& delivery,
                               const std::vector<std::string>& tags);
// A missing file: an empty delivery; one that is there but cannot be read or
// does not decode: the unreadable delivery, the file left as it is (a
// run_as.damaged of an earlier build is put back as run_as first while no
// delivery or join came after it, and removed otherwise). No tags in either
// case.
RunAsFile read_run_as_file(const std::filesystem::path& state_dir);
// At a leave or a removal: the record and what an earlier build set aside.
void forget_run_as_record(const std::filesystem::path& state_dir);

// The run-as part of the signed rules and this machine's tags there.
struct SignedRunAs {
  std::vector<std::uint8_t> policy;
  std::vector<std::string> tags;
  bool operator==(const SignedRunAs&) const = default;
};

// The inputs of the choice.
struct Held {
  proto::EndpointId me{};
  Delivery control;
  std::vector<std::string> control_tags;
  std::optional<SignedRunAs> signed_part;
  bool operator==(const Held&) const = default;
};

// The choice's types are the shared ones that admins' devices show too.
namespace run_as_account = mesh::rules::run_as_account;
using mesh::rules::ChosenAccount;
using mesh::rules::ChosenUse;
using mesh::rules::RunAsChoice;
using mesh::rules::UseAccount;

// The choice of `held`, or the text that says why it cannot be read.
Result<RunAsChoice> run_as_choice(const Held& held);

// The agent's own account (nothing), one account, or why not.
Result<std::optional<ChosenAccount>> pick_run_as_account(const RunAsChoice& choice,
                                                         const std::optional<std::string>& program,
                                                         const std::optional<std::string>& wanted);

// The report about the choice; with a state folder, stale password files go
// first. Blocking.
proto::Report make_run_as_report(const std::optional<std::filesystem::path>& state_dir,
                                 const Result<RunAsChoice>& choice, std::uint64_t now_ms);
// Removes from run-as-passwords every file not named like one of `keep`.
Result<void> remove_stale_passwords(const std::filesystem::path& state_dir, const std::vector<std::string>& keep);

class RunAsState {
 public:
  // Each returns whether `held` changed.
  bool set_signed_run_as(std::optional<SignedRunAs> signed_part);
  bool set_control_run_as(Delivery delivery, std::vector<std::string> tags);
  void set_run_as_machine(const proto::EndpointId& me);

  Result<RunAsChoice> choice() const;

  // Empty: run as the agent's own account; otherwise the refusal text.
  std::optional<std::string> refusal_text(const std::optional<std::string>& program,
                                          const std::optional<std::string>& wanted) const;

  // Raised by one on every change of `held`.
  Watch<std::uint64_t>& changed() { return changed_; }
  // The newest report of the check task; none before its first pass.
  Watch<std::optional<proto::Report>>& report() { return report_; }

 private:
  template <class F>
  bool change(F&& f);

  mutable std::shared_mutex mutex_;
  Held held_;
  Watch<std::uint64_t> changed_{0};
  Watch<std::optional<proto::Report>> report_{std::nullopt};
};

// How a pass of the check task makes its report, on the blocking pool.
using RunAsReportMaker = std::function<proto::Report(const std::optional<std::filesystem::path>& state_dir,
                                                     const Result<RunAsChoice>& choice, std::uint64_t now_ms)>;

// The check task: a report at once, after every change, and at least hourly;
// a pass whose report breaks off is logged and the next change is checked.
Task<void> check_run_as_accounts(std::optional<std::filesystem::path> state_dir, std::shared_ptr<Trust> trust,
                                 RunAsReportMaker make = make_run_as_report);

}  // namespace quorvel::daemon
