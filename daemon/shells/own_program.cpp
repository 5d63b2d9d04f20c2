#include "daemon/shells/own_program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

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
  // What the folder's link was last made to point at.
  std::optional<std::filesystem::path> linked;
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

// The folder whose link names the daemon's executable, made or mended.
Result<std::filesystem::path> own_program_link(const std::filesystem::path& state_dir) {
  namespace fs = std::filesystem;
  auto& own = own_program();
  std::lock_guard lock(own.mutex);
  // Another process's /proc/self is that process: the link names this one.
  const fs::path target = own.path == running_executable
                              ? fs::path("/proc") / std::to_string(::getpid()) / "exe"
                              : fs::absolute(own.path);
  const fs::path folder = state_dir / own_program_folder;
  const fs::path link = folder / own_program_name;
  std::error_code ec;
  if (own.linked == target && fs::read_symlink(link, ec) == target) return folder;
  QV_TRY(make_private_dir(folder));
  const fs::path tmp = link.string() + ".tmp";
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) return fail(Error(ec.message()).context("linking " + link.string()));
  own.linked = target;
  return folder;
}

}  // namespace

void offer_own_program(ChildSpec& spec, const std::optional<std::filesystem::path>& state_dir) {
  if (!state_dir) return;
  auto folder = own_program_link(*state_dir);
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
