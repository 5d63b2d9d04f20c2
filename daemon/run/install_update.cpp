#include "daemon/run/install_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "base/command.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/timeout.hpp"
#include "crypto/encoding.hpp"
#include "crypto/sha.hpp"
#include "ip/local.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"

namespace quorvel::daemon {
namespace {

namespace fs = std::filesystem;
namespace ha = proto::helper_answer;

const Logger& log() {
  static const Logger l = log_for("quorvel_mesh::update");
  return l;
}

constexpr std::size_t answer_limit_bytes = 4096;
constexpr std::size_t piece_bytes = 65'536;
constexpr std::string_view busy_text = "another update is being installed";
constexpr std::string_view newer_text = "this computer already has this version or a newer one";

enum class Outcome { installed, busy, already_newer, unavailable };

bool replaced(const std::optional<ProgramFile>& program) { return program && program_was_replaced(*program); }

// A file descriptor closed when it goes.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The package's bytes, unframed, checked against the release on the way.
Task<Result<void>> send_package(SendStream& pipe, const fs::path& file, const proto::Release& release,
                                const InstallPlaces& places) {
  OpenFile opened;
  int open_error = 0;
  opened.fd = co_await run_blocking([&] {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    open_error = errno;
    return fd;
  });
  if (opened.fd < 0) co_return fail(Error::from_errno(open_error, "opening " + file.string()));
  crypto::Sha256Hasher digest;
  std::vector<std::uint8_t> piece(piece_bytes);
  std::uint64_t sent = 0;
  while (sent < release.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, release.size - sent));
    const int fd = opened.fd;
    int read_error = 0;
    const ssize_t got = co_await run_blocking([&] {
      const ssize_t n = ::read(fd, piece.data(), want);
      read_error = errno;
      return n;
    });
    if (got < 0) co_return fail(Error::from_errno(read_error, "reading " + file.string()));
    if (got == 0) co_return fail("the file ended early");
    const std::span<const std::uint8_t> bytes(piece.data(), static_cast<std::size_t>(got));
    digest.update(bytes);
    auto written = co_await with_timeout(places.piece_limit, write_all(pipe, bytes));
    if (!written) {
      if (written.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(written).error());
    }
    sent += static_cast<std::uint64_t>(got);
  }
  if (digest.finish() != release.sha256) co_return fail("the installer was changed after the download");
  co_return Result<void>{};
}

// One connection to the helper, from the request to its last answer.
Task<Result<Outcome>> helper_attempt(const proto::SignedRelease& release, const fs::path& file,
                                     const std::optional<ProgramFile>& program, const InstallPlaces& places) {
  auto conn = co_await ip::connect_local_socket(places.helper_pipe);
  if (!conn) co_return Outcome::unavailable;
  const proto::HelperRequest request = proto::helper_request::InstallUpdate{release};
  auto asked = co_await proto::send_frame(*conn, request);
  if (!asked) co_return Outcome::unavailable;
  bool started = false;
  for (;;) {
    const Duration limit = started ? places.installer_limit : places.answer_limit;
    auto answer = co_await proto::recv_frame_with_timeout(
        limit, proto::recv_frame_limited<proto::HelperAnswer>(*conn, answer_limit_bytes));
    if (!answer || !*answer) {
      if (!started) co_return Outcome::unavailable;
      // The helper may have gone because the update it installed replaced it.
      if (replaced(program)) co_return Outcome::installed;
      if (!answer) co_return fail("the installer does not finish");
      co_return fail(answer->error().to_error().context("the helper stopped during the update"));
    }
    proto::HelperAnswer said = std::move(**answer);
    if (std::holds_alternative<ha::SendFile>(said)) {
      if (replaced(program)) co_return Outcome::installed;
      auto sent = co_await send_package(*conn, file, release.release, places);
      if (!sent) co_return fail(std::move(sent).error());
    } else if (std::holds_alternative<ha::InstallerStarted>(said)) {
      started = true;
    } else if (std::holds_alternative<ha::Done>(said)) {
      co_return Outcome::installed;
    } else if (const auto* refused = std::get_if<ha::Failed>(&said)) {
      if (started) co_return fail(refused->error);
      if (refused->error == busy_text) co_return Outcome::busy;
      if (refused->error == newer_text) co_return Outcome::already_newer;
      log().warn("the helper does not install the update: {}", refused->error);
      co_return fail(refused->error);
    } else {
      co_return fail("the helper answers something else");
    }
  }
}

// The install without the helper, as root under systemd.
Task<Result<void>> install_with_systemd_run(const proto::SignedRelease& release, const fs::path& file,
                                            const InstallPlaces& places) {
  std::error_code ec;
  if (!places.root || !fs::is_directory(places.systemd_dir, ec)) co_return fail(std::string(no_right_to_install_text));
  Command command;
  command.program = places.systemd_run.string();
  command.args = {"--quiet", "--collect", "--wait", "--pipe", "--unit=quorvel-update", "/bin/sh", "-c",
                  std::string(install_script), "sh", file.string(), crypto::to_hex(release.release.sha256)};
  auto ran = co_await run_blocking([&] { return run_command_unchecked(command); });
  if (!ran) co_return fail(std::move(ran).error().context("starting the installer"));
  if (ran->status == 0 && ran->signal == 0) co_return Result<void>{};
  const auto reason = last_nonempty_line(utf8_lossy(ran->err));
  co_return fail("the installer failed: " + reason.value_or("it gave no reason"));
}

// A per-user daemon asks its systemd for the restart into the new version.
Task<void> ask_for_restart(const InstallPlaces& places) {
  if (places.root) co_return;
  Command command;
  command.program = places.systemctl;
  command.args = {"--user", "--no-block", "try-restart", "quorveld"};
  (void)co_await run_blocking([&] { return run_command_unchecked(command); });
}

}  // namespace

InstallPlaces this_machine_install_places() {
  InstallPlaces places;
  places.helper_pipe = ip::helper_pipe_path();
  places.root = ::geteuid() == 0;
  return places;
}

Task<Result<void>> install_update_via_helper(const proto::SignedRelease& release, const fs::path& file,
                                             const std::optional<ProgramFile>& program, const InstallPlaces& places) {
  const SteadyTime start = real_clock().steady_now();
  std::optional<SteadyTime> busy_at;
  for (;;) {
    auto outcome = co_await helper_attempt(release, file, program, places);
    if (!outcome) co_return fail(std::move(outcome).error());
    if (*outcome == Outcome::installed) break;
    if (*outcome == Outcome::busy) {
      if (real_clock().steady_now() - start > places.busy_limit)
        co_return fail("another update of this computer does not finish");
      busy_at = real_clock().steady_now();
      co_await real_clock().sleep(places.pause);
      continue;
    }
    if (*outcome == Outcome::already_newer) {
      if (busy_at || replaced(program)) break;
      co_return fail(std::string(newer_text));
    }
    // Nobody answers at the helper's pipe.
    if (busy_at && real_clock().steady_now() - *busy_at < places.gone_limit) {
      co_await real_clock().sleep(places.pause);
      continue;
    }
    if (busy_at && replaced(program)) break;
    co_return co_await install_with_systemd_run(release, file, places);
  }
  co_await ask_for_restart(places);
  co_return Result<void>{};
}

}  // namespace quorvel::daemon
