#pragma once
// What the sign-in tests share: a child process with pipes (the mail server
// and the identity provider run as real programs), a test certificate
// authority made with openssl, and a control server on a fresh store.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory_stream.hpp"
#include "base/tests/programs.hpp"
#include "base/tests/temp_dir.hpp"
#include "base/tests/test_authority.hpp"
#include "control/server/control_server.hpp"
#include "control/store/store.hpp"
#include "proto/control_answer.hpp"

namespace quorvel::signin::testing {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

// Where scripts/setup-oidc-provider installs the identity provider: under the
// account's own home, which the tests' HOME (a folder of the build) is not.
inline std::filesystem::path oidc_modules() {
  const passwd* account = ::getpwuid(::getuid());
  const std::filesystem::path home = account && account->pw_dir ? account->pw_dir : "/root";
  return home / ".cache/quorvel-npm/oidc/node_modules";
}

// A program with its standard input and output on pipes; closing the input
// asks it to end, and the destructor kills what is left.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    if (argv.at(0) == "/usr/bin/python3") quorvel::testing::require_program(argv[0], "python3");
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_child_) std::fclose(from_child_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output, without the line end; empty at its end.
  std::string line() {
    char buf[4096];
    if (!from_child_ || !std::fgets(buf, sizeof buf, from_child_)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  void write(const std::string& text) { (void)!::write(to_child_, text.data(), text.size()); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  FILE* from_child_ = nullptr;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline proto::EndpointId peer(std::uint8_t n) {
  proto::EndpointId id{};
  id.fill(n);
  return id;
}

inline server::ControlServer make_server(const std::filesystem::path& dir) {
  auto store = store::store_open(dir / "control.db");
  EXPECT_TRUE(store);
  return server::new_control_server(std::move(*store));
}

// The answers a flow wrote, frame by frame.
inline std::vector<proto::ControlAnswer> answers_of(const VectorSendStream& send) {
  std::vector<proto::ControlAnswer> out;
  std::size_t pos = 0;
  while (pos + 4 <= send.bytes.size()) {
    const std::size_t len = (std::size_t(send.bytes[pos]) << 24) | (std::size_t(send.bytes[pos + 1]) << 16) |
                            (std::size_t(send.bytes[pos + 2]) << 8) | send.bytes[pos + 3];
    auto a = proto::decode_body<proto::ControlAnswer>(
        std::span<const std::uint8_t>(send.bytes).subspan(pos + 4, len));
    EXPECT_TRUE(a);
    if (a) out.push_back(std::move(*a));
    pos += 4 + len;
  }
  return out;
}

// "Kind" for a success, "Code: message" for a refusal.
inline std::string describe(const proto::ControlAnswer& a) {
  if (auto* e = std::get_if<proto::control_answer::Error>(&a))
    return std::string(proto::enum_name(e->error.code)) + ": " + e->error.message;
  return std::visit([](const auto& v) { return std::string(std::decay_t<decltype(v)>::qv_name); }, a);
}

}  // namespace quorvel::signin::testing
