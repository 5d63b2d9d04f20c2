#pragma once
// The daemon's self-update state and its answers on quorvel/upgrade/1.
//
//   status      one per run, behind one lock; every connection and the
//               update task share it:
//               Idle (ready) | CannotUpdate(text) | Looking | Downloading(%)
//               | WaitingForPerson (never set here) | Installing
//               | Done (nothing newer) | Failed(text)
//   may ask     with verified signed rules: an admin's device under them
//               (never on a removed machine); with signed rules known but
//               none verified: nobody; without signed rules: a peer holding
//               the exec permission. Anyone else: 403 "unauthorized".
//   question    one frame of at most 4096 bytes on the peer's first stream;
//               UpdateNow starts the update task only from an idle state
//               (Idle, Done, Failed); the answer is the version, the build
//               and the status after that.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_snapshot.hpp"
#include "base/version.hpp"
#include "daemon/run/agent.hpp"
#include "daemon/run/install_update.hpp"
#include "mesh/control/own_update.hpp"
#include "mesh/control/update_service.hpp"
#include "mesh/rules/keeper.hpp"
#include "p2p/endpoint.hpp"
#include "proto/upgrade.hpp"

namespace quorvel::daemon {

inline constexpr std::string_view development_build_text = "It runs a development build.";
inline constexpr std::string_view no_installer_text =
    "Quorvel was put there without an installer. Install the Quorvel package on it, then join it with `quorveld "
    "join` and set up the helper with `quorvel-net install`, to update it from here.";
inline constexpr std::size_t failure_text_bytes = 300;

using mesh::InstalledPackage;
using mesh::package_install_kind;

// An error text as the status carries it: control characters dropped, at
// most 300 bytes, never a character cut in two.
std::string clean_failure_text(std::string_view text);

namespace upgrade {

// How this daemon updates itself.
struct Options {
  // The key whose signatures make a file a release: the built-in one.
  // Only code linked into a test sets another; no setting or file of the
  // program does.
  crypto::EndpointId key{};
  std::uint64_t build = 0;  // 0: a development build
  std::optional<InstalledPackage> installer;
  // This program's file as it was at start: an install that finds it
  // replaced knows the update is in place.
  std::optional<ProgramFile> program;
  std::filesystem::path dir;  // the state folder's "updates"
  InstallPlaces install;
  std::string version = std::string(version_text);  // as the answers show it
  // How long an installed update waits for the restart into it.
  Duration restart_wait = std::chrono::seconds(60);
};

// What the daemon puts at the disposal of the questions about updates: where
// the update service is asked (this daemon's endpoint and its control
// plane, whose addresses the endpoint knows), the rules, the agent, and this
// machine's update status behind its lock.
class Machine {
 public:
  // Removes what earlier runs left in the options' `dir` and decides
  // whether this daemon can update itself at all.
  Machine(std::shared_ptr<p2p::Endpoint> endpoint, mesh::ControlAddress control,
          std::shared_ptr<mesh::rules::Keeper> keeper, Agent agent, Options options);

  proto::UpdateState status() const;
  void set_status(proto::UpdateState state);
  // Moves an idle status to Looking; false when it was not idle.
  bool start_if_idle();
  void note_failure(const Error& error);

  // Whether this peer may ask about updates at all.
  bool may_ask(const proto::EndpointId& peer) const;

  const std::shared_ptr<p2p::Endpoint>& endpoint() const { return endpoint_; }
  const mesh::ControlAddress& control() const { return control_; }
  const Agent& agent() const { return agent_; }
  const Options& options() const { return options_; }

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  mesh::ControlAddress control_;
  std::shared_ptr<mesh::rules::Keeper> keeper_;
  Agent agent_;
  mutable std::mutex mutex_;
  proto::UpdateState board_;
  Options options_;
};

}  // namespace upgrade

inline constexpr std::string_view still_old_text =
    "The new version is installed, but the agent still runs the old one.";

// The options of this running program: its build, how it was installed and
// the built-in release key.
Result<upgrade::Options> this_program_updates(const std::filesystem::path& state_dir);
// Only the test program quorveld-testing sets this, before `run` starts: it
// puts the tests' release key, build and places in the options. The program
// quorveld never sets it, and nothing outside a program can.
void set_update_test_options(std::function<void(upgrade::Options&)> adjust);

// A release downloaded and checked, ready to be installed.
struct DownloadedUpdate {
  proto::SignedRelease release;
  std::filesystem::path file;
};

// Finds the release the network's update channel offers this machine (the
// newest signed release of its target when the channel question fails
// without a refusal on a connection that was made), checks its signature and
// target, and when its build is newer than this one downloads it into `dir` with its progress in the
// status. None when nothing is newer. Installs nothing.
Task<Result<std::optional<DownloadedUpdate>>> install_offered_update(std::shared_ptr<upgrade::Machine> service);

// The update task for the asking device; runs detached in the agent's tasks.
void start_update_task(std::shared_ptr<upgrade::Machine> service, const proto::EndpointId& peer);

// Serves one connection of quorvel/upgrade/1 (permission, proof, one
// question, one answer).
Task<Result<void>> accept_upgrade_connection(std::shared_ptr<upgrade::Machine> service,
                                             std::shared_ptr<p2p::Connection> conn);

}  // namespace quorvel::daemon
