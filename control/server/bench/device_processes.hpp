#pragma once
// Simulated devices for the control server's benchmarks, in processes of
// their own, so that what a benchmark measures is the server and not its
// peers: the benchmark program starts itself again as
//
//   <program> --devices <role> <arguments...>
//
// and talks to each such process in lines: the benchmark writes commands to
// the device process's descriptor 3, the device process answers on its
// descriptor 4 (its standard output and error stay the benchmark's). Every
// process derives the same key for simulated device i of a run, so that the
// benchmark can enrol devices that another process brings to life.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"

extern char** environ;

namespace quorvel::bench {

inline constexpr int command_fd = 3;
inline constexpr int report_fd = 4;

// The key of simulated device `index` of run `run`.
inline crypto::SecretKey device_key(std::uint64_t run, std::uint64_t index) {
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 8; ++i) {
    seed[i] = static_cast<std::uint8_t>(run >> (8 * i));
    seed[8 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  seed[31] = 0x5a;
  return crypto::SecretKey::from_seed(seed);
}

// A field of /proc/self/status in MiB ("VmRSS", the resident memory now;
// "VmHWM", the most it ever was).
inline double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Thousands of endpoints need as many descriptors.
inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Reads one line from a descriptor; false at its end.
inline bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (auto at = buffer.find('\n'); at != std::string::npos) {
      line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      return true;
    }
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

inline void write_line(int fd, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("a device process went away");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The benchmark's side of one device process.
class DeviceProcess {
 public:
  explicit DeviceProcess(const std::vector<std::string>& args) {
    int commands[2], reports[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, commands[0], command_fd);
    posix_spawn_file_actions_adddup2(&actions, reports[1], report_fd);
    std::vector<std::string> all{"/proc/self/exe", "--devices"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(reports[1]);
    to_ = commands[1];
    from_ = reports[0];
    if (rc != 0) throw std::runtime_error("starting a device process failed");
  }
  DeviceProcess(const DeviceProcess&) = delete;
  DeviceProcess& operator=(const DeviceProcess&) = delete;
  ~DeviceProcess() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  void say(std::string_view line) { write_line(to_, line); }
  std::string hear() {
    std::string line;
    if (!read_line(from_, buffer_, line)) throw std::runtime_error("a device process ended early");
    return line;
  }
  // Reads lines until one starts with `word`; the rest of that line.
  std::string expect(std::string_view word) {
    for (;;) {
      const std::string line = hear();
      if (line.starts_with(word)) return line.substr(std::min(line.size(), word.size() + 1));
      if (line.starts_with("error")) throw std::runtime_error("device process: " + line);
    }
  }
  // Ends its input, so that it closes its devices and exits.
  void finish() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The device process's side: commands from the benchmark, reports to it.
class BenchmarkLink {
 public:
  bool next(std::string& command) { return read_line(command_fd, buffer_, command); }
  void tell(std::string_view line) { write_line(report_fd, line); }

 private:
  std::string buffer_;
};

}  // namespace quorvel::bench
