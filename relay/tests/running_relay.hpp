#pragma once
// The relay program as the tests run it: started as an operator would, with
// certificates of the test's own, and the clients that talk to it from
// sockets of the test's own (whole TLS hellos, GET requests, devices that
// speak the relay protocol with blocking calls).

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/command.hpp"
#include "base/tests/test_authority.hpp"
#include "p2p/relay/protocol.hpp"
#include "p2p/socket_addr.hpp"

namespace quorvel::relay::tests {

namespace fs = std::filesystem;
// The program beside this test binary: <build>/tests/ and <build>/bin/.
inline const std::string relay_program =
    (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "quorvel-relay").string();

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("qv-relay-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

inline void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The program against a relay it runs itself, as an operator would.
class RunningRelay {
 public:
  RunningRelay(std::vector<std::string> args, const fs::path& dir) : out_(dir / "relay.out") {
    fs::remove(out_);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(relay_program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(relay_program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Waits until the relay has printed its "use it with" line.
  std::string started() {
    for (int i = 0; i < 3000; ++i) {
      auto text = read_text(out_);
      if (text.find("use it with:") != std::string::npos) return text;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_text(out_);
  }
  pid_t pid() const { return pid_; }
  int stop() {
    if (pid_ < 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~RunningRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// A port that no socket holds on any address: a relay may take it on all of
// them ("[::]"), also where clients bound to other loopback addresses have
// just held ports of their own.
inline std::uint16_t free_tcp_port() {
  int s = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int off = 0;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin6_port);
}

inline CommandOutput relay_command(std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
  Command c{relay_program, std::move(args)};
  c.env = std::move(env);
  c.time_limit = std::chrono::seconds(60);
  auto r = run_command_unchecked(c);
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

// The start of a TLS connection as a client sends it: its hello, one record.
inline std::vector<std::uint8_t> client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* ours = nullptr;
  BIO* theirs = nullptr;
  BIO_new_bio_pair(&ours, 0, &theirs, 0);
  SSL_set_bio(ssl, ours, ours);
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  std::vector<std::uint8_t> hello(static_cast<std::size_t>(BIO_ctrl_pending(theirs)));
  BIO_read(theirs, hello.data(), static_cast<int>(hello.size()));
  BIO_free(theirs);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// Lets this process hold `wanted` descriptors; false when it may not.
inline bool allow_descriptors(rlim_t wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(files.rlim_cur, wanted));
  ::setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur >= wanted;
}

// A TCP connection from the loopback address `from` (host order) to
// 127.0.0.1:`port`, with a receive buffer of that size when one is given; -1
// when it failed.
inline int connect_from(std::uint32_t from_ip, std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(from_ip);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A relay with the certificate of `authority`, for the host name `hostname`,
// serving HTTPS on `host` (127.0.0.1, or "[::]" for all addresses) and
// `port`, with its state folder in `dir`: started again the same way, it is
// the same relay, with the same access keys.
inline std::unique_ptr<RunningRelay> https_relay(const TempDir& dir, const quorvel::testing::TestAuthority& authority,
                                                 const std::string& hostname, std::uint16_t port,
                                                 const std::string& host) {
  auto relay = std::make_unique<RunningRelay>(
      std::vector<std::string>{"--hostname", hostname, "--cert", authority.server.string(), "--key",
                               authority.server_key.string(), "--https-bind", host + ":" + std::to_string(port),
                               "--http-bind", "127.0.0.1:0", "--quic-bind", "127.0.0.1:0", "--state-dir",
                               (dir.path / "state").string()},
      dir.path);
  if (const auto out = relay->started(); out.find("use it with:") == std::string::npos) {
    ADD_FAILURE() << "the relay did not start: " << out;
    return nullptr;
  }
  return relay;
}

// The same with a certificate of its own for 127.0.0.1.
inline std::unique_ptr<RunningRelay> https_relay(const TempDir& dir, std::uint16_t port,
                                                 const std::string& host = "127.0.0.1") {
  const auto authority = quorvel::testing::make_test_authority(dir.path, "127.0.0.1", "IP:127.0.0.1");
  return https_relay(dir, authority, "127.0.0.1", port, host);
}

// A real client's GET / over HTTPS to `to`, and how long it took: the whole
// answer, or why there was none. It trusts any certificate: what it tells is
// whether the relay lets it in.
struct HttpsAnswer {
  std::string text;
  double seconds = 0;
};
inline HttpsAnswer https_get(const p2p::SocketAddr& to) {
  const auto start = std::chrono::steady_clock::now();
  HttpsAnswer out;
  const int fd = ::socket(to.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, to.sa(), to.len()) != 0) {
    out.text = "connect: " + std::string(std::strerror(errno));
  } else {
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      out.text = "no TLS handshake";
    } else {
      const std::string request = "GET / HTTP/1.1\r\nHost: relay\r\n\r\n";
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.text.append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}
// The same on loopback.
inline HttpsAnswer https_get(std::uint16_t port) {
  auto to = *p2p::SocketAddr::parse("127.0.0.1:0");
  to.set_port(port);
  return https_get(to);
}

// A device on a socket of the test's own, over TLS, that speaks the relay
// protocol with blocking calls: one that never reads is one that never calls
// read, whatever the relay sends it.
class RawDevice {
 public:
  RawDevice(SSL_CTX* ctx, std::uint32_t from_ip, std::uint16_t port, const std::string& key,
            int receive_buffer = 0)
      : key_(p2p::relay::SecretKey::generate()) {
    // A write to a connection that the relay closed fails; it does not end
    // the test.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = connect_from(from_ip, port, receive_buffer);
    if (fd_ < 0) {
      refusal_ = "no connection";
      return;
    }
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    const std::string request = "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: " +
                                std::string(p2p::relay::upgrade_protocol) + "\r\nAuthorization: Bearer " + key +
                                "\r\n\r\n";
    if (SSL_connect(ssl_) != 1 || !write(request)) {
      refusal_ = "no TLS session";
      return;
    }
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && read_exactly(&c, 1)) head += c;
    if (!head.starts_with("HTTP/1.1 101")) {
      for (std::string body; read_exactly(&c, 1);) refusal_ = body += c;
      if (refusal_.empty()) refusal_ = head.empty() ? "no answer" : head;
      return;
    }
    auto challenge = next_frame();
    if (!challenge || challenge->first != p2p::relay::FrameKind::challenge) {
      refusal_ = "no challenge";
      return;
    }
    p2p::relay::Challenge asked;
    std::copy(challenge->second.begin(), challenge->second.end(), asked.begin());
    const auto hello = p2p::relay::make_hello(key_, asked);
    if (!write(p2p::relay::make_frame(p2p::relay::FrameKind::hello, hello))) return;
    auto welcome = next_frame();
    if (!welcome || welcome->first != p2p::relay::FrameKind::welcome)
      refusal_ = welcome ? std::string(welcome->second.begin(), welcome->second.end()) : "no welcome";
  }
  ~RawDevice() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;

  bool in() const { return refusal_.empty(); }
  const std::string& refusal() const { return refusal_; }
  p2p::relay::EndpointId id() const { return key_.public_key(); }

  bool send(const p2p::relay::EndpointId& to, std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> frame;
    p2p::relay::append_datagram_frame(frame, p2p::relay::FrameKind::send, to, datagram);
    return write(frame);
  }
  // The next frame, its kind and payload; none once the connection ends or
  // nothing comes for 10 s.
  std::optional<std::pair<p2p::relay::FrameKind, std::vector<std::uint8_t>>> next_frame() {
    std::array<std::uint8_t, 4> header;
    if (!read_exactly(header.data(), header.size())) return std::nullopt;
    std::vector<std::uint8_t> payload((header[1] << 16) | (header[2] << 8) | header[3]);
    if (!read_exactly(payload.data(), payload.size())) return std::nullopt;
    return std::pair{static_cast<p2p::relay::FrameKind>(header[0]), std::move(payload)};
  }

 private:
  template <class Bytes>
  bool write(const Bytes& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  bool read_exactly(void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    for (std::size_t got = 0; got < n;) {
      const int r = SSL_read(ssl_, p + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  p2p::relay::SecretKey key_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string refusal_;
};

inline std::string first_access_key(const TempDir& dir) {
  auto key = read_text(dir.path / "state" / "access-keys");
  if (!key.empty()) key.pop_back();
  return key;
}

// 127.<a>.0.2: an address of a network (/24) of its own for each `a`.
inline std::uint32_t loopback_network(std::uint32_t a) { return (127u << 24) | (a << 16) | 2; }

}  // namespace quorvel::relay::tests
