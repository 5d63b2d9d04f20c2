#pragma once
// Network namespaces made by a test: real kernels' routing and NAT between
// endpoints in one process. A Netns is removed with everything in it when
// it goes; a NsThread is an io_context whose thread lives in a namespace,
// so every socket its tasks open (binds, relay connects, resolver lookups)
// belongs there. Needs root.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/tests/programs.hpp"

namespace quorvel::p2p::testing {

inline bool is_root() { return geteuid() == 0; }

inline void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// What a command printed, its errors included.
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Netns {
 public:
  explicit Netns(const std::string& name) : name_("qv" + std::to_string(getpid()) + "-" + name) {
    quorvel::testing::require_program("ip", "iproute2");
    std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
    shell("ip netns add " + name_);
    sh("ip link set lo up");
  }
  ~Netns() { std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  void sh(const std::string& command) const { shell("ip netns exec " + name_ + " sh -c '" + command + "'"); }
  // The packets that the first counter of a chain of nftables' ip family
  // counted.
  std::uint64_t counted(const std::string& table, const std::string& chain) const {
    const std::string listed = command_output("ip netns exec " + name_ + " nft list chain ip " + table + " " + chain);
    const auto at = listed.find("packets ");
    return at == std::string::npos ? 0 : std::strtoull(listed.c_str() + at + 8, nullptr, 10);
  }
  void forward() const {
    quorvel::testing::require_program("sysctl", "procps");
    sh("sysctl -qw net.ipv4.ip_forward=1");
  }

 private:
  std::string name_;
};

// Files that `ip netns exec` puts in place of /etc's own for the programs it
// runs in the namespace ("hosts", "resolv.conf"), from when this is made
// until it goes.
class NetnsEtc {
 public:
  NetnsEtc(const Netns& ns, const std::vector<std::pair<std::string, std::string>>& files)
      : dir_(std::filesystem::path("/etc/netns") / ns.name()) {
    std::filesystem::create_directories(dir_);
    for (const auto& [name, text] : files) std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  ~NetnsEtc() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  NetnsEtc(const NetnsEtc&) = delete;
  NetnsEtc& operator=(const NetnsEtc&) = delete;

 private:
  std::filesystem::path dir_;
};

// The address of a name server that never answers: what is sent to it
// leaves on a link of the namespace whose other end takes no frame for it.
inline constexpr std::string_view silent_name_server = "10.99.0.1";
inline void add_silent_name_server(const Netns& ns) {
  ns.sh("ip link add qvdns0 type veth peer name qvdns1 && ip addr add 10.99.0.2/24 dev qvdns0 && "
        "ip link set qvdns0 up && ip link set qvdns1 up && "
        "ip neigh add 10.99.0.1 lladdr 02:00:00:00:00:01 dev qvdns0 nud permanent");
}

// A veth pair between two namespaces, each end with its address
// ("10.1.0.1/24").
inline void link(const Netns& a, const std::string& a_if, const std::string& a_addr, const Netns& b,
                 const std::string& b_if, const std::string& b_addr) {
  shell("ip -n " + a.name() + " link add " + a_if + " type veth peer name " + b_if + " netns " + b.name());
  a.sh("ip addr add " + a_addr + " dev " + a_if + " && ip link set " + a_if + " up");
  b.sh("ip addr add " + b_addr + " dev " + b_if + " && ip link set " + b_if + " up");
}

// The calling thread in another network namespace until it goes; threads
// and processes started meanwhile stay there.
class InNamespace {
 public:
  explicit InNamespace(const Netns& ns) : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

class NsThread {
 public:
  explicit NsThread(const Netns& ns) : work_(io_.get_executor()) {
    std::promise<bool> entered;
    auto done = entered.get_future();
    thread_ = std::thread([this, path = "/var/run/netns/" + ns.name(), &entered] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      if (ok) io_.run();
    });
    if (!done.get()) {
      work_.reset();
      thread_.join();
      throw std::runtime_error("cannot enter namespace " + ns.name());
    }
  }
  ~NsThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs fn on the namespace's thread and returns what it gives.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quorvel::p2p::testing
