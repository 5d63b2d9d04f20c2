#pragma once
// A caller of quorvel-net's pipe in a process of its own: this test binary
// started again (inside a network namespace, as a given user) with
// QV_NET_CALLER set, speaking the pipe through ip/net_pipe_client.hpp as the
// daemon and the network service do. The test writes commands to its
// standard input and reads what it heard, one line each:
//
//   commands                                      heard
//   addresses <range4> <range6> <ip4|-> <ip6>     version <n>
//   noaddresses                                   adapter here=<a|-> names=<0|1> machine=<a,b|-> problems=<p|p>
//   names <0|1> <a,b|-> <search,..|->             routes <subnet>=<ok|otherwise <n>|nameserver <a>|failed>
//                                                   [~<except>];...
//   networks <a/n,..|->                           exit routed=<0|1> blocked=<0|1> problem=<text|->
//   exit <lan 0|1> <bypass,..|->                  refusal <text>
//   noexit                                        packet <hex>
//   strict <0|1>                                  error <text>   (could not connect)
//   authorities <hex,..|->                        end <text>     (the pipe ended)
//   packet <hex>
//   quit
//
// Pings are answered with Pong and not shown.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net::testing {

class CallerProcess {
 public:
  // role: "machine" or "client".
  CallerProcess(const std::string& netns, const std::filesystem::path& pipe, const std::string& role, uid_t uid = 0,
                std::uint16_t version = 3);
  ~CallerProcess();
  CallerProcess(const CallerProcess&) = delete;
  CallerProcess& operator=(const CallerProcess&) = delete;

  void send(const std::string& line);
  // The next line heard that begins with `prefix`, skipping others; the
  // bound only keeps a hung helper from hanging the test.
  std::optional<std::string> expect(const std::string& prefix,
                                    std::chrono::seconds bound = std::chrono::seconds(60));
  // Every line heard so far.
  std::vector<std::string> heard();
  void kill();
  // The exit status (128 + signal when a signal ended it).
  int wait();

 private:
  void read_lines();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t cursor_ = 0;
  bool ended_ = false;
  bool waited_ = false;
};

}  // namespace quorvel::net::testing
