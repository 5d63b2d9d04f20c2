#include "daemon/shells/own_program.hpp"

#include <mutex>

namespace quorvel::daemon {

namespace {

// The running executable itself, also once its file was replaced (an update
// installed while it runs): a child started from this path before its exec
// runs what its parent runs.
constexpr std::string_view running_executable = "/proc/self/exe";

struct OwnProgram {
  std::mutex mutex;
  std::filesystem::path path{running_executable};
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

}  // namespace quorvel::daemon
