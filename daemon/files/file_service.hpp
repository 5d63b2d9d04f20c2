#pragma once
// What every file request of a peer shares: the file service state (the
// product's own folders that stay out of reach, 16 transfer places, the
// destinations being uploaded and the partial files last prepared), the
// error every file step returns, and the three ways a path from a peer is
// made ready before anything touches it:
//
//   open_checked        canonical path, its folder checked: listing, stat
//   locate_existing     every link followed, then the last component
//                       opened through its folder's handle: downloads
//   locate_destination  the last component never followed: new files,
//                       folders, delete, both ends of a move, uploads
//
// Every change goes through the open folder handle and the name with the
// "at" system calls, and the checks look at the folder that is really open
// (its path read back from /proc/self/fd), so a folder swapped for a link
// between check and use cannot redirect the change. The functions here
// block: the service runs each step on the blocking pool.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/files/transfer_places.hpp"
#include "proto/agent.hpp"

namespace quorvel::daemon::files {

namespace fs = std::filesystem;

inline constexpr std::size_t transfer_permits = 16;
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_partials = 1024;

struct FileError {
  std::string message;
  proto::ErrorCode code = proto::ErrorCode::Io;
};

template <class T>
using FileResult = expected<T, FileError>;

inline unexpected<FileError> file_fail(proto::ErrorCode code, std::string message) {
  return unexpected<FileError>(FileError{std::move(message), code});
}

// "{verb} {path}: {system text}", its code from the kind of `errno_value`.
FileError io_failure(std::string_view verb, const fs::path& path, int errno_value);
// The same with a text of our own as the cause, of the kind of `errno_value`.
FileError io_failure(std::string_view verb, const fs::path& path, int errno_value, std::string_view cause);

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Protected {
  std::vector<fs::path> dirs;
};

struct Files {
  std::shared_ptr<const Protected> protected_dirs;
  // True only in the administrator-files helper: a finished upload takes
  // over the owner and mode of the file it replaces.
  bool admin = false;
  std::mutex partials_mutex;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> partials;
  std::shared_ptr<TransferPlaces> places = std::make_shared<TransferPlaces>(transfer_permits);
  std::mutex writing_mutex;
  std::set<std::string> writing;
};

// The state for a daemon (or helper) with the given state folder.
std::shared_ptr<Files> new_files_state(const std::optional<fs::path>& state_dir);

// The agent user's home folder: $HOME, else the password database's.
std::optional<fs::path> agent_home();

FileResult<fs::path> resolve_request_path(std::string_view text);
// Resolves every path of the request in place (two for a move).
FileResult<void> resolve_request_paths(proto::FileRequest& op);

// A file name on its own: 1 to 4096 bytes, not "." or "..", no NUL, "/", "\".
FileResult<void> check_file_name(std::string_view name);

// ASCII letters in lower case, every other byte as it is.
std::string lower_text(std::string text);

// The folder names by which a copy of the product's state is known, as
// written (".local", "share", "Quorvel", ...).
const std::vector<std::vector<std::string>>& state_sequences();
bool looks_like_state_folder(const fs::path& path);
FileResult<void> check_not_protected(const Protected& dirs, const fs::path& folder);
FileError protected_refusal(const fs::path& folder);

// The path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const fs::path& path);

struct Located {
  fs::path folder;
  std::string name;
  Fd dir;
  fs::path path() const { return folder / name; }
};

FileResult<fs::path> open_checked(const Protected& dirs, const fs::path& path);
FileResult<Located> open_folder(const fs::path& folder, std::string name, const Protected& dirs);
FileResult<Located> locate_existing(const fs::path& path, const Protected& dirs);
FileResult<Located> locate_destination(const fs::path& path, const Protected& dirs);
FileResult<Fd> open_for_reading(const Located& at, const Protected& dirs);

// The place of a transfer of `device`, taken without waiting.
FileResult<TransferPlaces::Place> take_transfer_place(Files& files, const proto::EndpointId& device,
                                                     TransferPlaces::Kind kind);

// Holds an entry of `writing` until it is destroyed.
class UploadGuard {
 public:
  UploadGuard() = default;
  UploadGuard(std::shared_ptr<Files> files, std::string key) : files_(std::move(files)), key_(std::move(key)) {}
  UploadGuard(UploadGuard&&) noexcept = default;
  UploadGuard& operator=(UploadGuard&& other) noexcept;
  ~UploadGuard() { release(); }
  // Lets the destination go; an upload answers only after this, so that the
  // peer's next upload to it is not refused as a second one.
  void release();

 private:
  std::shared_ptr<Files> files_;
  std::string key_;
};
FileResult<UploadGuard> begin_upload(const std::shared_ptr<Files>& files, const std::string& key);

std::optional<std::pair<std::uint64_t, std::uint64_t>> recall_partial(Files& files, const std::string& key);
void remember_partial(Files& files, const std::string& key, std::uint64_t dev, std::uint64_t ino);
void forget_partial(Files& files, const std::string& key);

// A directory is Dir, a regular file File, a link Symlink, else Other.
proto::FileKind kind_of_mode(mode_t mode);
// Milliseconds since the epoch; none before it, for a bad value or overflow.
std::optional<std::uint64_t> modified_ms(const struct stat& st);

}  // namespace quorvel::daemon::files
