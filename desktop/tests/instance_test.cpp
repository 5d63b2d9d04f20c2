// The app link: the requests' lines, a message's dispatch, and the link
// served on a real socket in a temporary state folder, with the lock held by
// this process and a second start's hand-over.

#include "desktop/app/instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/runtime.hpp"
#include "base/tests/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using testing::TempDir;

struct CountingRepaint final : Repainter {
  std::atomic<int> count{0};
  void request_repaint() override { ++count; }
  void request_repaint_after(std::chrono::milliseconds) override { ++count; }
};

std::vector<PresenceMessage> drain(PresenceChannel& channel) {
  std::vector<PresenceMessage> out;
  while (auto m = channel.try_recv()) out.push_back(std::move(*m));
  return out;
}

TEST(AppLink, RequestLines) {
  struct Case {
    std::string line;
    std::optional<AppRequest> want;
  };
  const Case cases[] = {
      {"show", app_request::Show{}},
      {"quit", app_request::Quit{}},
      {"command-line", app_request::CommandLine{}},
      {"page files", app_request::OpenPage{Page::files}},
      {"page devices", app_request::OpenPage{Page::devices}},
      {"open abc def", app_request::Open{"abc def"}},
      {"open ", app_request::Open{""}},
      {"page Files", std::nullopt},
      {"page  files", std::nullopt},
      {"Show", std::nullopt},
      {"show ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_app_request(c.line), c.want) << c.line;
    if (c.want) {
      EXPECT_EQ(parse_app_request(encode_app_request(*c.want)), c.want) << c.line;
    }
  }
  EXPECT_EQ(encode_app_message({}), "\n");
  EXPECT_EQ(encode_app_message({app_request::Open{"A"}, app_request::Open{"B"}, app_request::OpenPage{Page::files}}),
            "open A\nopen B\npage files\n\n");
}

TEST(AppLink, AMessageDispatchesItsRequestsInOrderAndAnswersTheCommandLine) {
  auto presence = std::make_shared<PresenceChannel>();
  auto repaint = std::make_shared<CountingRepaint>();
  AppLinkState state{presence, repaint, std::make_shared<CommandLinePermission>()};
  EXPECT_EQ(dispatch_app_link_message("open A\r\nbogus\npage people\n\n", state), "");
  auto got = drain(*presence);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<AppRequest>(got[0]), AppRequest(app_request::Open{"A"}));
  EXPECT_EQ(std::get<AppRequest>(got[1]), AppRequest(app_request::OpenPage{Page::people}));
  EXPECT_EQ(repaint->count, 2);

  // With the Screens page anywhere in the message, every machine of it opens
  // on its screen.
  EXPECT_EQ(dispatch_app_link_message("open A\nopen B\npage screens\n\n", state), "");
  got = drain(*presence);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<AppRequest>(got[0]), AppRequest(app_request::Open{"A", true}));
  EXPECT_EQ(std::get<AppRequest>(got[1]), AppRequest(app_request::Open{"B", true}));
  EXPECT_EQ(std::get<AppRequest>(got[2]), AppRequest(app_request::OpenPage{Page::screens}));

  // Two questions while idle: the window is woken once, both wait.
  EXPECT_EQ(dispatch_app_link_message("command-line\ncommand-line\n\n", state), "wait wait");
  got = drain(*presence);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<AppRequest>(got[0]), AppRequest(app_request::CommandLine{}));
}

TEST(CommandLinePermission, QuestionsTicketsAndRefusals) {
  using namespace std::chrono_literals;
  CommandLinePermission p;
  const auto t0 = CommandLinePermission::Clock::time_point{} + 1000s;
  auto first = p.note_request(t0);
  EXPECT_EQ(first.text, "wait");
  EXPECT_TRUE(first.wake);
  EXPECT_TRUE(p.is_asking(t0 + 6s)) << "exactly 6 seconds is still fresh";
  EXPECT_TRUE(p.grant("qvjTICKET", t0 + 6s));
  auto granted = p.note_request(t0 + 7s);
  EXPECT_EQ(granted.text, "ticket qvjTICKET");
  EXPECT_FALSE(granted.wake);
  // The next request starts a new question.
  EXPECT_TRUE(p.note_request(t0 + 8s).wake);

  // A question that lapses drops a ticket made later.
  EXPECT_FALSE(p.is_asking(t0 + 15s));
  EXPECT_FALSE(p.grant("late", t0 + 15s));

  p.note_request(t0 + 20s);
  p.refuse(std::string(not_allowed_reason), t0 + 21s);
  auto refused = p.note_request(t0 + 40s);
  EXPECT_EQ(refused.text, "no it was not allowed in the Quorvel app");
  EXPECT_FALSE(refused.wake);
  auto again = p.note_request(t0 + 81s);
  EXPECT_EQ(again.text, "wait");
  EXPECT_TRUE(again.wake);
}

