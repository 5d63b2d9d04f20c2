/*
 * Holds the steps of an update: check the signed release, receive the package, start the installer
 * and wait for its end. install_update calls them in that order, since the size and digest used
 * while receiving mean something only after verify_update has accepted the release.
 * StartedInstaller carries the process, log path and build from the start to the wait.
 */
#include "net/helper/update.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "crypto/sha.hpp"
#include "net/journal.hpp"
#include "net/system_command.hpp"
#include "net/system_file.hpp"
#include "proto/release_signatures.hpp"

namespace quorvel::net {

namespace fs = std::filesystem;

namespace {

const Logger log = log_for("quorvel_net::helper");

constexpr std::size_t receive_buffer_bytes = 65536;

// Status 1 gives "exit status: 1" and signal 9 gives "signal: 9 (SIGKILL)"; a signal without a
// known name shows its number alone.
std::string exit_text(const CommandOutput& ended) {
  if (ended.signal == 0) return fmt::format("exit status: {}", ended.status);
  const char* name = ::sigabbrev_np(ended.signal);
  return name ? fmt::format("signal: {} (SIG{})", ended.signal, name) : fmt::format("signal: {}", ended.signal);
}

}  // namespace

Result<crypto::EndpointId> parse_release_key(std::string_view hex) {
  auto key = proto::parse_release_key(hex);
  if (!key) return fail("not a release key");
  return *key;
}

Result<void> verify_update(const proto::SignedRelease& signed_release, const crypto::EndpointId& key,
                           std::uint64_t build) {
  // The form first, so that nothing of a malformed record is looked at.
  if (signed_release.sig.size() != 64 || !proto::release_well_formed(signed_release.release) ||
      !proto::verify_signed_release(key, signed_release)) {
    return fail("the update is not signed by Quorvel");
  }
  // Target and build are compared only after the signature holds, so these two messages concern
  // genuine releases.
  if (signed_release.release.target != this_target) return fail("the update is for another system");
  // With build 41 running, 41 and lower are refused and 42 passes, so a signed older release
  // cannot take the computer back.
  if (signed_release.release.build <= build) return fail("this computer already has this version or a newer one");
  return {};
}

Task<Result<void>> receive_update_file(RecvStream& connection, const fs::path& package, const proto::Release& release) {
  // O_EXCL fails when the name exists, even as a link, so nothing already there is written to.
  const int fd = ::open(package.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) co_return fail(Error::from_errno(errno, "creating " + package.string()));
  // Closes the file on each early co_return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> buffer(receive_buffer_bytes);
  crypto::Sha256Hasher digest;
  std::uint64_t received = 0;
  while (received < release.size) {
    // Never asks for more than the signed size: of 100000 bytes the first read takes at most
    // 65536, and if it is full the next takes at most 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), release.size - received));
    auto got = co_await connection.read_some(std::span(buffer.data(), want));
    if (!got) co_return fail(std::move(got).error());
    // A read of no bytes is the end of the stream; without this check the loop would never finish.
    if (*got == 0) co_return fail("the file ended early");
    const std::span<const std::uint8_t> piece(buffer.data(), *got);
    digest.update(piece);
    // Awaited before the next read, because `piece` points into the buffer which that read
    // overwrites.
    auto written = co_await run_blocking([&] { return write_fd(fd, piece); });
    if (!written) co_return fail(std::move(written).error());
    received += *got;
  }
  auto synced = co_await run_blocking([&]() -> Result<void> {
    if (::fsync(fd) != 0) return fail(Error::from_errno(errno));
    return {};
  });
  if (!synced) co_return fail(std::move(synced).error());
  // The digest was fed piece by piece as the bytes arrived, so the file needs no second pass. On a
  // mismatch it stays in its folder until remove_update_folders clears it.
  if (digest.finish() != release.sha256) co_return fail("the file is not the one that was signed");
  co_return Result<void>{};
}

// Returns as soon as the installer runs; its output goes to log.txt, from which
// finish_update_installer takes the reason for a failure.
Result<StartedInstaller> start_update_installer(const fs::path& folder, const fs::path& package, std::uint64_t build,
                                                const std::function<Command(const fs::path&)>& installer) {
  log.info("installing build {}", build);
  const fs::path log_path = folder / "log.txt";
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return fail(Error::from_errno(errno));
  Command command = installer(package);
  command.cwd = folder;
  auto pid = start_command(command, out);
  ::close(out);
  if (!pid) return fail(std::move(pid).error().context("starting the installer"));
  return StartedInstaller{static_cast<std::uint32_t>(*pid), log_path, build};
}

// Waits for the child's end without holding a thread, so that the helper can
// stop meanwhile (the installer goes on by itself then).
Task<Result<CommandOutput>> wait_for_child(int pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Where the kernel gives no pidfd, the wait takes up a thread of the blocking pool.
  if (pidfd < 0) co_return co_await run_blocking([&] { return wait_command(pid); });
  boost::asio::posix::stream_descriptor descriptor(co_await boost::asio::this_coro::executor, pidfd);
  // A pidfd becomes readable when its process ends, so the wait_command after it collects the
  // status without a long block. The descriptor owns the pidfd and closes it.
  co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
  co_return wait_command(pid);
}

Task<Result<void>> finish_update_installer(const StartedInstaller& installer) {
  auto ended = co_await wait_for_child(static_cast<int>(installer.pid));
  if (!ended) co_return fail(std::move(ended).error());
  // Both are checked, as an installer ended by a signal has failed whatever its status says.
  if (ended->status == 0 && ended->signal == 0) {
    log.info("build {} is installed", installer.build);
    co_return Result<void>{};
  }
  auto text = read_system_text(installer.log);
  // A log that is missing, unreadable or blank leads to "it gave no reason", so the failure still
  // gets a full sentence.
  const std::string reason =
      last_nonempty_line(text ? text->value_or("") : std::string()).value_or("it gave no reason");
  co_return fail(fmt::format("the installer failed ({}): {}", exit_text(*ended), reason));
}

}  // namespace quorvel::net
