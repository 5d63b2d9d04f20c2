/*
 * Installs a downloaded package through a helper that listens on a local socket, or through the
 * caller's without_helper when the helper cannot do it. install_through_helper repeats
 * helper_attempt, which opens a new connection each time, sends the request and follows the
 * answers, passing the file on with send_package when told to. The Outcome decides whether the
 * loop ends, waits or falls back, while an error ends the install without a fallback. A changed
 * stamp of the program's file is taken at several points as the sign that an update is already in
 * place.
 */
#include "mesh/control/helper_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <vector>

#include "base/file_pieces.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "crypto/sha.hpp"
#include "ip/local.hpp"
#include "proto/frame.hpp"
#include "proto/helper_msg.hpp"

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;
namespace ha = proto::helper_answer;

const Logger& log() {
  static const Logger l = log_for("quorvel_mesh::update");
  return l;
}

constexpr std::size_t answer_limit_bytes = 4096;
constexpr std::size_t piece_bytes = 65'536;

// What the retry loop can act on; real failures travel as the error of the Result instead.
enum class Outcome { installed, busy, already_newer, unavailable };

// Without a program to watch this is false, so nothing is taken as installed on its account.
bool replaced(const std::optional<ProgramFile>& program) {
  return program && file_stamp_changed(program->path, program->at_start);
}

// The package's bytes, unframed, checked against the release on the way.
Task<Result<void>> send_package(SendStream& pipe, const fs::path& file, const proto::Release& release,
                                const HelperInstallPlaces& places) {
  // A package on a disk or a mount that stops answering holds its read;
  // one past its limit runs on by itself with the file it holds.
  auto opened = co_await open_file_pieces(file, O_RDONLY, 0, piece_bytes);
  if (!opened) co_return fail(std::move(opened).error().context("opening " + file.string()));
  const std::shared_ptr<FilePieces> reads = std::move(*opened);
  crypto::Sha256Hasher digest;
  std::uint64_t sent = 0;
  while (sent < release.size) {
    // For a release of 150,000 bytes, full reads give pieces of 65,536, 65,536 and 18,928. Bytes
    // of the file beyond release.size are neither sent nor hashed.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, release.size - sent));
    // Named: g++ 12 destroys the temporaries of a co_await expression twice.
    auto reading = read_piece(real_clock(), places.piece_limit, reads, want);
    auto read = co_await std::move(reading);
    if (!read && read.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
    if (!read) co_return fail(std::move(read).error().context("reading " + file.string()));
    const std::size_t got = *read;
    // Without this exit a file shorter than release.size would keep the loop running, since `sent`
    // no longer grows.
    if (got == 0) co_return fail("the file ended early");
    const std::span<const std::uint8_t> bytes(reads->piece.data(), got);
    // The hash is taken from the same buffer that is written next, so it covers the bytes the
    // helper gets and not a second reading of the file.
    digest.update(bytes);
    // The limit holds for each piece, so a slow transfer that keeps moving may take longer in
    // total.
    auto written = co_await with_timeout(places.piece_limit, write_all(pipe, bytes));
    if (!written) {
      if (written.error().kind() == ErrorKind::timed_out) co_return fail("the connection stalled");
      co_return fail(std::move(written).error());
    }
    sent += got;
  }
  // The result is known only after the last byte has gone out. It is an error and not
  // `unavailable`, so the changed file is not handed to the fallback.
  if (digest.finish() != release.sha256) co_return fail("the installer was changed after the download");
  co_return Result<void>{};
}

// One connection to the helper, from the request to its last answer.
Task<Result<Outcome>> helper_attempt(const proto::SignedRelease& release, const fs::path& file,
                                     const std::optional<ProgramFile>& program, const HelperInstallPlaces& places) {
  auto conn = co_await ip::connect_local_socket(places.helper_pipe);
  if (!conn) co_return Outcome::unavailable;
  const proto::HelperRequest request = proto::helper_request::InstallUpdate{release};
  auto asked = co_await proto::send_frame(*conn, request);
  if (!asked) co_return Outcome::unavailable;
  // Divides the attempt: before InstallerStarted a lost helper is merely unavailable, but
  // afterwards an installer may be at work, and falling back could run a second one beside it.
  bool started = false;
  for (;;) {
    const Duration limit = started ? places.installer_limit : places.answer_limit;
    auto answer = co_await proto::recv_frame_with_timeout(
        limit, proto::recv_frame_limited<proto::HelperAnswer>(*conn, answer_limit_bytes));
    // The outer value is empty when the time ran out, the inner one when the frame failed, so the
    // outer must be tested first.
    if (!answer || !*answer) {
      if (!started) co_return Outcome::unavailable;
      // The helper may have gone because the update it installed replaced it.
      if (replaced(program)) co_return Outcome::installed;
      if (!answer) co_return fail("the installer does not finish");
      co_return fail(answer->error().to_error().context("the helper stopped during the update"));
    }
    proto::HelperAnswer said = std::move(**answer);
    if (std::holds_alternative<ha::SendFile>(said)) {
      // The program changed before the file was sent, so an update is already in place and sending
      // is skipped.
      if (replaced(program)) co_return Outcome::installed;
      auto sent = co_await send_package(*conn, file, release.release, places);
      if (!sent) co_return fail(std::move(sent).error());
    } else if (std::holds_alternative<ha::InstallerStarted>(said)) {
      started = true;
    } else if (std::holds_alternative<ha::Done>(said)) {
      co_return Outcome::installed;
    } else if (const auto* refused = std::get_if<ha::Failed>(&said)) {
      if (started) co_return fail(refused->error);
      // Both texts are compared whole, so they must equal the helper's wording exactly.
      if (refused->error == helper_busy_text) co_return Outcome::busy;
      if (refused->error == helper_newer_text) co_return Outcome::already_newer;
      // A helper that will not take the update leaves it to the install
      // without the helper, which checks the package's hash again itself.
      log().warn("the helper does not install the update: {}", refused->error);
      co_return Outcome::unavailable;
    } else {
      co_return fail("the helper answers something else");
    }
  }
}

}  // namespace

Task<Result<void>> install_through_helper(const proto::SignedRelease& release, const fs::path& file,
                                          const std::optional<ProgramFile>& program, const HelperInstallPlaces& places,
                                          std::function<Task<Result<void>>()> without_helper) {
  const SteadyTime start = real_clock().steady_now();
  std::optional<SteadyTime> busy_at;
  for (;;) {
    auto outcome = co_await helper_attempt(release, file, program, places);
    if (!outcome) co_return fail(std::move(outcome).error());
    if (*outcome == Outcome::installed) break;
    if (*outcome == Outcome::busy) {
      // Counted from the start of the call and not from the last busy answer, so a helper that
      // stays busy cannot hold the loop forever.
      if (real_clock().steady_now() - start > places.busy_limit)
        co_return fail("another update of this computer does not finish");
      busy_at = real_clock().steady_now();
      co_await real_clock().sleep(places.pause);
      continue;
    }
    if (*outcome == Outcome::already_newer) {
      // After a wait, or with the program replaced, "newer" means that another update did the
      // work. Otherwise the fallback decides.
      if (busy_at || replaced(program)) break;
      co_return co_await without_helper();
    }
    // Nobody answers at the helper's pipe.
    if (busy_at && real_clock().steady_now() - *busy_at < places.gone_limit) {
      co_await real_clock().sleep(places.pause);
      continue;
    }
    if (busy_at && replaced(program)) break;
    co_return co_await without_helper();
  }
  co_return Result<void>{};
}

}  // namespace quorvel::mesh
