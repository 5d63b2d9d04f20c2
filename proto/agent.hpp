#pragma once
// The agent protocol, "quorvel/agent/4" (and ".../packed", where the stream's
// bytes travel in packed blocks but the messages are the same). Every request
// opens a bidirectional stream of its own:
//
//   client -> agent   AgentRequestFrame   version (u16 varint, 4), then one AgentRequest
//   agent  -> client  AgentAnswer         the answer, or Error with an ErrorBody
//
// after which shells, screens, downloads, uploads and running commands go on
// with traffic of their own on the same stream (proto/shell.hpp for shells).
// Each message is one frame body in the body encoding; every variant index of
// this protocol is below 128, so one byte.
//
// `AsAccount` carries a whole request (without a version of its own); one
// inside another does not decode. Which requests may run as an account is
// the agent's decision, which it answers. `Administrator` carries a
// password, so requests have no diagnostic text and are never logged.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/body.hpp"
#include "proto/member.hpp"
#include "proto/record.hpp"

namespace quorvel::proto {

inline constexpr std::uint16_t agent_protocol_version = 4;

// A kept shell session.
using SessionId = std::array<std::uint8_t, 16>;

// ---- changes of files -------------------------------------------------------

namespace file_change {
struct NewFolder {
  std::string path;
  QV_RECORD(NewFolder, path)
};
struct Move {
  std::string from;
  std::string to;
  QV_RECORD(Move, from, to)
};
struct Delete {
  std::string path;
  QV_RECORD(Delete, path)
};
struct Save {
  std::string path;
  std::vector<std::uint8_t> data;
  // Digest of the content the client based its change on; the agent refuses
  // the save when the file changed meanwhile.
  std::optional<std::array<std::uint8_t, 32>> hash;
  QV_RECORD(Save, path, data, hash)
};
}  // namespace file_change

using FileChange = std::variant<file_change::NewFolder, file_change::Move, file_change::Delete, file_change::Save>;

// ---- uploads ----------------------------------------------------------------

// Where an uploaded file goes and how it is placed there. A `path` that
// names a folder (it ends in a slash or a backslash, is "~", or is a folder
// that exists) gets `name` joined to it.
struct UploadRequest {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;
  // Without it a file that exists is refused, never replaced.
  bool overwrite = false;
  // Go on from the partial file an interrupted upload of it left.
  bool resume = false;
  QV_RECORD(UploadRequest, path, name, size, mode, overwrite, resume)
};

// ---- requests ---------------------------------------------------------------

struct AgentRequest;

namespace agent_request {
struct Info {
  QV_RECORD(Info)
};
struct Exec {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::uint64_t timeout_ms = 0;  // 0: the agent's default
  std::uint64_t max_output = 0;  // 0: the agent's default
  QV_RECORD(Exec, argv, cwd, timeout_ms, max_output)
};
struct Shell {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::vector<std::string>> argv;  // absent: the agent's default shell
  std::optional<std::string> term;
  QV_RECORD(Shell, cols, rows, argv, term)
};
struct ShellResume {
  SessionId session_id{};
  std::uint64_t offset = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  QV_RECORD(ShellResume, session_id, offset, cols, rows)
};
struct Stat {
  std::string path;
  QV_RECORD(Stat, path)
};
struct List {
  std::string path;
  QV_RECORD(List, path)
};
struct Download {
  std::string path;
  std::uint64_t offset = 0;
  QV_RECORD(Download, path, offset)
};
struct Upload {
  UploadRequest request;
  QV_TUPLE(Upload, request)
};
struct Change {
  FileChange change;
  QV_TUPLE(Change, change)
};
}  // namespace agent_request

// The file operations that may run as the machine's administrator; their
// fields are those of the plain requests of the same names.
using FileRequest = std::variant<agent_request::Stat, agent_request::List, agent_request::Download,
                                 agent_request::Upload, agent_request::Change>;

namespace agent_request {
struct Administrator {
  std::string password;
  FileRequest request;
  QV_RECORD(Administrator, password, request)
  QV_SECRETS(password)
};
// Without `on` it only asks whether the machine is held awake (which needs
// no permission); with it, it turns holding awake on or off.
struct KeepAwake {
  std::optional<bool> on;
  QV_RECORD(KeepAwake, on)
};
// Never sent by the desktop application; its two fields mean what the agent says.
struct Run {
  std::string command;
  std::optional<std::string> cwd;
  QV_TUPLE(Run, command, cwd)
};
struct Screen {
  bool view_only = false;
  std::optional<std::uint32_t> monitor;
  QV_RECORD(Screen, view_only, monitor)
};
struct Logs {
  std::uint32_t tail = 0;
  QV_RECORD(Logs, tail)
};
struct ClearLogs {
  QV_RECORD(ClearLogs)
};
struct AsAccount {
  std::string account;
  // Never null in a request that is sent or read (a null one is written as Info).
  std::unique_ptr<AgentRequest> request;
  QV_RECORD(AsAccount, account, request)
};
}  // namespace agent_request

// The request inside an "as an account" request never is one itself: the
// decoder refuses an AsAccount inside an AsAccount (as an unknown variant)
// before it reads any further, so nesting costs nothing.
template <>
struct Codec<agent_request::AsAccount> {
  static void encode(Writer& w, const agent_request::AsAccount& v);
  static Decoded<void> decode(Reader& r, agent_request::AsAccount& out);
};

using AgentRequestKind =
    std::variant<agent_request::Info, agent_request::Exec, agent_request::Shell, agent_request::ShellResume,
                 agent_request::Stat, agent_request::List, agent_request::Download, agent_request::Upload,
                 agent_request::Administrator, agent_request::KeepAwake, agent_request::Run, agent_request::Screen,
                 agent_request::Change, agent_request::Logs, agent_request::ClearLogs, agent_request::AsAccount>;

// A class rather than an alias only so that AsAccount can point to it.
struct AgentRequest : AgentRequestKind {
  using AgentRequestKind::AgentRequestKind;
  using AgentRequestKind::operator=;
  AgentRequest() = default;

