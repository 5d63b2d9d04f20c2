// The caller process of caller_process.hpp: the parent's side, and the
// caller itself, which runs when this binary is started with QV_NET_CALLER.

#include "net/tests/caller_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/channel.hpp"
#include "crypto/encoding.hpp"
#include "ip/net_pipe_client.hpp"

extern char** environ;

namespace quorvel::net::testing {
namespace {

namespace cm = ip::caller_message;
namespace nm = ip::net_message;

// ---- the caller ------------------------------------------------------------------

void say(const std::string& line) {
  // Written straight to descriptor 1, since the caller leaves through std::_Exit, which flushes no
  // stdio buffers.
  const std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

// Commands are split at white space, where an empty word would vanish and shift the ones after it;
// "-" therefore holds the place of an empty list.
std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> out;
  if (text == "-") return out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) out.push_back(item);
  return out;
}

// The way back from list_of: "a" and "b" give "a,b", and no items give "-".
std::string joined(const std::vector<std::string>& items, const char* separator = ",") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : separator) + i;
  return out.empty() ? "-" : out;
}

std::string route_text(const ip::Route& route) {
  std::string out = route.subnet.to_string() + "=";
  if (!route.problem) {
    out += "ok";
  } else if (const auto* o = std::get_if<ip::route_problem::ReachedOtherwise>(&*route.problem)) {
    out += "otherwise " + o->network.to_string();
  } else if (const auto* n = std::get_if<ip::route_problem::NameServerInside>(&*route.problem)) {
    out += "nameserver " + n->address.to_string();
  } else {
    out += "failed";
  }
  // Added whatever the outcome was, so a route that is ok can carry an exception too.
  if (route.except) out += "~" + route.except->to_string();
  return out;
}

std::string heard_text(const ip::NetMessage& message) {
  if (const auto* v = std::get_if<nm::PipeVersion>(&message)) return "version " + std::to_string(v->version);
  if (const auto* a = std::get_if<nm::AdapterState>(&message)) {
    std::string machine = "-";
    if (a->machine) machine = (a->machine->v4 ? a->machine->v4->to_string() : "-") + "," + a->machine->v6.to_string();
    return "adapter here=" + (a->here ? a->here->to_string() : "-") + " names=" + (a->names ? "1" : "0") +
           " machine=" + machine + " problems=" + joined(a->problems, "|");
  }
  if (const auto* r = std::get_if<nm::PipeRefusal>(&message)) return "refusal " + r->text;
  if (const auto* l = std::get_if<nm::RouteList>(&message)) {
    std::vector<std::string> parts;
    for (const auto& route : l->routes) parts.push_back(route_text(route));
    return "routes " + joined(parts, ";");
  }
  if (const auto* e = std::get_if<nm::ExitState>(&message)) {
    return std::string("exit routed=") + (e->routed ? "1" : "0") + " blocked=" + (e->blocked ? "1" : "0") +
           " problem=" + e->problem.value_or("-");
  }
  // What matched no case above reads as a ping; hear answers real pings before it would call this.
  return "ping";
}

