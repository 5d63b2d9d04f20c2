/*
 * Keeps one copy of the app running per state folder and lets other processes send it requests. At
 * start, lock_app_instance either wins an exclusive flock or sends its requests as text lines over
 * a Unix socket to the copy that holds it. There, serve_instance accepts connections, and
 * dispatch_app_link_message parses each message and posts its requests to the presence channel,
 * which the window drains every frame. The answer line is the client's proof of delivery. Take the
 * lock before running serve_instance, since that removes the socket file it finds and binds its
 * own.
 */
#include "desktop/app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/private_file.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/socket_open.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"

namespace quorvel::desktop {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

const Logger& log() {
  static const Logger logger = log_for("quorvel::instance");
  return logger;
}

constexpr std::string_view unreachable_text = "another start of the app cannot reach this one: ";

// The socket file a server bound, removed when the server ends (with the
// process), unless another copy's socket has taken the name meanwhile: a
// copy without the lock binds its own in place of the first one's.
class BoundSocketFile {
 public:
  // Must be made after the bind, since it notes the device and inode of the file that has the name
  // at that moment. If lstat fails, bound_ stays false and the destructor removes nothing.
  explicit BoundSocketFile(fs::path path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    bound_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  BoundSocketFile(const BoundSocketFile&) = delete;
  BoundSocketFile& operator=(const BoundSocketFile&) = delete;
  ~BoundSocketFile() {
    struct stat st {};
    if (bound_ && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
      ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  bool bound_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The connection, answered or not: the caller drops it after 2 seconds.
Task<Result<void>> answer_app_link(local::socket& socket, const AppLinkState& state) {
  std::string buffer;
  char byte = 0;
  for (;;) {
    // Checked before each read, so a message of exactly 4096 bytes passes if its last byte
    // completes the blank line; one that needs a 4097th byte fails.
    if (buffer.size() >= app_link_max_bytes) co_return fail("the message is too long");
    boost::system::error_code ec;
    const auto n =
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return fail("the message ended early");
    buffer.push_back(byte);
    // A message without requests is a lone line feed, which the two-character test below can never
    // match.
    if (buffer == "\n") break;
    if (buffer.size() >= 2 && buffer.ends_with("\n\n")) break;
  }
  // The added line feed means at least one byte goes back even when the answer is empty, and that
  // byte is what hand_over_request takes as success.
  auto answer = dispatch_app_link_message(buffer, state) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  // Waits until the client closes; what it sends is not read.
  co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return Result<void>{};
}

// Runs detached, so it takes its arguments by value: the coroutine frame keeps the socket and
// state alive for answer_app_link, which only borrows them. The permit goes with the frame too,
// which frees the place for another connection. The time limit also covers the wait for the client
// to close.
Task<void> serve_app_link_connection(local::socket socket, Semaphore::Permit permit, AppLinkState state) {
  (void)co_await with_timeout(app_link_limit, answer_app_link(socket, state));
  boost::system::error_code ec;
  socket.close(ec);
}

}  // namespace

fs::path app_link_path(const fs::path& state_dir) { return state_dir / "run" / "app"; }

std::string encode_app_request(const AppRequest& request) {
  return std::visit(Overload{
                        [](const app_request::Show&) -> std::string { return "show"; },
                        [](const app_request::OpenPage& p) { return "page " + std::string(page_name(p.page)); },
                        [](const app_request::Open& o) { return "open " + o.text; },
                        [](const app_request::Quit&) -> std::string { return "quit"; },
                        [](const app_request::CommandLine&) -> std::string { return "command-line"; },
                    },
                    request);
}

// For example, a page request and a quit give "page <name>", a line feed, "quit" and two line
// feeds; the empty last line is where the reader stops.
std::string encode_app_message(const std::vector<AppRequest>& requests) {
  std::string out;
  for (const auto& r : requests) out += encode_app_request(r) + "\n";
  out += "\n";
  return out;
}

// A line with a space can only be "page" or "open", and everything after the first space is the
// argument. So "show " with a trailing space is refused, as is "page" without a name. The text
// after "open" is not checked here; read_presence checks it when it acts on the request.
std::optional<AppRequest> parse_app_request(std::string_view line) {
  if (const auto space = line.find(' '); space != std::string_view::npos) {
    const auto word = line.substr(0, space);
    const auto rest = line.substr(space + 1);
    if (word == "page") {
      auto page = page_from_name(rest);
      if (!page) return std::nullopt;
      return app_request::OpenPage{*page};
    }
    if (word == "open") return app_request::Open{std::string(rest)};
    return std::nullopt;
  }
  if (line == "command-line") return app_request::CommandLine{};
  if (line == "show") return app_request::Show{};
  if (line == "quit") return app_request::Quit{};
  return std::nullopt;
}

std::string dispatch_app_link_message(std::string_view message, const AppLinkState& state) {
  // The bytes come from another process, so they are made valid UTF-8 before parts of them go on
  // as request text.
  const std::string text = utf8_lossy(message);
  std::vector<AppRequest> requests;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Lines that do not parse are dropped without an answer, among them the empty line that ends
    // the message; the other requests still go through.
    if (auto request = parse_app_request(line)) requests.push_back(std::move(*request));
  }
  // A "page screens" line anywhere in the message, before or after, turns its "open" lines into
  // requests for a screen instead of a terminal. That is why all lines are parsed before the first
  // one is posted.
  const bool screens = std::ranges::any_of(requests, [](const AppRequest& r) {
    const auto* page = std::get_if<app_request::OpenPage>(&r);
    return page && page->page == Page::screens;
  });
  std::vector<std::string> answers;
  for (auto& request : requests) {
    if (auto* open = std::get_if<app_request::Open>(&request)) open->screen = screens;
    if (std::holds_alternative<app_request::CommandLine>(request)) {
      // Without a permission object the answer is a refusal with wake false, so nothing is posted
      // and the window stays as it is.
      auto answer = state.permission ? state.permission->note_request()
                                     : CommandLinePermission::Answer{"no " + std::string(not_connected_reason), false};
      answers.push_back(std::move(answer.text));
      // The client still gets its answer text; only the request to the window is left out.
      if (!answer.wake) continue;
    }
    if (state.presence && state.repaint) post_presence_request(*state.presence, *state.repaint, std::move(request));
  }
  std::string out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += ' ';
    out += answers[i];
  }
  return out;
}

// Closing the descriptor releases the flock. A moved-from lock holds -1, so only the last owner
// closes it.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes its arguments by value because the coroutine can outlive the caller's temporaries. The
// socket closes when the coroutine ends, which releases the server from its last read.
Task<Result<char>> ask_app_link(fs::path state_dir, std::string message) {
  auto executor = co_await asio::this_coro::executor;
  local::socket socket(executor);
  boost::system::error_code ec = co_await connect_socket(socket, local::endpoint(app_link_path(state_dir).string()));
  if (ec) co_return fail(Error(ec.message()).context("connecting to the running app"));
  co_await asio::async_write(socket, asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ec.message()).context("writing to the running app"));
  char byte = 0;
  co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(Error(ec.message()).context("reading the running app's answer"));
  co_return byte;
}

bool hand_over_request(Runtime& runtime, const fs::path& state_dir, const std::vector<AppRequest>& requests) {
  auto message = encode_app_message(requests);
  auto answered = runtime.block_on(with_timeout(app_link_limit, ask_app_link(state_dir, std::move(message))));
  // The value of the byte is not looked at: a lone line feed and the first letter of a refusal
  // both count as delivered.
  return answered.has_value();
}

// The outcome has three forms: a lock (first copy), handed_over (this process can end), or neither
// (go on without a lock).
InstanceOutcome lock_app_instance(Runtime& runtime, const fs::path& state_dir,
                                  const std::vector<AppRequest>& requests) {
  const auto lock_path = state_dir / app_lock_name;
  for (int attempt = 0;;) {
    // O_CLOEXEC matters because a flock belongs to the open file: a child process that inherited
    // the descriptor would keep the lock after the app has ended.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {false, InstanceLock(fd)};
    // EWOULDBLOCK means another copy holds the lock; any other error means locking does not work
    // here, so retrying is pointless.
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return {};
    }
    // This can fail while the holder is still starting and has not bound its socket, or is just
    // ending. The loop then opens and tries the lock again, so it either reaches the socket or
    // inherits the lock. When each connection is refused at once, 50 attempts take about 5
    // seconds.
    if (hand_over_request(runtime, state_dir, requests)) {
      ::close(fd);
      return {true, std::nullopt};
    }
    ++attempt;
    std::this_thread::sleep_for(instance_retry_pause);
    ::close(fd);
    if (attempt >= hand_over_attempts) return {};
  }
}

