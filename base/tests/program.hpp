#pragma once
// Runs a program of this build (bin/ beside the tests' folder) with its
// output in files, as a person's shell would: once to its end (run), or
// started, talked to and stopped as a service manager stops it (stop).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/programs.hpp"

extern char** environ;

namespace quorvel::testing {

inline std::filesystem::path program_path(const std::string& name) {
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (std::filesystem::exists(dir / "bin" / name)) return dir / "bin" / name;
  return name;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What every program started by a test was given and where its output went,
// in the order they were started: the test world looks through their logs
// when it stops (control/world/log_secrets.hpp).
struct StartedProgram {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::filesystem::path out, err;
};
class StartedPrograms {
 public:
  static void add(StartedProgram program) {
    std::lock_guard lock(mutex());
    list().push_back(std::move(program));
  }
  static std::size_t count() {
    std::lock_guard lock(mutex());
    return list().size();
  }
  // Those started since `count()` gave `from`.
  static std::vector<StartedProgram> since(std::size_t from) {
    std::lock_guard lock(mutex());
    return {list().begin() + static_cast<std::ptrdiff_t>(std::min(from, list().size())), list().end()};
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<StartedProgram>& list() {
    static std::vector<StartedProgram> l;
    return l;
  }
};

// A started program; its output goes to two files of `dir`, its standard
// input comes from `input`. One that cannot be started throws, failing the
// test at once with its name, rather than leaving the test to wait for
// output that never comes.
class Program {
 public:
  Program(const std::filesystem::path& dir, std::vector<std::string> args,
          const std::map<std::string, std::string>& env = {}, const std::string& name = "quorvel-control",
          const std::filesystem::path& input = "/dev/null")
      : out_(dir / ("out." + std::to_string(++count()))), err_(dir / ("err." + std::to_string(count()))) {
    std::vector<std::string> argv{name.front() == '/' ? name : program_path(name).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) envs.push_back(entry);
    }
    for (const auto& [k, v] : env)
      if (v != "\x01unset") envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that a kill reaches whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int spawned = posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned == 0) {
      StartedPrograms::add({std::move(args), env, out_, err_});
      return;
    }
    if (::access(cargv[0], X_OK) != 0) {
      if (name.front() == '/') throw std::runtime_error(missing_program_text(name));
      throw std::runtime_error("this test runs `" + name + "`, which this build has not built: build it first");
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !waited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or 128 + the signal that ended it.
  int wait() {
    if (waited_) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Whether it still runs (false once it ended, also when nobody waited yet).
  bool running() const {
    if (pid_ <= 0 || waited_) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got != pid_) return got == 0;
    waited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // SIGTERM, then the wait for its end; what is left of its process group
  // after `bound` is killed, and the status then says so (128 + 9). The
  // bound is only there so that a program that ignores the signal fails the
  // test instead of hanging it.
  int stop(std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (pid_ <= 0) return 127;
    if (waited_) return status_;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!waited_) kill_group();
    return wait();
  }
  void kill_group() const { ::kill(-pid_, SIGKILL); }
  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }

  // Waits until standard output holds `lines` lines or the program ended;
  // the bound is only there so that a hung program fails the test.
  bool wait_for_lines(std::size_t lines, std::chrono::seconds bound = std::chrono::seconds(120)) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    auto enough = [&] {
      const std::string text = out();
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    };
    while (std::chrono::steady_clock::now() < until) {
      if (enough()) return true;
      // Its status is kept for wait(); what it wrote before it ended counts.
      if (!running()) return enough();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  mutable bool waited_ = false;
  mutable int status_ = 0;
};

struct Ran {
  int status = 0;
  std::string out;
  std::string err;
};

inline Ran run(const std::filesystem::path& dir, std::vector<std::string> args,
               const std::map<std::string, std::string>& env = {}, const std::string& name = "quorvel-control",
               const std::filesystem::path& input = "/dev/null") {
  Program p(dir, std::move(args), env, name, input);
  Ran r;
  r.status = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace quorvel::testing
