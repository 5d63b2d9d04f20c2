#pragma once
// The client side of a machine's files, over an agent connection (plain or
// packed): one request per stream.
//
//   list_remote_folder / stat_remote_path   one answer
//   download_file   into "<target>.qvpart" (mode 0600, then that of a new
//                   file here once whole, or the remote file's; none left by
//                   a download that got no byte); a target that is a folder
//                   is refused before anything is asked; a retried download
//                   goes on from the partial file's length, the whole file's
//                   BLAKE3 hash is checked against the agent's, then the
//                   partial file is renamed to the target
//   upload_file     asks the agent to resume; sends from the offset it
//                   names, then the hash of the whole file
//
// With an administrator password each request goes as the machine's
// administrator. An agent's Error answer is an error whose detail keeps the
// ErrorBody (agent_error_body).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "proto/agent.hpp"

namespace quorvel::mesh {

struct FileRequestOptions {
  // Set: the request runs as the machine's administrator.
  std::optional<std::string> admin_password;
  // A transfer keeps its file's permission bits (0777 of them), as a copy
  // does: an upload that names no mode asks for the local file's, a download
  // gives its file the remote file's less this process's umask. Unset: the
  // machine's own choice for an upload, a new file's bits for a download.
  bool keep_mode = false;
};

// Bytes done of the total, after every piece.
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The agent's Error answer inside an error made by this client.
const proto::ErrorBody* agent_error_body(const Error& error);

// One request on its own stream and its first answer; an Error answer is an
// error (with its body).
Task<Result<proto::AgentAnswer>> files_request(p2p::Connection& conn, proto::FileRequest op,
                                               const FileRequestOptions& options = {});

Task<Result<proto::DirListing>> list_remote_folder(p2p::Connection& conn, std::string path,
                                                   const FileRequestOptions& options = {});
Task<Result<proto::FileStat>> stat_remote_path(p2p::Connection& conn, std::string path,
                                               const FileRequestOptions& options = {});

// One change (new folder, move, delete, save); success is the agent's
// Changed answer.
Task<Result<void>> change_remote_file(p2p::Connection& conn, proto::FileChange change,
                                      const FileRequestOptions& options = {});

struct DownloadResult {
  std::uint64_t size = 0;
  // Where the agent started sending (the partial file's length, cut to size).
  std::uint64_t resumed_from = 0;
};
// The partial file a download of `target` writes.
std::filesystem::path partial_file_path(const std::filesystem::path& target);
Task<Result<DownloadResult>> download_file(p2p::Connection& conn, std::string remote, std::filesystem::path target,
                                           const FileRequestOptions& options = {}, TransferProgress progress = {});

struct UploadTarget {
  // The destination, or a folder (ending in "/") to write `name` into.
  std::string remote;
  std::string name;
  bool overwrite = false;
  bool resume = true;
  std::optional<std::uint32_t> mode;
};
struct UploadResult {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t resumed_from = 0;
};
Task<Result<UploadResult>> upload_file(p2p::Connection& conn, std::filesystem::path local, UploadTarget target,
                                       const FileRequestOptions& options = {}, TransferProgress progress = {});

// "report.pdf" with n = 2 is "report (2).pdf"; ".tar.*" stays together;
// n of 0 or 1 gives the name itself.
std::string numbered_file_name(std::string_view name, std::uint32_t n);

}  // namespace quorvel::mesh