  const AgentRequestKind& kind() const noexcept { return *this; }
  AgentRequestKind& kind() noexcept { return *this; }
};

template <>
struct Codec<AgentRequest> {
  static void encode(Writer& w, const AgentRequest& v) { Codec<AgentRequestKind>::encode(w, v.kind()); }
  static Decoded<void> decode(Reader& r, AgentRequest& v) { return Codec<AgentRequestKind>::decode(r, v.kind()); }
};

struct AgentRequestFrame {
  std::uint16_t version = agent_protocol_version;
  AgentRequest request;
  QV_RECORD(AgentRequestFrame, version, request)
};

// ---- answers ----------------------------------------------------------------

QV_ENUM(AdapterKind, Network, OtherVpn, Quorvel)

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Network;
  QV_RECORD(Adapter, name, kind)
};

// Agents older than the last two fields stop after `protocol_version`; a
// last field that does not read is absent rather than an error.
struct AgentInfo {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::uint16_t protocol_version = 0;
  std::optional<Report> run_as;
  std::optional<Adapter> internet;
  QV_RECORD(AgentInfo, hostname, os, arch, agent_version, protocol_version, run_as, internet)
  QV_LENIENT_FROM(5)
};

struct ExecResult {
  std::optional<std::int32_t> exit_code;  // absent when killed or timed out
  bool timed_out = false;
  std::vector<std::uint8_t> stdout;
  std::vector<std::uint8_t> stderr;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::uint64_t duration_ms = 0;
  QV_RECORD(ExecResult, exit_code, timed_out, stdout, stderr, stdout_truncated, stderr_truncated, duration_ms)
};

QV_ENUM(FileKind, File, Dir, Symlink, Other)

struct FileStat {
  std::string path;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::uint32_t> mode;
  QV_RECORD(FileStat, path, kind, size, modified_ms, mode)
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  QV_RECORD(DirEntry, name, kind, size, modified_ms)
};