// Gives the message for a command line. For "packet" it fills `packet` and returns nothing, which
// tells caller_main to send those bytes raw instead of a message.
std::optional<ip::CallerMessage> command_of(const std::string& line, std::vector<std::uint8_t>& packet) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  // Text that is no address becomes a default address instead of ending the caller.
  auto ip_of = [](const std::string& t) { return proto::IpAddr::parse(t).value_or(proto::IpAddr{}); };
  if (word == "addresses") {
    std::string r4, r6, a4, a6;
    in >> r4 >> r6 >> a4 >> a6;
    ip::AdapterSettings s;
    s.range_v4.octets = ip_of(r4).v4_octets();
    s.range_v6.octets = ip_of(r6).v6_octets();
    // Only this address is optional: "-" leaves it unset, while the other three words are always
    // turned into octets.
    if (a4 != "-") s.ipv4 = proto::Ipv4Addr{ip_of(a4).v4_octets()};
    s.ipv6.octets = ip_of(a6).v6_octets();
    return cm::UseAddresses{s};
  }
  if (word == "noaddresses") return cm::UseAddresses{};
  if (word == "names") {
    std::string all, names, search;
    in >> all >> names >> search;
    return cm::UseNames{all == "1", list_of(names), list_of(search)};
  }
  if (word == "networks") {
    std::string list;
    in >> list;
    cm::UseNetworks m;
    for (const auto& t : list_of(list)) m.subnets.push_back(*proto::Subnet::parse(t));
    return m;
  }
  if (word == "exit") {
    std::string lan, bypass;
    in >> lan >> bypass;
    ip::ExitChoice choice{lan == "1", {}};
    for (const auto& t : list_of(bypass)) choice.bypass.push_back(ip_of(t));
    return cm::UseExit{choice};
  }
  if (word == "noexit") return cm::UseExit{};
  if (word == "strict") {
    std::string on;
    in >> on;
    return cm::StrictSubnetMode{on == "1"};
  }
  if (word == "authorities") {
    std::string list;
    in >> list;
    cm::UseAuthorities m;
    for (const auto& hex : list_of(list)) m.certificates.push_back(crypto::from_hex(hex).value());
    return m;
  }
  if (word == "packet") {
    std::string hex;
    in >> hex;
    packet = crypto::from_hex(hex).value();
  }
  return std::nullopt;
}

// Runs beside caller_main on the same io_context and borrows the connection from its frame. That
// frame stays alive because caller_main leaves only by ending the process.
Task<void> hear(ip::NetPipeReceiver& receiver, ip::NetPipeSender& sender, Channel<std::string> pongs) {
  for (;;) {
    auto item = co_await receiver.next();
    if (!item) {
      say("end " + item.error().text());
      // Ends the whole process from inside the coroutine, while caller_main still waits for a line
      // and the input thread may be blocked. The status is 0 because the "end" line is the report.
      std::_Exit(0);
    }
    if (const auto* packet = item->as_raw()) {
      say("packet " + crypto::to_hex(*packet));
      continue;
    }
    const ip::NetMessage& message = *item->as_message();
    if (std::holds_alternative<nm::Ping>(message)) {
      // Queued among the command lines instead of sent from here, so that only the loop in
      // caller_main writes to the pipe and two sends never overlap.
      pongs.try_send(std::string("pong"));
      continue;
    }
    say(heard_text(message));
  }
}

Task<void> caller_main(std::string pipe, ip::CallerRole role, std::uint16_t version, Channel<std::string> lines) {
  auto connection = co_await ip::connect_net_pipe(pipe, role, version);
  if (!connection) {
    say("error " + connection.error().text());
    std::_Exit(0);
  }
  // Said before hear is started, so this line comes ahead of anything heard from the pipe.
  say("version " + std::to_string(connection->version));
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, hear(*connection->receiver, *connection->sender, lines), boost::asio::detached);
  for (;;) {
    auto line = co_await lines.recv();
    if (!line || *line == "quit") break;
    Result<void> sent;
    if (*line == "pong") {
      sent = co_await connection->sender->send(cm::Pong{});
    } else {
      std::vector<std::uint8_t> packet;
      auto message = command_of(*line, packet);
      // One co_await a statement: g++ 12 mistreats them inside ?:.
      if (message) {
        sent = co_await connection->sender->send(*message);
      } else {
        sent = co_await connection->sender->send_packet(packet);
      }
    }
    if (!sent) say("error " + sent.error().text());
  }
  std::_Exit(0);
}

