#pragma once
// `quorveld run`: serves the device until SIGINT or SIGTERM.
//
// One serving round (serve_agent), in order: the device key, the membership
// and trusted_peers; the audit log; the endpoint with every protocol of
// served_protocols.hpp, on the membership's relays; the shared agent state;
// for a member, the cached access lists and the member tasks (signed rules,
// run-as accounts, allowed ports, the control session); the router; at most
// 15 s of waiting for a relay; then the banner
//
//   quorveld <version> serving as <endpoint id>
//   network: <network> (as <name>), control plane <id>    | network: none
//   relays: <relays> | none
//   while none of them answers: <fallback relays>          (only with fallback relays)
//   trusted peers: <n> local, <m> from the network  detached shells kept: <s>s  (state: <dir>)
//
// and serving until the stop signal, until the control session learns
// that the network changed its relays or serves this machine again after
// it kept off its relays for another computer with its key
// (control_session.hpp), or until this machine left its
// network (`quorveld leave` removed control.toml); then the member tasks are
// aborted and the router shut down, which closes the endpoint. A change of
// relays starts the next round with a new endpoint, the open shells kept
// for their peers to take up again; so does a leave, and that round serves
// the devices of trusted_peers only, the network's shells stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "daemon/run/shell_sessions.hpp"

namespace quorvel::daemon {

struct RunOptions {
  std::filesystem::path state_dir;
  // Seconds a disconnected shell keeps running so its client can reattach.
  std::uint64_t detach_grace_secs = 300;
  // Seconds a download or upload waits for its peer to move a byte.
  std::uint64_t transfer_idle_secs = 60;
  // quorvel-net's pipe.
  std::string net_pipe = "/run/quorvel-net/pipe";
  // Offered on quorvel/device/1 after the system's own serial ports.
  std::vector<std::filesystem::path> serial_ports;
  // The kernel's sysfs: serial ports and USB devices are found there.
  std::filesystem::path sysfs = "/sys";
};

enum class RoundEnd { stopped, relays_changed, back_on_relays, left_network };

// One round, and why it ended: after every end but `stopped` the caller
// serves again. The shells of `shells` (when given) are served
// in this round: the caller keeps one table for all its rounds, so that an
// open shell outlives a change of the network's relays, detached while the
// endpoint is made anew and taken up again through the new one.
Task<Result<RoundEnd>> serve_agent(Runtime& runtime, const RunOptions& options,
                                   std::shared_ptr<Sessions> shells = nullptr);

// The whole command: logging to the state folder, then rounds until stopped.
Task<Result<void>> run_daemon(Runtime& runtime, RunOptions options);

}  // namespace quorvel::daemon