bool quit_running_app(Runtime& runtime, const fs::path& state_dir) {
  const auto lock_path = state_dir / app_lock_name;
  struct stat st {};
  // No lock file means no copy has run for this folder. The open below has no O_CREAT, so asking
  // to quit leaves no new file behind.
  if (::stat(lock_path.c_str(), &st) != 0) return true;
  bool delivered = false;
  for (int attempt = 0; attempt < quit_attempts; ++attempt) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Winning the lock shows that the holder has gone; closing at once gives it back, as this
      // process does not mean to run as the app.
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (free) return true;
    }
    // Once one request is delivered the loop only watches the lock, for 80 pauses of 100 ms, about
    // 8 seconds in all. Delivery alone is not success, since the app may still ask about unsaved
    // work.
    if (!delivered) delivered = hand_over_request(runtime, state_dir, {app_request::Quit{}});
    std::this_thread::sleep_for(instance_retry_pause);
  }
  return false;
}

Task<void> serve_instance(fs::path state_dir, AppLinkState state) {
  const auto run_dir = state_dir / "run";
  const auto path = app_link_path(state_dir);
  auto executor = co_await asio::this_coro::executor;
  local::acceptor acceptor(executor);
  {
    auto made = make_private_dir(run_dir);
    if (made && ::chmod(run_dir.c_str(), 0700) != 0)
      made = fail(Error::from_errno(errno, "securing " + run_dir.string()));
    if (!made) {
      log().warn("{}{}", unreachable_text, made.error().text());
      co_return;
    }
    std::error_code removed;
    // A socket file left by a killed process would make the bind fail with "address in use". The
    // result is ignored: a missing file is normal, and a file that could not be removed shows up
    // as the bind's error.
    fs::remove(path, removed);
    boost::system::error_code ec = open_socket(acceptor, local());
    if (!ec) acceptor.bind(local::endpoint(path.string()), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log().warn("{}binding {}: {}", unreachable_text, path.string(), ec.message());
      co_return;
    }
  }
  const BoundSocketFile bound(path);
  Semaphore permits(app_link_connections);
  for (;;) {
    // The permit is taken before accepting, so with 8 connections open a ninth waits in the listen
    // queue instead of being accepted and left unserved.
    auto permit = co_await permits.acquire();
    if (!permit) co_return;
    auto [ec, socket] = co_await accept_socket(acceptor, executor);
    if (ec) {
      // An aborted accept is the normal end of the run time, so it is not logged.
      if (ec != asio::error::operation_aborted) log().warn("{}{}", unreachable_text, ec.message());
      co_return;
    }
    asio::co_spawn(executor, serve_app_link_connection(std::move(socket), std::move(*permit), state), asio::detached);
  }
}

}  // namespace quorvel::desktop
