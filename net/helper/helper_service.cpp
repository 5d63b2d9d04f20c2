/*
 * Accepts callers on the helper's pipe and answers the one request of each, by installing a signed
 * update or setting up the network. run_helper keeps two task groups: one accepts callers and
 * watches for a stop or a replaced program, the other holds the conversations. A conversation runs
 * from serve_connection through serve_helper_request to install_update or set_up_network, which
 * share one lock so that only one of them works at a time. Ending follows a fixed order: no new
 * callers, then the answer of a running update if the program was replaced, then the remaining
 * conversations.
 */
#include "net/helper/helper_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/core.h>

#include "base/file_snapshot.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/semaphore.hpp"
#include "base/task_group.hpp"
#include "base/timeout.hpp"
#include "base/instance_lock.hpp"
#include "ip/local_listener.hpp"
#include "net/helper/update.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;
namespace hr = proto::helper_request;
namespace ha = proto::helper_answer;

namespace {

const Logger log = log_for("quorvel_net::helper");

// Bounds the request frame only; the package follows as raw bytes and is bounded by the size in
// its release.
constexpr std::size_t request_limit_bytes = 4096;
// A caller's permit is held for the whole conversation, so this limits open conversations, not
// just pending accepts.
constexpr std::size_t most_callers = 32;

// Lives in run_helper's frame and is used by reference in the conversations, so these must be
// joined before run_helper leaves its block.
struct Shared {
  const HelperConfig& config;
  // Requests only try for the permit and are refused when it is taken; run_helper waits for it
  // when an update has replaced the program.
  Semaphore update_lock{1};
  std::atomic<std::uint64_t> asks{0};
};

// g++ 12 destroys temporaries of a co_await expression twice: every answer
// is a named value before it is awaited.
Task<void> answer(SendStream& send, proto::HelperAnswer a) { (void)co_await proto::send_frame(send, a); }

// Only makes folder names differ; a clock set before 1970 gives 0.
std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The update conversation; a failure has already been answered when it
// comes back.
Task<Result<void>> install_update(Shared& shared, ip::LocalSocket& conn, const proto::SignedRelease& signed_release) {
  const HelperConfig& config = shared.config;
  // Declared outside `steps` so that the permit outlives it and is still held while the final
  // answer goes out.
  std::optional<Semaphore::Permit> lock;
  auto steps = [&]() -> Task<Result<void>> {
    // Comes before the lock and before anything is written, so a release that is refused neither
    // blocks another update nor leaves a folder.
    if (auto verified = verify_update(signed_release, config.release_key, config.build); !verified) {
      co_return fail(std::move(verified).error());
    }
    lock = shared.update_lock.try_acquire();
    if (!lock) co_return fail("another update is being installed");
    // Done under the lock, so it cannot take away the folder of an update that is still running.
    remove_update_folders(config.state_folder);
    const fs::path folder = config.state_folder / fmt::format("update-{}", now_ns());
    // mkdir fails on a name that exists, so an update never works in a folder left by another.
    if (::mkdir(folder.c_str(), 0777) != 0) co_return fail(Error::from_errno(errno, "creating " + folder.string()));
    const fs::path package = folder / "quorvel.deb";
    {
      // The caller sends the package on this same connection after SendFile, so the answer must
      // precede the first raw read.
      proto::HelperAnswer said = ha::SendFile{};
      co_await answer(conn, std::move(said));
    }
    // The limit covers the whole transfer, not each read.
    auto received =
        co_await with_timeout(config.file_limit, receive_update_file(conn, package, signed_release.release));
    if (!received) {
      if (received.error().kind() == ErrorKind::timed_out) co_return fail("the file did not arrive in time");
      co_return fail(std::move(received).error());
    }
    auto started = start_update_installer(folder, package, signed_release.release.build, config.installer);
    if (!started) co_return fail(std::move(started).error());
    {
      // Sent before the wait, so the caller knows that the installer runs even if the helper stops
      // before it can send Done.
      proto::HelperAnswer said = ha::InstallerStarted{started->pid};
      co_await answer(conn, std::move(said));
    }
    co_return co_await finish_update_installer(*started);
  };
  // The lock is held until the caller has its answer: a helper that an
  // update replaced waits for it before it ends, so that an update that
  // succeeded is never reported to its caller as a broken connection.
  auto done = co_await steps();
  // The caller gets the plain error; the returned one gains the build number for the log line in
  // serve_connection.
  if (!done) {
    {
      proto::HelperAnswer said = ha::Failed{done.error().text()};
      co_await answer(conn, std::move(said));
    }
    lock.reset();
    co_return fail(
        std::move(done).error().context(fmt::format("build {} was not installed", signed_release.release.build)));
  }
  {
    proto::HelperAnswer said = ha::Done{};
    co_await answer(conn, std::move(said));
  }
  lock.reset();
  co_return Result<void>{};
}

// The caller proves who it is by connecting to a socket that only admits
// that user (and root).
Task<Result<void>> prove_identity(Shared& shared, ip::LocalSocket& conn, const std::string& user, std::uint64_t n) {
  // The number keeps callers apart: for 3 the socket is the pipe's path with "-3" at its end.
  const fs::path path = shared.config.pipe.string() + "-" + std::to_string(n);
  const std::vector<std::string> allow(1, user);  // braced lists in coroutines trip g++ 12
  // Bound before the number is sent, so the caller finds the socket when it connects.
  auto listener = co_await ip::bind_local_pipe_for_users(path, allow);
  if (!listener) co_return fail(std::move(listener).error().context("asking who is calling"));
  {
    proto::HelperAnswer said = ha::ProveIdentity{n};
    co_await answer(conn, std::move(said));
  }
  // Being admitted is the whole proof; nothing is read from this second connection. The socket's
  // path goes right after the wait, whether it succeeded or not.
  auto admitted = co_await with_timeout(shared.config.identity_limit, listener->accept());
  ::unlink(path.c_str());
  if (!admitted) {
    if (admitted.error().kind() == ErrorKind::timed_out) co_return fail("the caller does not say who they are");
    co_return fail(std::move(admitted).error().context("asking who is calling"));
  }
  co_return Result<void>{};
}

Task<Result<void>> set_up_network(Shared& shared, ip::LocalSocket& conn, const std::string& user) {
  // fetch_add gives the old value, so the first caller gets 0 and the next 1, even when they ask
  // at the same moment.
  const std::uint64_t n = shared.asks.fetch_add(1);
  std::optional<Semaphore::Permit> lock;
  auto steps = [&]() -> Task<Result<void>> {
    // Proved before the lock is tried, so a caller who stalls until the time limit keeps nobody
    // else from an update or set-up.
    if (auto proved = co_await prove_identity(shared, conn, user, n); !proved)
      co_return fail(std::move(proved).error());
    lock = shared.update_lock.try_acquire();
    if (!lock) co_return fail("an update is being installed");
    log.info("setting up the private network");
    // set_up is an ordinary call that may block, so it runs on the blocking pool while the other
    // callers are served.
    auto set = co_await run_blocking([&] { return shared.config.set_up(user); });
    if (!set) co_return fail(std::move(set).error());
    log.info("the private network is set up");
    co_return Result<void>{};
  };
  auto done = co_await steps();
  // Released before the answer, unlike in install_update: a caller who has read Done can ask again
  // without meeting its own lock.
  lock.reset();
  if (!done) {
    {
      proto::HelperAnswer said = ha::Failed{done.error().text()};
      co_await answer(conn, std::move(said));
    }
    co_return fail(std::move(done).error().context("the private network was not set up"));
  }
  {
    proto::HelperAnswer said = ha::Done{};
    co_await answer(conn, std::move(said));
  }
  co_return Result<void>{};
}

Task<Result<void>> serve_helper_request(Shared& shared, ip::LocalSocket& conn) {
  auto request = co_await proto::recv_frame_with_timeout(
      shared.config.request_limit, proto::recv_frame_limited<proto::HelperRequest>(conn, request_limit_bytes));
  // The outer result is empty when the time ran out; the inner one carries an error in the frame
  // itself.
  if (!request) co_return fail("the caller says nothing");
  if (!*request) co_return fail(request->error().to_error());
  const proto::HelperRequest& r = **request;
  // `update` and `setup` point into `request`, which stays in this frame until the awaited
  // conversation has returned.
  if (const auto* update = std::get_if<hr::InstallUpdate>(&r))
    co_return co_await install_update(shared, conn, update->release);
  if (const auto* setup = std::get_if<hr::SetUpNetwork>(&r))
    co_return co_await set_up_network(shared, conn, setup->user);
  {
    proto::HelperAnswer said = ha::Failed{"only a Mac needs this"};
    co_await answer(conn, std::move(said));
  }
  co_return Result<void>{};
}

// Owns the socket and the permit, so both go when the conversation ends. A failure is only logged
// here and does not end the service.
Task<void> serve_connection(Shared& shared, ip::LocalSocket conn, Semaphore::Permit permit) {
  auto served = co_await serve_helper_request(shared, conn);
  if (!served) log.info("{}", served.error().text());
}

// Ends when the program's file was replaced; never when it cannot be read at start.
Task<void> watch_program(std::filesystem::path program, std::chrono::milliseconds every, Watch<bool> ended) {
  std::optional<ProgramFile> self;
  if (program.empty()) {
    self = this_program_file();
  } else if (auto at_start = file_stamp(program)) {
    self = ProgramFile{program, *at_start};
  }
  // Without a stamp to compare with, the service runs on and ends only by the stop signal.
  if (!self) co_return;
  for (;;) {
    co_await real_clock().sleep(every);
    // Compares with the stamp from the start, so a replacement between two looks is found at the
    // next one, after about 5 seconds by default.
    if (file_stamp_changed(self->path, self->at_start)) {
      log.info("an update replaced this program");
      ended.set(true);
      co_return;
    }
  }
}

}  // namespace

