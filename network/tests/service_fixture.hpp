#pragma once
// A real network service on a pipe in a temporary folder, run on a runtime
// of its own, and a way to run client coroutines to their end.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"
#include "mesh/control/service_pipe.hpp"
#include "network/run_service.hpp"

namespace quorvel::network::testing {

// Runs a task on a fresh io_context with two threads and gives its value.
template <class T>
T block(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io, [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(std::move(task), out),
      [&](std::exception_ptr e) { failure = e; });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// The folder a service keeps its state and its pipe in. Short, so that the
// pipe's path fits a socket address.
class ServiceFolder {
 public:
  ServiceFolder() { std::filesystem::create_directory(state()); }
  std::filesystem::path state() const { return dir_ / "state"; }
  std::filesystem::path pipe() const { return dir_ / "pipe"; }
  bool has(const std::string& file) const {
    return std::filesystem::exists(std::filesystem::symlink_status(state() / file));
  }
  mesh::ServicePipe client() const { return mesh::ServicePipe{pipe().string(), nullptr}; }

 private:
  quorvel::testing::TempDir dir_;
};

// One run of the service; stopped as by a signal when it goes.
class RunningService {
 public:
  explicit RunningService(const ServiceFolder& folder, std::vector<std::string> allow = {}, Clock* clock = nullptr)
      : runtime_(RuntimeOptions{2, 2}) {
    RunConfig config;
    config.state_dir = folder.state();
    config.net_pipe = folder.state() / "no-net-pipe";
    config.pipe = folder.pipe();
    config.allow = std::move(allow);
    // User 0 is always admitted; a test run by anyone else lets itself in.
    if (::geteuid() != 0) config.allow.push_back(std::to_string(::geteuid()));
    config.stop = stop_;
    config.clock = clock;
    std::filesystem::remove(folder.pipe());
    thread_ = std::thread([this, config = std::move(config)]() mutable {
      result_ = runtime_.block_on(run_service(std::move(config)));
    });
    // The socket file appears when the pipe is bound, a moment before the
    // service listens on it, and a caller in between is refused as if no
    // service ran: the service is up once a connection gets through. A
    // bound limit only guards against a hung test.
    for (int i = 0; i < 6000 && !takes_callers(folder.pipe()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RunningService() { stop(); }

  // Whether a connection to the pipe gets through; the service reads the
  // end of it and lets it go.
  static bool takes_callers(const std::filesystem::path& pipe) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = pipe.string();
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
  }

  Result<void> stop() {
    if (thread_.joinable()) {
      stop_.set(true);
      thread_.join();
    }
    return result_;
  }

 private:
  Runtime runtime_;
  Watch<bool> stop_{false};
  std::thread thread_;
  Result<void> result_;
};

}  // namespace quorvel::network::testing