struct DirListing {
  std::string path;
  std::vector<DirEntry> entries;
  bool truncated = false;  // the agent left entries out
  QV_RECORD(DirListing, path, entries, truncated)
};

struct LogFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;
  std::string text;
  QV_RECORD(LogFile, name, path, size, modified, text)
};

struct AwakeState {
  bool on = false;
  std::optional<std::string> problem;
  QV_RECORD(AwakeState, on, problem)
};

QV_ENUM(ErrorCode, UnsupportedVersion, InvalidRequest, SpawnFailed, Internal, NotFound, AlreadyExists, PermissionDenied,
        Busy, IntegrityFailed, Io, Forbidden, AdminPassword, AdminUnavailable, Unavailable, Changed)

struct ErrorBody {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  QV_RECORD(ErrorBody, code, message)
};

// The client's error value for an agent's refusal: its text is the message,
// its diagnostic text "Refused(ErrorBody { ... })".
struct AgentRefused {
  ErrorBody body;
  QV_TUPLE(AgentRefused, body)
  QV_DISPLAY_NAME("Refused")
};

namespace agent_answer {
struct Info {
  AgentInfo info;
  QV_TUPLE(Info, info)
};
struct Exec {
  ExecResult result;
  QV_TUPLE(Exec, result)
};
struct ShellStarted {
  std::string program;
  SessionId session_id{};
  std::uint64_t detach_grace_secs = 0;
  QV_RECORD(ShellStarted, program, session_id, detach_grace_secs)
};
struct ShellAttached {
  std::string program;
  std::uint64_t resumed_from = 0;
  std::uint64_t lost_bytes = 0;
  QV_RECORD(ShellAttached, program, resumed_from, lost_bytes)
};
struct Stat {
  FileStat stat;
  QV_TUPLE(Stat, stat)
};
struct List {
  DirListing listing;
  QV_TUPLE(List, listing)
};
struct DownloadReady {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  QV_RECORD(DownloadReady, path, size, offset)
};
struct UploadReady {
  std::string path;
  std::uint64_t offset = 0;  // where the client continues
  QV_RECORD(UploadReady, path, offset)
};
struct UploadDone {
  std::string path;
  std::uint64_t size = 0;
  QV_RECORD(UploadDone, path, size)
};
struct Error {
  ErrorBody body;
  QV_TUPLE(Error, body)
};
struct KeepAwake {
  AwakeState state;
  QV_TUPLE(KeepAwake, state)
};
struct RunStarted {
  QV_RECORD(RunStarted)
};
struct ScreenStarted {
  QV_RECORD(ScreenStarted)
};
struct Changed {
  std::string path;
  QV_RECORD(Changed, path)
};
struct Logs {
  std::vector<LogFile> files;
  QV_TUPLE(Logs, files)
};
struct LogsCleared {
  std::vector<std::string> cleared;
  std::vector<std::string> failed;
  QV_RECORD(LogsCleared, cleared, failed)
};
}  // namespace agent_answer

using AgentAnswer =
    std::variant<agent_answer::Info, agent_answer::Exec, agent_answer::ShellStarted, agent_answer::ShellAttached,
                 agent_answer::Stat, agent_answer::List, agent_answer::DownloadReady, agent_answer::UploadReady,
                 agent_answer::UploadDone, agent_answer::Error, agent_answer::KeepAwake, agent_answer::RunStarted,
                 agent_answer::ScreenStarted, agent_answer::Changed, agent_answer::Logs, agent_answer::LogsCleared>;

// ---- reading and writing ----------------------------------------------------

std::vector<std::uint8_t> encode_agent_request(const AgentRequestFrame& frame);

Decoded<AgentAnswer> decode_agent_answer(std::span<const std::uint8_t> body);

// With a password the operation runs as the machine's administrator; without
// one it is the plain request of the same name.
AgentRequest build_file_request(FileRequest op, const std::optional<std::string>& admin_password);

}  // namespace quorvel::proto
