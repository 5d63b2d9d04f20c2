#pragma once
// Downloads and uploads, on a peer's request stream or on the pipes of the
// administrator-files helper (which neither finishes nor resets: the daemon
// that relays it owns the peer stream).
//
//   download   daemon -> client  DownloadReady{path, size, offset}, the bytes
//                                from offset on, a frame with the BLAKE3 hash
//                                of the whole file; finished
//   upload     daemon -> client  UploadReady{path, offset}
//              client -> daemon  the bytes from offset on, then a frame with
//                                the BLAKE3 hash of the whole file
//              daemon -> client  UploadDone{path, size}, or Error
//
// An upload writes into "<name>.qvpart" and moves it into place only when
// the hashes match; an interrupted one keeps it for the next upload with
// `resume`, which starts at its length. Both take one of the 16 transfer
// places (another device's transfer may take it back: the transfer stops)
// and give up when the peer moves no byte for `idle_limit`.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "daemon/files/file_service.hpp"
#include "proto/agent.hpp"
#include "proto/audit.hpp"

namespace quorvel::daemon {
struct AgentStream;
}

namespace quorvel::daemon::files {

inline constexpr std::size_t transfer_buffer_bytes = 256 * 1024;
inline constexpr auto trailer_limit = std::chrono::seconds(60);
inline constexpr auto default_idle_limit = std::chrono::seconds(60);

// Whether the peer still holds the permission a transfer needs, and a wait
// until it does not.
struct PermissionWatch {
  std::function<bool()> held;
  std::function<Task<void>()> lost;
  // "read", "write"
  std::string word;
};
// "stopped: this device lost the {} permission on this machine"
Error permission_lost(const PermissionWatch& watch);

// Where a transfer talks: a peer's request stream (which it finishes, and
// resets with code 1 when the data stops early), or the helper's pipes.
struct TransferEnds {
  SendStream& send;
  RecvStream* recv = nullptr;
  AgentStream* peer = nullptr;
};

// How a transfer ended, for its audit record; `error` when it broke.
struct TransferEnd {
  proto::Outcome outcome;
  std::optional<Error> error;
};

struct TransferOptions {
  std::chrono::milliseconds idle_limit = default_idle_limit;
  std::chrono::milliseconds trailer_limit = files::trailer_limit;
};

// The Error answer, the stream finished; refused with its text.
Task<TransferEnd> refuse_file_request(TransferEnds& ends, FileError error);

Task<TransferEnd> send_download(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                                proto::agent_request::Download request, PermissionWatch watch,
                                TransferOptions options = {});

Task<TransferEnd> receive_upload(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                                 proto::UploadRequest request, PermissionWatch watch, TransferOptions options = {});

}  // namespace quorvel::daemon::files
