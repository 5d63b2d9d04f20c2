// The network service's pipe end to end: a real service on a socket in a
// temporary folder, asked by the pipe client and the local controls.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/task_group.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/endpoint_id.hpp"
#include "ip/wire.hpp"
#include "mesh/control/local_service.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/membership.hpp"
#include "ip/local_listener.hpp"
#include "ip/tests/connect_flood.hpp"
#include "network/tests/service_fixture.hpp"

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;
namespace rq = ip::service_request;
namespace an = ip::service_answer;
using testing::block;
using testing::RunningService;
using testing::ServiceFolder;

// Gives an empty string for a file that cannot be opened, so a missing file shows up as a failed
// comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the outcomes apart: an error, an empty optional when no service was reached, or the
// answer. The local `pipe` outlives the question because block returns only once the task has
// ended.
Result<std::optional<ip::NetworkServiceAnswer>> ask(const ServiceFolder& folder, ip::NetworkServiceRequest request) {
  const mesh::ServicePipe pipe = folder.client();
  return block(mesh::ask_network_service(pipe, std::move(request)));
}

// Writes a membership, so that the service's private network counts as switched on.
void join_on_paper(const ServiceFolder& folder) {
  // The control id comes from a key made on the spot, so it belongs to no real control server. A
  // failed ASSERT leaves only this helper, not the test that called it.
  mesh::Membership m;
  m.control = crypto::format_endpoint_id(crypto::SecretKey::generate().public_key());
  m.network = "home";
  m.name = "box-network";
  ASSERT_TRUE(mesh::save_membership(m, folder.state()));
}

TEST(LocalControls, SwitchesWriteTheirFilesAndAStartReadsThemBack) {
  ServiceFolder folder;
  const mesh::ServicePipe pipe = folder.client();
  struct Case {
    const char* what;
    bool value;
    std::vector<std::string> present, absent;
  };
  // The order matters, since all cases run against one service and one folder: "all names on" and
  // "subnets on" must remove the marker the case before them wrote. The last case writes `exit`
  // but no `exit-on`, as a direct local network does not turn an exit on.
  const std::vector<Case> cases = {
      {"all names off", false, {"own-names"}, {}},
      {"all names on", true, {}, {"own-names"}},
      {"subnets off", false, {"no-subnets"}, {"subnets"}},
      {"subnets on", true, {"subnets"}, {"no-subnets"}},
      {"local network direct", true, {"exit"}, {"exit-on"}},
  };
  {
    // The braces around this part end the first service before the second one opens the same
    // folder.
    RunningService service(folder);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string what = c.what;
      // The start of the case's name picks the call. A new case with any other beginning lands in
      // the last branch, the direct local network.
      if (what.starts_with("all names")) {
        auto names = block(mesh::set_all_names(pipe, c.value));
        ASSERT_TRUE(names && *names) << (names ? "no service" : names.error().text());
        EXPECT_EQ((*names)->names, c.value);
      } else if (what.starts_with("subnets")) {
        auto subnets = block(mesh::set_subnets(pipe, c.value));
        ASSERT_TRUE(subnets && *subnets);
        EXPECT_EQ((*subnets)->subnets, c.value);
      } else {
        auto exit = block(mesh::set_local_network_direct(pipe, c.value));
        ASSERT_TRUE(exit && *exit);
        EXPECT_EQ((*exit)->lan, c.value);
        EXPECT_EQ((*exit)->exit, "off");
      }
      for (const auto& f : c.present) EXPECT_TRUE(folder.has(f)) << f;
      for (const auto& f : c.absent) EXPECT_FALSE(folder.has(f)) << f;
    }
    EXPECT_EQ(read_text(folder.state() / "exit"), "off\nlan\n");
    // The cases leave the names on, which is also how a folder without a marker reads. Turning
    // them off here makes the restart prove that it read the file.
    auto all_names_off = block(mesh::set_all_names(pipe, false));
    ASSERT_TRUE(all_names_off && *all_names_off);
    ASSERT_TRUE(service.stop());
  }
  // Asks a new service on the same folder, so each value below can only come from the files.
  RunningService again(folder);
  auto view = block(mesh::read_private_network(pipe));
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->exit);
  EXPECT_TRUE(view->exit->lan);
  auto names = block(mesh::ask_service_names(pipe, rq::GetNames{}));
  ASSERT_TRUE(names && *names);
  EXPECT_FALSE((*names)->names);
  auto subnets = block(mesh::ask_service_subnets(pipe, rq::GetSubnets{}));
  ASSERT_TRUE(subnets && *subnets);
  EXPECT_TRUE((*subnets)->subnets);
}

