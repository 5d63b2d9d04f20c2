#pragma once
// File work as the machine's administrator. The daemon runs as an ordinary
// account; for one `administrator` request it starts its own program as
//
//   sudo -k -S|-n -p quorvel-asks-for-the-password: -- <quorveld>
//        [--state-dir <state>] admin-files
//
// (never a shell line), answers sudo's prompt with the peer's password on
// the child's standard input, waits for the banner "quorvel-admin-files-1"
// and then relays, over the child's standard input and output:
//
//   daemon -> helper   the request (AdminFileRequest), then for an upload
//                      HelperInput frames: 0 a chunk of the peer's bytes (at
//                      most 256 KiB), 1 the end of the peer's bytes
//   helper -> daemon   HelperOutput frames: 0 a chunk of what the file
//                      service wrote for the peer, then 1 the outcome or 2
//                      the error that stopped the helper
//
// The helper serves the request with the same file service, with `admin`
// set, and ends. At most 16 helpers run at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/semaphore.hpp"
#include "daemon/files/file_service.hpp"
#include "daemon/files/pipe_stream.hpp"
#include "proto/agent.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon::files {

inline constexpr std::size_t admin_slots = 16;
inline constexpr std::string_view admin_banner = "quorvel-admin-files-1\n";
inline constexpr std::string_view sudo_prompt = "quorvel-asks-for-the-password:";

struct Admin {
  explicit Admin(std::optional<std::filesystem::path> state) : state_dir(std::move(state)) {}
  std::optional<std::filesystem::path> state_dir;
  std::shared_ptr<Semaphore> slots = std::make_shared<Semaphore>(admin_slots);
};

// The whole `admin-files` subcommand: one request from standard input,
// served as whoever runs it, its answers on standard output.
Result<void> admin_files_main(const std::optional<std::filesystem::path>& state_dir);

// A started helper: the sudo process and its standard input and output.
// Dropping it closes the pipes and never signals the process.
struct AdminHelper {
  int pid = -1;
  std::unique_ptr<PipeStream> input;
  std::unique_ptr<PipeStream> output;
};

// The paths of sudo and of this program.
FileResult<std::pair<std::filesystem::path, std::filesystem::path>> find_admin_programs();

// sudo started, its password prompt answered and the banner read.
Task<FileResult<AdminHelper>> start_admin_helper(const Admin& admin, std::string password);

// Hands the request to the helper and relays: the helper's output to
// `peer_send`, and for an upload the peer's bytes to the helper. The
// helper's outcome, or the error that ended the talk.
Task<Result<proto::Outcome>> talk_to_admin_helper(AdminHelper& helper, const proto::FileRequest& request,
                                                  SendStream& peer_send, RecvStream* peer_recv);

// Waits for the process to end (blocking).
void reap_admin_helper(int pid);

}  // namespace quorvel::daemon::files