// Turns the test binary into a caller. Without QV_NET_CALLER, SetUp returns at once and the tests
// run as usual; with it, SetUp never returns to the test framework.
class CallerHook : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* pipe = std::getenv("QV_NET_CALLER");
    if (!pipe) return;
    if (const char* uid_text = std::getenv("QV_NET_CALLER_UID")) {
      const auto uid = static_cast<uid_t>(std::stoul(uid_text));
      // The groups go first: once the user is no longer root, the process may not change them.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) std::_Exit(3);
    }
    const std::string role_text = std::getenv("QV_NET_CALLER_ROLE") ? std::getenv("QV_NET_CALLER_ROLE") : "machine";
    const auto role = role_text == "client" ? ip::CallerRole::Client : ip::CallerRole::Machine;
    const auto version = static_cast<std::uint16_t>(std::stoul(std::getenv("QV_NET_CALLER_VERSION") ?: "3"));
    boost::asio::io_context io;
    Channel<std::string> lines(1024);
    // std::getline blocks, so it gets a thread of its own and leaves the io_context free to serve
    // the pipe.
    std::thread stdin_reader([lines]() mutable {
      std::string line;
      while (std::getline(std::cin, line)) lines.try_send(std::string(line));
      // The end of standard input counts as "quit", so the caller also leaves when the parent's
      // end of the pipe is gone.
      lines.try_send(std::string("quit"));
    });
    // Never joined: it may still sit in std::getline when the process ends.
    stdin_reader.detach();
    boost::asio::co_spawn(io, caller_main(pipe, role, version, lines), boost::asio::detached);
    io.run();
    std::_Exit(0);
  }
};

// Registered while statics are initialised, before main runs the tests; the framework owns the
// object and deletes it.
const auto* const hook = ::testing::AddGlobalTestEnvironment(new CallerHook);

}  // namespace

// The caller runs before any test; a test has to be chosen for it to start.
TEST(CallerProcessHook, Ready) { SUCCEED(); }

// ---- the parent ------------------------------------------------------------------

CallerProcess::CallerProcess(const std::string& netns, const std::filesystem::path& pipe, const std::string& role,
                             uid_t uid, std::uint16_t version) {
  // The child reads in[0] and writes out[1]; the parent keeps the other two ends. O_CLOEXEC keeps
  // all four out of started programs, and the dup2 actions below make copies without that flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  // Resolved here, because /proc/self/exe opened by the started `ip` would name `ip` and not this
  // binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {"ip", "netns", "exec", netns, self, "--gtest_filter=CallerProcessHook.Ready"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QV_NET_CALLER=" + pipe.string());
  env.push_back("QV_NET_CALLER_ROLE=" + role);
  env.push_back("QV_NET_CALLER_VERSION=" + std::to_string(version));
  if (uid != 0) env.push_back("QV_NET_CALLER_UID=" + std::to_string(uid));
  std::vector<char*> cargv, cenv;
  // These arrays point into the strings of `argv` and `env`, which must stay unchanged until the
  // spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnp(&pid_, "ip", &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With out[1] still open in the parent, read_lines would never see the end of the output and the
  // destructor would hang in its join.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  reader_ = std::thread([this] { read_lines(); });
}

// The order matters: killing the child closes its output, which ends read_lines and lets the join
// return. stdout_fd_ is closed only after that, so the thread never reads a descriptor number that
// was given out again.
CallerProcess::~CallerProcess() {
  kill();
  wait();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Runs on reader_. A read may stop inside a line: "version 3\npack" stores "version 3" and keeps
// "pack" until the rest arrives. Bytes without a final newline are not stored.
void CallerProcess::read_lines() {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Set under the mutex, so that expect cannot miss it between its check and its wait.
  ended_ = true;
  changed_.notify_all();
}

void CallerProcess::send(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(stdin_fd_, out.data(), out.size());
}

// cursor_ lasts from call to call, and skipped lines are used up: after "adapter" and "routes"
// lines, expecting "routes" passes both, and a later call for "adapter" matches only a newer one.
// heard still returns them all.
std::optional<std::string> CallerProcess::expect(const std::string& prefix, std::chrono::seconds bound) {
  std::unique_lock lock(mutex_);
  // One deadline for the whole call, so lines that do not match cannot prolong it.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    while (cursor_ < lines_.size()) {
      const std::string& line = lines_[cursor_++];
      if (line.rfind(prefix, 0) == 0) return line;
    }
    // Looked at only when the stored lines are used up, so what the caller said just before it
    // ended is still found.
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
  }
}

std::vector<std::string> CallerProcess::heard() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void CallerProcess::kill() {
  // Once the child is reaped, its number may belong to another process and must not be signalled.
  if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
}

// Reaps the child once; later calls, or a child that was never started, give 0. After kill the
// first call gives 128 + 9 = 137, unless the child had already ended by itself.
int CallerProcess::wait() {
  if (pid_ <= 0 || waited_) return 0;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace quorvel::net::testing