// Passes every ask on to the real pipe and notes the request's kind.
class RecordingPipe {
 public:
  RecordingPipe(const fs::path& path, fs::path real) : path_(path), real_(std::move(real)) {}
  mesh::ServicePipe client() const { return {path_.string(), nullptr}; }
  // Hands out a copy made under the lock, so the comparison does not touch a list that serve may
  // still be extending.
  std::vector<unsigned> kinds() {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

  // Serves one connection at a time and one question on each: a second question on the same
  // connection would get no answer. A failed step goes on to the next caller, which drops and so
  // closes the current one. The loop ends when accept fails.
  Task<void> serve(ip::LocalListener& listener) {
    for (;;) {
      auto caller = co_await listener.accept();
      if (!caller) co_return;
      auto frame = co_await ip::read_pipe_frame(caller->socket);
      if (!frame || frame->body.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        // The first byte of the body is the request's number. It is noted before the request is
        // passed on, so a question counts even when the real service cannot be reached.
        kinds_.push_back(frame->body[0]);
      }
      auto service = co_await ip::connect_local_socket(real_.string());
      if (!service) continue;
      std::vector<std::uint8_t> out;
      if (!ip::append_pipe_frame(static_cast<ip::PipeKind>(frame->kind), frame->body, out)) continue;
      if (auto sent = co_await write_all(*service, out); !sent) continue;
      auto answer = co_await ip::read_pipe_frame(*service);
      if (!answer) continue;
      out.clear();
      if (!ip::append_pipe_frame(static_cast<ip::PipeKind>(answer->kind), answer->body, out)) continue;
      (void)co_await write_all(caller->socket, out);
    }
  }

 private:
  fs::path path_, real_;
  std::mutex mutex_;
  std::vector<unsigned> kinds_;
};

// With the network off, 0 is the state question and 0, 9 the exit question with the state check
// before it. With it on, 0, 5 and 0, 7 come in between for the names and the subnets, so a longer
// list means that the reader asks more than it needs.
TEST(LocalControls, ReadingThePrivateNetworkAsksNamesAndSubnetsOnlyWhileItIsOn) {
  struct Case {
    const char* what;
    bool member;
    std::vector<unsigned> kinds;
  };
  // Each typed ask asks for the state first.
  const std::vector<Case> cases = {
      {"network off", false, {0, 0, 9}},
      {"network on", true, {0, 0, 5, 0, 7, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFolder folder;
    // Written before the service starts, because the membership is read at the start.
    if (c.member) join_on_paper(folder);
    RunningService service(folder);
    RecordingPipe recorder(folder.state() / "recorder", folder.pipe());
    auto view = block([](RecordingPipe& r, fs::path path) -> Task<expected<mesh::PrivateNetworkView, std::string>> {
      auto executor = co_await boost::asio::this_coro::executor;
      auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
      auto listener = co_await ip::bind_local_pipe_for_users(path, {});
      if (!listener) co_return unexpected<std::string>(listener.error().text());
      TaskGroup relay(io);
      relay.spawn(r.serve(*listener), "recorder");
      const mesh::ServicePipe pipe = r.client();
      auto read = co_await mesh::read_private_network(pipe);
      // serve waits for callers without end, so a join without this close would not return.
      relay.close();
      co_await relay.join();
      co_return read;
    }(recorder, folder.state() / "recorder"));
    ASSERT_TRUE(view) << view.error();
    ASSERT_TRUE(view->state);
    EXPECT_EQ(view->state->on, c.member);
    EXPECT_EQ(view->names.has_value(), c.member);
    EXPECT_EQ(view->subnets.has_value(), c.member);
    EXPECT_TRUE(view->exit);
    EXPECT_EQ(recorder.kinds(), c.kinds);
  }
}

// Connects as another user in a child process and tells whether the service answered.
bool answered_as(const fs::path& pipe, uid_t uid) {
  // The leading colons are needed: the parameter `pipe` hides the system call of that name.
  int report[2];
  if (::pipe(report) != 0) return false;
  // Only the child gives up root. setresuid replaces the saved id as well, so a process that has
  // done this cannot go back, and the tests that follow still need root.
  const pid_t child = ::fork();
  if (child == 0) {
    char answered = 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed last byte still ends the
    // path.
    std::strncpy(addr.sun_path, pipe.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group any more.
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // The state question, four bytes. A service that refuses the caller closes, so the read
      // gives 0 or an error and `answered` stays 0.
      const unsigned char get_state[] = {0x00, 0x01, 0x01, 0x00};
      unsigned char buf[64];
      if (::write(fd, get_state, sizeof(get_state)) == sizeof(get_state) && ::read(fd, buf, sizeof(buf)) > 0) {
        answered = 1;
      }
    }
    (void)!::write(report[1], &answered, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  // Starts at 0, so a child that ends without a report counts as unanswered: with the parent's own
  // write end closed, the read meets the end of the pipe and leaves the value alone.
  char answered = 0;
  (void)!::read(report[0], &answered, 1);
  ::close(report[0]);
  // Collects the child, which would otherwise remain as a zombie for the rest of the test run.
  int status = 0;
  ::waitpid(child, &status, 0);
  return answered == 1;
}

TEST(LocalPipe, CallersOutsideTheAllowListAreClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as a second user";
  constexpr uid_t other = 65534;
  struct Case {
    std::vector<std::string> allow;
    bool answered;
  };
  // An empty list admits root but not this user, and another number does not help. "+65534" and
  // "065534" both admit user 65534, so entries are compared as numbers, not as text.
  const std::vector<Case> cases = {{{}, false}, {{"65533"}, false}, {{"+65534"}, true}, {{"1000", "065534"}, true}};
  for (const auto& c : cases) {
    ServiceFolder folder;
    // The other user must be able to pass through the parent folder to reach the socket. Without
    // this, connect itself would fail and the two refusals would pass for the wrong reason.
    fs::permissions(folder.state().parent_path(), fs::perms::owner_all | fs::perms::others_exec);
    RunningService service(folder, c.allow);
    EXPECT_EQ(answered_as(folder.pipe(), other), c.answered) << ::testing::PrintToString(c.allow);
    EXPECT_TRUE(block(mesh::service_state(folder.client())));  // root is always admitted
  }
}

// A local user who may not use the pipe and connects to it in a loop, from
// several processes, keeps root's questions waiting no more than a moment.
TEST(LocalPipe, AFloodOfCallersWhoMayNotAskKeepsNoneWhoMayWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as a second user";
  ServiceFolder folder;
  fs::permissions(folder.state().parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  RunningService service(folder);
  // Lives until the end of the test, so the flood goes on during all three questions.
  const ip::testing::ConnectFlood flood(folder.pipe(), 65534, 2);
  // Gives the flood time to build up, so that the first question already meets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int question = 0; question < 3; ++question) {
    // Measured on the real clock, as the service has no test clock here. The times are printed so
    // that a run that comes close to the limit of one second can be noticed.
    const auto began = std::chrono::steady_clock::now();
    const auto state = block(mesh::service_state(folder.client()));
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - began;
    std::printf("question %d: answered after %.3f s\n", question, waited.count());
    EXPECT_TRUE(state) << state.error().text();
    EXPECT_LT(waited.count(), 1.0) << "question " << question;
  }
}

TEST(LocalPipe, AFrameThatIsNoQuestionEndsTheConnectionUnanswered) {
  ServiceFolder folder;
  RunningService service(folder);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool answered;
  };
  // The state question is the control: it shows that the path works, so silence in the other cases
  // comes from the frame itself. Those fail in different places: the kind of the frame, the number
  // of the request, or the value it carries.
  const std::vector<Case> cases = {
      {"the state question", {0x00, 0x01, 0x01, 0x00}, true},
      {"a packet", {0x00, 0x01, 0x00, 0x00}, false},
      {"request 15", {0x00, 0x01, 0x01, 0x0F}, false},
      {"a truth value of 2", {0x00, 0x02, 0x01, 0x06, 0x02}, false},
      {"a frame of kind 2", {0x00, 0x01, 0x02, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = block([](fs::path path, std::vector<std::uint8_t> bytes) -> Task<Result<std::size_t>> {
      auto socket = co_await ip::connect_local_socket(path.string());
      if (!socket) co_return fail(std::move(socket).error());
      auto written = co_await write_all(*socket, bytes);
      if (!written) co_return fail(std::move(written).error());
      std::vector<std::uint8_t> buf(64);
      co_return co_await socket->read_some(buf);
    }(folder.pipe(), c.bytes));
    ASSERT_TRUE(got) << got.error().text();
    // A close without an answer arrives as a successful read of 0 bytes. An error in `got` is
    // therefore a failure of its own and is caught by the line before.
    EXPECT_EQ(*got > 0, c.answered);
  }
}

TEST(LocalPipe, TwoRequestsOnOneConnectionGetTwoAnswersInOrder) {
  ServiceFolder folder;
  RunningService service(folder);
  auto answers = block([](fs::path path) -> Task<Result<std::vector<std::size_t>>> {
    auto socket = co_await ip::connect_local_socket(path.string());
    if (!socket) co_return fail(std::move(socket).error());
    std::vector<std::size_t> kinds;
    // The second request goes out only after the first answer has been read, on the same socket,
    // so the service must keep the connection open after answering.
    const std::vector<ip::NetworkServiceRequest> requests = {rq::GetHttpsTrust{}, rq::GetExit{}};
    for (const auto& request : requests) {
      auto answer = co_await ip::ask_over_pipe<ip::NetworkServiceAnswer>(*socket, request);
      if (!answer) co_return fail(std::move(answer).error());
      kinds.push_back(answer->as_message()->index());
    }
    co_return kinds;
  }(folder.pipe()));
  ASSERT_TRUE(answers) << answers.error().text();
  // These are positions in the answer variant, 5 for the trust state and 4 for the exit state.
  // Moving its alternatives changes them.
  EXPECT_EQ(*answers, (std::vector<std::size_t>{5, 4}));
}

TEST(LocalPipe, ACallerSilentForTenSecondsIsClosedUnanswered) {
  ServiceFolder folder;
  // Time stands still for the service until the test advances this clock, which makes the ten
  // seconds exact and quick to pass.
  TestClock clock;
  RunningService service(folder, {}, &clock);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, folder.pipe().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const unsigned char get_trust[] = {0x00, 0x01, 0x01, 0x0C};
  ASSERT_EQ(::write(fd, get_trust, sizeof(get_trust)), 4);
  unsigned char buf[64];
  EXPECT_EQ(::read(fd, buf, sizeof(buf)), 5) << "HttpsTrustState";
  // The caller's task waits for its next question, ten seconds from its last answer.
  auto wait_for_question = [&clock] {
    // Gives up after 60000 short sleeps, about a minute, so a service that never sets the limit
    // fails the test instead of hanging it.
    for (int i = 0; i < 60000; ++i) {
      auto deadline = clock.next_deadline();
      // Accepts only a limit that was just set. After the advance by 9999 ms the old one is 1 ms
      // away and does not count, so the second wait really waits for the new limit. Advancing
      // before it is set would start the ten seconds too late, and the last read would block.
      if (deadline && *deadline >= clock.steady_now() + std::chrono::seconds(10)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  ASSERT_TRUE(wait_for_question());
  // One millisecond short of the limit: the connection must still answer, and that answer starts
  // the ten seconds anew.
  clock.advance(std::chrono::milliseconds(9999));
  ASSERT_EQ(::write(fd, get_trust, sizeof(get_trust)), 4);
  EXPECT_EQ(::read(fd, buf, sizeof(buf)), 5);
  ASSERT_TRUE(wait_for_question());
  clock.advance(std::chrono::seconds(10));
  // 0 is the end of the stream: the service closed the connection without sending anything.
  EXPECT_EQ(::read(fd, buf, sizeof(buf)), 0);
  ::close(fd);
}

TEST(LocalPipe, AMarkerThatCannotBeWrittenFailsAndKeepsTheSetting) {
  ServiceFolder folder;
  // Opening a folder for writing fails even for root, which a read-only file would not ensure.
  fs::create_directory(folder.state() / "own-names");  // a folder counts as present: own names off
  RunningService service(folder);
  auto set = ask(folder, rq::SetNames{true});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "writing " + (folder.state() / "own-names").string() + ": Is a directory");
  auto names = ask(folder, rq::GetNames{});
  ASSERT_TRUE(names && *names);
  // The failed write must not change what the service holds in memory: the names stay off, as they
  // were at the start.
  EXPECT_FALSE(std::get<an::NamesState>(**names).names);
}

TEST(LocalPipe, LeavingForgetsTheMembershipAndKeepsTheSettings) {
  ServiceFolder folder;
  join_on_paper(folder);
  for (const char* f :
       {"device.key", "network_map", "network_dns", "signed_rules", "trust-https", "off", "strict-subnets"}) {
    // One byte is enough, since the test looks at whether the files exist. They are written before
    // the start, so the service finds them as it would after an earlier run.
    std::ofstream(folder.state() / f).put('x');
  }
  // A folder within the folder shows that leaving removes `block-lists` with all it contains.
  fs::create_directories(folder.state() / "block-lists" / "one");
  RunningService service(folder);
  // Asked before and after leaving: true while `trust-https` exists, then false from the same
  // running service. So leaving must also reset the state in memory, not just delete the file.
  auto trusted = block(mesh::trust_authorities_here(folder.client(), std::nullopt));
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_TRUE(**trusted);

  auto left = block(mesh::ask_service_checked(folder.client(), rq::Leave{}));
  ASSERT_TRUE(left && *left) << (left ? "no service" : left.error().text());
  EXPECT_FALSE((*left)->member);
  EXPECT_FALSE((*left)->control);
  EXPECT_FALSE((*left)->on);
  for (const char* f : {"control.toml", "device.key", "network_map", "network_dns", "signed_rules", "trust-https",
                        "block-lists"}) {
    EXPECT_FALSE(folder.has(f)) << f;
  }
  // These two are choices made on this device rather than parts of the membership, so they outlast
  // it.
  for (const char* f : {"off", "strict-subnets"}) EXPECT_TRUE(folder.has(f)) << f;
  trusted = block(mesh::trust_authorities_here(folder.client(), std::nullopt));
  ASSERT_TRUE(trusted && *trusted);
  EXPECT_FALSE(**trusted);
}

TEST(LocalPipe, JoiningNeedsATicketWithAJoinKey) {
  ServiceFolder folder;
  RunningService service(folder);
  mesh::JoinTicket ticket;
  ticket.control = crypto::SecretKey::generate().public_key();
  // The field is filled and the ticket can be read, yet it is refused as having no key: a text
  // that is not a join key does not count as one. The second case fails earlier, as it is no
  // ticket at all.
  ticket.key = "qvl-someone";
  struct Case {
    std::string ticket, error;
  };
  const std::vector<Case> cases = {
      {mesh::encode_join_ticket(ticket),
       "the network service needs a ticket with a key; turn it on in the app, with Let all programs on this computer "
       "use my network on its This computer tab"},
      {"hello", "not a join ticket (expected qvj…)"},
  };
  for (const auto& c : cases) {
    auto joined = ask(folder, rq::Join{c.ticket});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), c.error);
  }
  // Both refusals come before anything is written, so a later start finds no half-made join to
  // resume.
  EXPECT_FALSE(folder.has("joining"));
}

TEST(RunSequence, ADamagedMembershipStopsTheServiceBeforeItServes) {
  ServiceFolder folder;
  // An array that is never closed is not valid TOML, so reading the membership fails.
  std::ofstream(folder.state() / "control.toml") << "control = [";
  RunningService service(folder);
  // stop hands back the result of the service's run, which here is the error that ended it. The
  // text after the path comes from the parser and is left out of the comparison.
  auto ended = service.stop();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().text().starts_with("parsing " + (folder.state() / "control.toml").string() + ": "))
      << ended.error().text();
}

TEST(ServicePipeClient, NothingListeningIsNoService) {
  ServiceFolder folder;
  {
    // A socket file that nobody listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, folder.pipe().c_str(), sizeof(addr.sun_path) - 1);
    // bind creates the socket file and close does not remove it. As listen is never called, a
    // connect is refused, while the path "nothing" does not exist at all. Both must read as no
    // service and not as an error.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  const mesh::ServicePipe stale = folder.client();
  const mesh::ServicePipe missing{(folder.state() / "nothing").string(), nullptr};
  for (const auto& pipe : {stale, missing}) {
    auto state = block(mesh::service_state(pipe));
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_FALSE(*state);
    auto view = block(mesh::read_private_network(pipe));
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->state);
    EXPECT_FALSE(view->exit);
  }
}

TEST(ServicePipeClient, WaitingForAServiceToStartTriesSixtyTimesHalfASecondApart) {
  for (std::optional<int> start_after : {std::optional<int>(4), std::optional<int>()}) {
    SCOPED_TRACE(start_after ? "starts after four tries" : "never starts");
    ServiceFolder folder;
    TestClock clock;
    const mesh::ServicePipe pipe{folder.pipe().string(), &clock};
    // Set after `outcome` is written, and the only one of the two that is read while the client
    // thread runs; `outcome` itself is read after the join.
    std::atomic<bool> done = false;
    Result<void> outcome;
    // The wait blocks its thread until it ends, so it needs a thread of its own while this one
    // moves the clock.
    std::thread client([&] {
      outcome = block(mesh::wait_service_started(pipe));
      done = true;
    });
    std::optional<RunningService> service;
    int pauses = 0;
    for (;;) {
      // Only the pause between tries moves time, not an ask's own answer limit.
      auto pausing = [&clock] {
        // Tells the two limits apart by distance: a pause ends within 500 ms, the answer limit of
        // an ask lies further ahead. Advancing during an ask could make it time out and spoil the
        // count.
        auto deadline = clock.next_deadline();
        return deadline && *deadline <= clock.steady_now() + std::chrono::milliseconds(500);
      };
      while (!done && !pausing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (done) break;
      // Started while the client pauses and before the clock moves, so the next try finds it. Four
      // pauses pass, the service starts during the fifth, and the count ends at 5.
      if (start_after && pauses == *start_after) service.emplace(folder);
      clock.advance(std::chrono::milliseconds(500));
      ++pauses;
    }
    client.join();
    if (start_after) {
      EXPECT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(pauses, *start_after + 1);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), "The network service was set up, but does not start.");
      // Sixty pauses of half a second are 30 seconds on the test clock, while the real run takes
      // far less.
      EXPECT_EQ(pauses, 60);
    }
  }
}

TEST(ServicePipeClient, AServiceThatClosesUnansweredIsAnotherPersonsAndOneThatIsSilentDoesNotAnswer) {
  ServiceFolder folder;
  TestClock clock;
  const mesh::ServicePipe pipe{folder.pipe().string(), &clock};
  auto outcome = block([](const mesh::ServicePipe& p, TestClock& c) -> Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto listener = co_await ip::bind_local_pipe_for_users(p.path, {});
    // The empty list returned here cannot equal the two expected texts, so a failed bind fails the
    // test.
    if (!listener) co_return texts;
    for (bool close_at_once : {true, false}) {
      auto asking = mesh::service_state(p);
      auto executor = co_await boost::asio::this_coro::executor;
      auto& io = static_cast<boost::asio::io_context&>(boost::asio::query(executor, boost::asio::execution::context));
      TaskGroup ask(io);
      // Stays empty until the ask has ended. It is filled by reference, so the task must be joined
      // before `got` is read or goes out of scope.
      std::optional<Result<std::optional<mesh::ServiceStatus>>> got;
      ask.spawn([](Task<Result<std::optional<mesh::ServiceStatus>>> t,
                   std::optional<Result<std::optional<mesh::ServiceStatus>>>& out) -> Task<void> {
        out.emplace(co_await std::move(t));
      }(std::move(asking), got));
      auto caller = co_await listener->accept();
      if (close_at_once) {
        // Assigning an error destroys the accepted socket, which closes it. The client sees its
        // connection end without an answer.
        caller = fail("closed");
      } else {
        // The ask's limit starts once it is connected; time moves only after that.
        boost::asio::steady_timer tick(executor);
        // Waits on a real timer, because the test clock does not move by itself. The co_await
        // matters: the ask runs on the same io_context, and a blocking sleep would keep it from
        // ever reaching its limit.
        while (c.sleepers() == 0) {
          tick.expires_after(std::chrono::milliseconds(1));
          co_await tick.async_wait(boost::asio::use_awaitable);
        }
        // Goes past the limit of the ask while `caller` is still open, so the result is a silence
        // and not a close.
        c.advance(std::chrono::seconds(61));
      }
      co_await ask.join();
      texts.push_back(got && !*got ? got->error().text() : "an answer");
    }
    co_return texts;
  }(pipe, clock));
  EXPECT_EQ(outcome, (std::vector<std::string>{std::string(mesh::service_not_yours_text),
                                               "the network service does not answer"}));
}

}  // namespace
}  // namespace quorvel::network
