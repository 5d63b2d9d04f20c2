#pragma once
// The daemon's shared state for one `run`: a cheap handle that every accept
// handler, request task and background task holds a copy of. Its parts are
// shared, so every copy sees the same trust state, counts and logs; the
// small values (state folder, secret) are copied with it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/audit/audit_log.hpp"
#include "daemon/files/admin_files.hpp"
#include "daemon/files/file_service.hpp"
#include "daemon/files/transfers.hpp"
#include "daemon/run/connections.hpp"
#include "daemon/run/keep_awake.hpp"
#include "daemon/run/rejections.hpp"
#include "daemon/run/shell_sessions.hpp"
#include "daemon/run/trust_state.hpp"
#include "mesh/halves.hpp"

namespace quorvel::daemon {

struct Screens;

// Requests over 64 KiB read at once, over all connections.
inline constexpr std::size_t large_request_permits = 8;

struct Agent {
  std::shared_ptr<Trust> trust;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<AuditLog> audit;
  std::shared_ptr<Connections> connections;
  std::shared_ptr<Rejections> rejections;
  std::shared_ptr<Semaphore> large_requests;
  // Whether the machine is held awake for the devices that reach it.
  std::shared_ptr<Awake> awake;
  // Tasks of the run that outlive the handler that started them (the
  // rejected-peer summary, the revocation watcher); they end with the run.
  std::shared_ptr<TaskGroup> tasks;
  // Whether the revocation watcher runs (started by the first admitted
  // agent connection).
  std::shared_ptr<std::once_flag> reaper;
  std::optional<std::filesystem::path> state_dir;
  // The log request may return the desktop logs of other users.
  bool other_logs = true;
  // The device's secret key; without it no proof is asked or sent.
  std::optional<crypto::SecretKey> secret;
  // The file service, and the administrator-files helpers it starts.
  std::shared_ptr<files::Files> files;
  std::shared_ptr<files::Admin> admin;
  // How long a transfer waits for its peer to move a byte.
  std::chrono::milliseconds transfer_idle = files::default_idle_limit;
  // The screen sessions' limit and helper program.
  std::shared_ptr<Screens> screens;
  // The halves registry of the run's endpoint: every admitted connection is
  // tracked there, and the control session reports its halves; none: no
  // connection is tracked.
  std::shared_ptr<mesh::HalvesRegistry> reporter;
  // Serial ports offered besides those the system lists.
  std::vector<std::filesystem::path> extra_serial_ports;
  // The kernel's sysfs, where the serial ports and USB devices are.
  std::filesystem::path sysfs = "/sys";
};

// An agent with nothing but its trusted peers and the shells' detach grace;
// `run` puts in the rest.
Agent new_agent(std::set<proto::EndpointId> trusted, std::chrono::seconds detach_grace,
                std::shared_ptr<AuditLog> audit, std::shared_ptr<TaskGroup> tasks, Clock& clock = real_clock());

}  // namespace quorvel::daemon