// A raw client of the link: sends bytes, reads the answer until the app
// closes or the time is up.
std::string raw_exchange(const std::filesystem::path& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  (void)::write(fd, bytes.data(), bytes.size());
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char c;
  while (::read(fd, &c, 1) == 1) {
    answer.push_back(c);
    if (c == '\n') break;
  }
  ::close(fd);
  return answer;
}

TEST(AppLink, ServedOnItsSocketInAPrivateFolder) {
  TempDir dir;
  Runtime runtime(RuntimeOptions{2, 2});
  auto presence = std::make_shared<PresenceChannel>();
  auto repaint = std::make_shared<CountingRepaint>();
  AppLinkState state{presence, repaint, std::make_shared<CommandLinePermission>()};

  // A stale socket file of a crashed copy is replaced.
  std::filesystem::create_directories(dir.path() / "run");
  { std::ofstream(app_link_path(dir.path())) << "stale"; }
  ::chmod((dir.path() / "run").c_str(), 0755);

  auto lock = lock_app_instance(runtime, dir.path(), {});
  ASSERT_TRUE(lock.lock);
  ASSERT_FALSE(lock.handed_over);
  boost::asio::co_spawn(runtime.io(), serve_instance(dir.path(), state), boost::asio::detached);
  for (int i = 0; i < 200 && raw_exchange(app_link_path(dir.path()), "\n") != "\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second start hands its requests over.
  auto second = lock_app_instance(runtime, dir.path(), {app_request::Open{"X"}, app_request::OpenPage{Page::files}});
  EXPECT_TRUE(second.handed_over);
  EXPECT_FALSE(second.lock);
  auto got = drain(*presence);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<AppRequest>(got[0]), AppRequest(app_request::Open{"X"}));

  // A message that never ends with an empty line dispatches nothing.
  EXPECT_EQ(raw_exchange(app_link_path(dir.path()), "show\r\n\r\n"), "");
  EXPECT_TRUE(drain(*presence).empty());
  EXPECT_EQ(raw_exchange(app_link_path(dir.path()), "command-line\n\n"), "wait\n");
}

// The socket goes with the server that bound it, and only its own: where a
// copy without the lock took the name, the first one's end leaves that
// copy's socket alone.
TEST(AppLink, TheSocketFileGoesWithTheServerThatBoundIt) {
  TempDir dir;
  const auto path = app_link_path(dir.path());
  // Serves the link until a request sent to the path reaches this server.
  const auto serve = [&](Runtime& runtime) {
    AppLinkState state{std::make_shared<PresenceChannel>(), std::make_shared<CountingRepaint>(),
                       std::make_shared<CommandLinePermission>()};
    boost::asio::co_spawn(runtime.io(), serve_instance(dir.path(), state), boost::asio::detached);
    for (int i = 0; i < 200; ++i) {
      (void)raw_exchange(path, "show\n\n");
      if (!drain(*state.presence).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  {
    Runtime runtime(RuntimeOptions{1, 1});
    ASSERT_TRUE(serve(runtime));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file outlived its server";

  auto first = std::make_unique<Runtime>(RuntimeOptions{1, 1});
  ASSERT_TRUE(serve(*first));
  Runtime second(RuntimeOptions{1, 1});
  ASSERT_TRUE(serve(second));
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the first server's end took the second one's socket";
  EXPECT_EQ(raw_exchange(path, "\n"), "\n");
}

TEST(AppLink, QuitWithoutARunningCopy) {
  TempDir dir;
  Runtime runtime(RuntimeOptions{1, 1});
  EXPECT_TRUE(quit_running_app(runtime, dir.path() / "missing"));
  // A lock file that nobody holds: nothing runs.
  { auto lock = lock_app_instance(runtime, dir.path(), {}); }
  EXPECT_TRUE(quit_running_app(runtime, dir.path()));
}

}  // namespace
}  // namespace quorvel::desktop