void remove_update_folders(const fs::path& state_folder) {
  std::error_code ec;
  // A folder that cannot be read ends the loop without an error.
  for (fs::directory_iterator it(state_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with("update-")) continue;
    // Separate from `ec`, so an entry that cannot be removed does not stop the loop from reaching
    // the others.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

Task<Result<void>> run_helper(HelperConfig config) {
  // Held while serving: a second helper would remove this one's socket and
  // the update folders it is working in.
  auto state_lock = lock_state_dir(config.state_folder, "quorvel-net helper");
  if (!state_lock) co_return fail(std::move(state_lock).error());
  auto pipe_lock = lock_pipe_path(config.pipe, "quorvel-net helper");
  if (!pipe_lock) co_return fail(std::move(pipe_lock).error());
  auto listener = co_await ip::bind_local_pipe(config.pipe, std::nullopt);
  if (!listener) co_return fail(std::move(listener).error().context("opening " + config.pipe.string()));
  // Only after both locks are held, when no other helper can be using these folders.
  remove_update_folders(config.state_folder);
  Shared shared{config};
  log.info("waiting for updates");
  auto& io = *co_await this_io_context();
  // Set by a replaced program and by the stop signal alike, so one wait covers both; config.stop
  // tells them apart afterwards.
  Watch<bool> replaced(false);
  {
    TaskGroup connections(io);
    TaskGroup loop(io);
    Semaphore limiter(most_callers);
    // The permit is dereferenced unchecked, which relies on the limiter passed below: without it
    // there would be none to hand over.
    loop.spawn(ip::accept_local_callers(*listener, log, real_clock(),
                                        [&](ip::LocalCaller caller, std::optional<Semaphore::Permit> permit) {
                                          connections.spawn(
                                              serve_connection(shared, std::move(caller.socket), std::move(*permit)),
                                              "helper caller");
                                        },
                                        &limiter),
               "helper accept");
    loop.spawn(watch_program(config.program, config.replacement_check, replaced), "helper replacement");
    auto stop = config.stop.reader();
    auto ended = replaced.reader();
    // The lambda takes parameters in place of captures, because a coroutine keeps its parameters
    // in its own frame while captures would die with the lambda.
    loop.spawn([](Watch<bool>::Reader r, Watch<bool> out) -> Task<void> {
      (void)co_await r.wait_for([](bool s) { return s; });
      out.set(true);
    }(std::move(stop), replaced), "helper stop");
    (void)co_await ended.wait_for([](bool s) { return s; });
    // Accepting ends first, so no conversation is added while the steps below wait for those that
    // are open.
    loop.close();
    co_await loop.join();
    // Replaced by an update (not stopped): the install that replaced it
    // answers its caller first.
    if (!config.stop.get()) (void)co_await shared.update_lock.acquire();
    // What callers wait for ends when asked (an installer goes on by itself).
    connections.close();
    co_await connections.join();
  }
  co_return Result<void>{};
}

}  // namespace quorvel::net
