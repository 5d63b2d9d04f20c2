// What the processes that `quorveld run` starts for peers hold at their
// start: a shell, a command by exec and by run, and the screen helper list
// their open descriptors with `ls -l /proc/self/fd`, and none of them is
// one the daemon holds (its sockets, its log, its pipes, its event
// descriptors) beyond the terminal or the pipes of their standard three.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "daemon/run/tests/served_machine.hpp"
#include "daemon/state_files.hpp"
#include "proto/run_event.hpp"
#include "proto/shell.hpp"

namespace quorvel::daemon::testing {
namespace {

namespace fs = std::filesystem;

// Not the shell's ls, which may colour its names, and names unquoted as
// on a terminal.
constexpr std::string_view list_descriptors = "/bin/ls -lN /proc/self/fd";

// What the daemon holds: the targets of its descriptors ("socket:[1234]").
std::set<std::string> descriptors_of(pid_t pid) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    if (!ec) held.insert(target.string());
  }
  return held;
}

// The descriptors from 3 on of a listing that the daemon holds too.
std::vector<std::string> daemons_among(const std::string& listing, const std::set<std::string>& held) {
  std::vector<std::string> found;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::atoi(line.c_str() + space + 1);
    if (fd >= 3 && held.contains(line.substr(arrow + 4))) found.push_back(line.substr(space + 1));
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Made outside a coroutine: g++ 12 cannot take a braced list of strings inside one.
proto::AgentRequest exec_listing() {
  return proto::agent_request::Exec{{"sh", "-c", std::string(list_descriptors)}, std::nullopt, 0, 0};
}
proto::AgentRequest run_listing() { return proto::agent_request::Run{std::string(list_descriptors), std::nullopt}; }
proto::AgentRequest shell_request() { return proto::agent_request::Shell{200, 50, std::nullopt, std::nullopt}; }
proto::AgentRequest screen_request() { return proto::agent_request::Screen{false, std::nullopt}; }
// A display nobody serves: the helper starts all the same.
std::map<std::string, std::string> some_display() { return {{"DISPLAY", ":4242"}}; }

Task<std::string> shell_listing(p2p::Connection& conn) {
  auto opened = co_await open_request(conn, shell_request());
  if (!std::holds_alternative<proto::agent_answer::ShellStarted>(opened.answer)) co_return "no shell";
  const std::string line = std::string(list_descriptors) + "; echo listed-$((20+22))\n";
  proto::ShellInput input = proto::shell_input::Data{std::vector<std::uint8_t>(line.begin(), line.end())};
  if (!co_await proto::send_frame(*opened.stream.send, input)) co_return "not typed";
  std::string text;
  while (text.find("listed-42") == std::string::npos) {
    auto frame = co_await with_timeout(test_guard, proto::recv_frame<proto::ShellOutput>(*opened.stream.recv));
    if (!frame || !*frame) break;
    const auto* data = std::get_if<proto::shell_output::Data>(&**frame);
    if (!data) break;
    text.append(data->bytes.begin(), data->bytes.end());
  }
  co_return text;
}

Task<std::string> run_output(p2p::Connection& conn) {
  auto opened = co_await request_on_new_stream(conn, run_listing(), true);
  if (!opened || !std::holds_alternative<proto::agent_answer::RunStarted>(opened->answer)) co_return "no run";
  std::string out;
  for (;;) {
    auto event = co_await with_timeout(test_guard, proto::recv_frame<proto::RunEvent>(*opened->stream.recv));
    if (!event || !*event) break;
    const auto* o = std::get_if<proto::run_event::Stdout>(&**event);
    if (!o) break;
    out.append(o->bytes.begin(), o->bytes.end());
  }
  co_return out;
}

TEST(ChildDescriptors, ShellsCommandsAndTheScreenHelperStartWithNothingOfTheDaemons) {
  // The daemon runs from a copy whose file the test then replaces with a
  // script: the screen helper, which starts from the daemon's program file,
  // lists its descriptors into a file beside it and ends.
  quorvel::testing::TempDir dir;
  const fs::path program = dir.path() / "quorveld";
  fs::copy_file(quorvel::testing::program_path("quorveld"), program);
  const fs::path helper_listing = dir.path() / "quorveld.fds";
  p2p::testing::run([&](auto ex) -> Task<void> {
    World world(ex);
    co_await world.ready();
    WorldDevice peer = world.device();
    const proto::EndpointId id = peer.id();
    auto machine = co_await serve_program(
        program.string(), world, co_await world.join_machine("nas"),
        [id](const auto& state) {
          if (!add_trusted_peer(state, id)) throw std::runtime_error("could not write trusted_peers");
        },
        {}, {}, some_display());
    const bool online = co_await until_online(world, machine);
    EXPECT_TRUE(online) << machine.err();
    CO_ASSERT_TRUE(online);
    {
      const fs::path next = program.string() + ".new";
      std::ofstream(next) << "#!/bin/sh\n" << list_descriptors << " > \"$0.fds\"\n";
      fs::permissions(next, fs::perms::owner_all);
      fs::rename(next, program);
    }
    auto conn = co_await admitted_connection(*peer.endpoint, machine.id());
    CO_ASSERT_TRUE(conn != nullptr);

    // Children, and what each listed.
    std::vector<std::string> children, listings;
    children.push_back("a shell");
    listings.push_back(co_await shell_listing(*conn));
    auto exec = co_await ask_agent(*conn, exec_listing());
    const auto* result = exec ? std::get_if<proto::agent_answer::Exec>(&*exec) : nullptr;
    children.push_back("a command by exec");
    listings.push_back(result ? std::string(result->result.stdout.begin(), result->result.stdout.end()) : "");
    children.push_back("a command by run");
    listings.push_back(co_await run_output(*conn));
    (void)co_await ask_agent(*conn, screen_request());
    children.push_back("the screen helper");
    listings.push_back(quorvel::testing::file_text(helper_listing));

    const auto held = descriptors_of(machine.program->pid());
    EXPECT_GT(held.size(), 3u);
    for (std::size_t i = 0; i < children.size(); ++i) {
      EXPECT_NE(listings[i].find(" 2 -> "), std::string::npos) << children[i] << " listed nothing:\n" << listings[i];
      EXPECT_EQ(joined(daemons_among(listings[i], held)), "") << children[i] << " holds the daemon's descriptors";
    }
    conn->close(0, "done");
    EXPECT_EQ(co_await machine.stop(), 0);
    co_await world.stop();
  });
}

}  // namespace
}  // namespace quorvel::daemon::testing
