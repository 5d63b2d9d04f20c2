#include "daemon/shells/own_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/private_file.hpp"

namespace quorvel::daemon {

namespace {

// The running executable itself, also once its file was replaced (an update
// installed while it runs): a child started from this path before its exec
// runs what its parent runs.
constexpr std::string_view running_executable = "/proc/self/exe";

constexpr std::string_view own_program_folder = "bin";
// The PATH of a shell whose daemon has none.
constexpr std::string_view default_path = "/usr/local/bin:/usr/bin:/bin";

struct OwnProgram {
  std::mutex mutex;
  std::filesystem::path path{running_executable};
  // The file the folder's entry was last made as.
  std::optional<std::pair<dev_t, ino_t>> kept;
};

OwnProgram& own_program() {
  static OwnProgram own;
  return own;
}

}  // namespace

void set_own_program(std::filesystem::path program) {
  auto& own = own_program();
  std::lock_guard lock(own.mutex);
  own.path = std::move(program);
}

void run_own_program(ChildSpec& spec, const std::optional<std::filesystem::path>& state_dir) {
  if (spec.program != own_program_name) return;
  {
    auto& own = own_program();
    std::lock_guard lock(own.mutex);
    spec.program = own.path.string();
  }
  if (state_dir) spec.env = environment_with("QUORVEL_AGENT_DIR", state_dir->string());
}

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The plain file at `path` itself; a link (what earlier builds made there) is none.
std::optional<FileId> plain_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The folder whose entry is the daemon's executable, made or mended. The
// entry is the program's file itself, not a link to it: a link through
// /proc names a process, and after a restart that number is gone or
// another process's, while a command line started before it still looks
// there. A hard link keeps the file that runs, also once an update has
// replaced it; where none can be made (another file system, a program file
// of another user) a copy does.
Result<std::filesystem::path> own_program_folder_of(const std::filesystem::path& state_dir) {
  namespace fs = std::filesystem;
  auto& own = own_program();
  std::lock_guard lock(own.mutex);
  const fs::path folder = state_dir / own_program_folder;
  const fs::path entry = folder / own_program_name;
  const auto there = plain_file_at(entry);
  if (there && (there == own.kept || there == file_of(own.path))) return folder;
  QV_TRY(make_private_dir(folder));
  const fs::path tmp = entry.string() + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (::linkat(AT_FDCWD, own.path.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
    fs::copy_file(own.path, tmp, ec);
  if (!ec) fs::rename(tmp, entry, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(tmp, ec);
    return fail(Error(why).context("keeping " + entry.string()));
  }
  own.kept = plain_file_at(entry);
  return folder;
}

}  // namespace

void offer_own_program(ChildSpec& spec, const std::optional<std::filesystem::path>& state_dir) {
  if (!state_dir) return;
  auto folder = own_program_folder_of(*state_dir);
  if (!folder) {
    log_for("quorveld").warn("commands do not find quorveld first: {}", folder.error().text());
    return;
  }
  const char* path = std::getenv("PATH");
  const std::string found = folder->string() + ":" + (path && *path ? std::string(path) : std::string(default_path));
  std::vector<std::string> env = environment_with("PATH", found);
  const std::string agent_dir = "QUORVEL_AGENT_DIR=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(agent_dir); });
  env.push_back(agent_dir + state_dir->string());
  spec.env = std::move(env);
}

}  // namespace quorvel::daemon
