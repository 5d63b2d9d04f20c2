/*
 * Asks the update service for releases and downloads them, with coroutines built in layers:
 * connect, put one question on a fresh stream, read one answer frame. The two checks run a
 * question through those layers and hand back a release once its signature and target have passed.
 * The download takes such a release and goes by its recorded size and hash, so it must be given
 * one that was already checked. Connections opened here are closed again whether the question
 * succeeded or failed, and failures travel back as results with a text for the user.
 */
#include "mesh/control/update_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_pieces.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "crypto/sha.hpp"
#include "mesh/control/release_signatures.hpp"
#include "proto/diag.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace ua = proto::update_answer;

namespace {

// Both the buffer size of the file being written and so the most that one read, one write and one
// progress step can cover.
inline constexpr std::size_t download_piece_bytes = 65536;

const Logger& update_log() {
  static const Logger l = log_for("quorvel_mesh::update");
  return l;
}

// Turns an answer the caller cannot use into an error. A refusal carries the service's own words;
// an answer of some other kind is described, since it means the two sides disagree about the
// exchange.
Error refusal_error(const proto::UpdateAnswer& answer) {
  if (auto* r = std::get_if<ua::Refused>(&answer)) return Error(r->text);
  return Error("unexpected answer: " + proto::diag_text(answer));
}

}  // namespace

// Addresses that do not parse are dropped without an error, so the list may come out empty; the
// endpoint id is then all that connect gets from here.
ControlAddress control_address_of(const proto::JoinTicket& ticket) {
  ControlAddress out{ticket.control, {}};
  for (const auto& text : ticket.control_addrs.direct) {
    if (auto addr = p2p::SocketAddr::parse(text)) out.direct.push_back(*addr);
  }
  return out;
}

Task<Result<std::shared_ptr<p2p::Connection>>> connect_update_service(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                      ControlAddress control, Duration limit) {
  p2p::ConnectOptions options;
  options.addresses = control.direct;
  std::string protocol(update_protocol);
  auto connecting = endpoint->connect(control.id, protocol, options);
  auto conn = co_await with_timeout(limit, std::move(connecting));
  if (!conn) {
    // Only the time-out gets a fixed text; other causes keep their own text behind a prefix.
    if (conn.error().kind() == ErrorKind::timed_out) co_return fail("timed out connecting to the update service");
    co_return fail(Error("connecting to the update service: " + conn.error().text()));
  }
  co_return std::move(*conn);
}

Task<Result<proto::UpdateAnswer>> read_update_answer(RecvStream& stream, Duration limit, std::size_t max_bytes) {
  auto reading = proto::recv_frame_limited<proto::UpdateAnswer>(stream, max_bytes);
  auto read = co_await with_timeout(limit, std::move(reading));
  // Two results are nested here: the outer one fails when the limit passes, the inner one when the
  // frame is bad. The outer error goes on unchanged because callers test its kind for timed_out.
  if (!read) co_return fail(std::move(read).error());
  if (!*read) co_return fail(read->error().to_error());
  co_return std::move(**read);
}

// The limit covers the wait for the answer and starts after the request is sent and the sending
// side finished. Both references are used across suspensions, so the caller must keep the
// connection and the request alive until this ends.
Task<Result<proto::UpdateAnswer>> ask_update_question(p2p::Connection& conn, const proto::UpdateRequest& request,
                                                      Duration limit) {
  auto stream = co_await conn.open_bi_stream();
  if (!stream) co_return fail(std::move(stream).error());
  auto sent = co_await proto::send_frame(*stream->send, request);
  if (!sent) co_return fail(sent.error().to_error());
  auto finished = co_await stream->send->finish();
  if (!finished) co_return fail(std::move(finished).error());
  auto answer = co_await read_update_answer(*stream->recv, limit);
  if (!answer && answer.error().kind() == ErrorKind::timed_out) co_return fail("the update service does not answer");
  co_return answer;
}

Task<Result<proto::UpdateAnswer>> query_update_service(std::shared_ptr<p2p::Endpoint> endpoint, ControlAddress control,
                                                       proto::UpdateRequest request, UpdateLimits limits) {
  auto conn = co_await connect_update_service(endpoint, control, limits.connect);
  if (!conn) co_return fail(std::move(conn).error());
  auto answer = co_await ask_update_question(**conn, request, limits.answer);
  (*conn)->close(done_close_code, done_close_reason);
  // The answer is returned after the close, even when it is an error, so a failed question does
  // not leave its connection open.
  co_return answer;
}

Task<Result<std::optional<proto::SignedRelease>>> check_offered_update(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                       ControlAddress control,
                                                                       crypto::EndpointId release_key,
                                                                       std::string target, UpdateLimits limits) {
  // The target is copied into the question because it is compared with the release further down.
  proto::UpdateRequest question = proto::update_request::NewestForTarget{target};
  auto answer = co_await query_update_service(endpoint, control, std::move(question), limits);
  if (!answer) co_return fail(std::move(answer).error());
  auto* latest = std::get_if<ua::Latest>(&*answer);
  if (!latest) co_return fail(refusal_error(*answer));
  // An answer without a release is a success with nothing to offer, not an error.
  if (!latest->release) co_return std::optional<proto::SignedRelease>{};
  if (!verify_signed_release(release_key, *latest->release)) co_return fail("the offered update is not signed by Quorvel");
  // A good signature does not show that the release is meant for this device's target, so that is
  // compared separately.
  if (latest->release->release.target != target) co_return fail("the offered update is for another system");
  co_return std::move(latest->release);
}

Task<Result<std::optional<proto::SignedRelease>>> check_channel_release(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                        ControlAddress control,
                                                                        crypto::EndpointId release_key,
                                                                        std::string target, UpdateLimits limits) {
  // The endpoint and address are passed as copies, since the fallback below may need them for a
  // second connection. A failure to connect returns at once, without the fallback.
  auto conn = co_await connect_update_service(endpoint, control, limits.connect);
  if (!conn) co_return fail(std::move(conn).error());
  const proto::UpdateRequest question = proto::update_request::NewestInChannel{target};
  auto answer = co_await ask_update_question(**conn, question, limits.answer);
  (*conn)->close(done_close_code, done_close_reason);
  // Only a missing answer leads to the fallback; a refusal is an answer and becomes an error
  // below. With the default limits a silent service can cost 60 s to connect and 60 s to answer,
  // then the same again: 240 s of limited waits.
  if (!answer) {
    // A control plane that does not know the question closes its stream
    // on it, or says nothing: the newest release of the target then.
    update_log().info("asking for the channel's release failed, asking for the newest one: {}",
                      answer.error().text());
    co_return co_await check_offered_update(endpoint, control, release_key, std::move(target), limits);
  }
  auto* offer = std::get_if<ua::Offer>(&*answer);
  if (!offer) co_return fail(refusal_error(*answer));
  if (!offer->release) co_return std::optional<proto::SignedRelease>{};
  if (!channel_release_valid(release_key, *offer->release))
    co_return fail("the offered update is not signed by Quorvel for its channel");
  if (offer->release->signed_.release.target != target) co_return fail("the offered update is for another system");
  // Callers get the inner signed release, the same type the fallback gives, so they need not know
  // which question was answered.
  co_return std::move(offer->release->signed_);
}

Task<Result<void>> download_release(std::shared_ptr<p2p::Endpoint> endpoint, ControlAddress control,
                                    proto::SignedRelease release, std::filesystem::path dest,
                                    std::function<void(std::uint64_t)> progress, UpdateLimits limits) {
  auto conn = co_await connect_update_service(endpoint, control, limits.connect);
  if (!conn) co_return fail(std::move(conn).error());
  std::filesystem::path partial = dest;
  // Appends to the file name itself, so "app.bin" becomes "app.bin.qvpart" in the same directory.
  // That keeps the final rename within one directory.
  partial += partial_download_suffix;
  // The steps form an inner coroutine so that each early return still reaches the close at the
  // end. It captures by reference, so the lambda and the locals above must outlive it; they do, as
  // it is awaited in this function.
  auto fetched = [&]() -> Task<Result<void>> {
    auto stream = co_await (*conn)->open_bi_stream();
    if (!stream) co_return fail(std::move(stream).error());
    proto::UpdateRequest request = proto::update_request::Download{release.release.target, release.release.sha256};
    auto sent = co_await proto::send_frame(*stream->send, request);
    if (!sent) co_return fail(sent.error().to_error());
    auto finished = co_await stream->send->finish();
    if (!finished) co_return fail(std::move(finished).error());
    auto answer = co_await read_update_answer(*stream->recv, limits.answer);
    if (!answer && answer.error().kind() == ErrorKind::timed_out) co_return fail("the update service does not answer");
    if (!answer) co_return fail(std::move(answer).error());
    // Checked before the file is opened, so a refusal leaves an earlier partial file untouched.
    if (!std::holds_alternative<ua::Sending>(*answer)) co_return fail(refusal_error(*answer));

    // A partial file from an earlier try is emptied and the download starts from byte 0; there is
    // no resuming.
    auto opened = co_await open_file_pieces(partial, O_WRONLY | O_CREAT | O_TRUNC, 0666, download_piece_bytes);
    if (!opened) co_return fail(std::move(opened).error().context("creating " + partial.string()));
    const std::shared_ptr<FilePieces> file = std::move(*opened);
    crypto::Sha256Hasher hasher;
    std::uint64_t got = 0;
    Result<void> outcome;
    while (got < release.release.size) {
      // Never asks for more than the recorded size still lacks. With full reads, 150000 bytes
      // arrive as 65536, 65536 and 18928. A size of 0 skips the loop and goes straight to the hash
      // check.
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(file->piece.size(), release.release.size - got));
      auto reading = stream->recv->read_some(std::span(file->piece.data(), n));
      // The limit applies to each read anew, so a slow download may take as long as it needs while
      // bytes keep coming.
      auto read = co_await with_timeout(limits.stall, std::move(reading));
      if (!read) {
        outcome = read.error().kind() == ErrorKind::timed_out ? fail("the connection stalled")
                                                              : fail(std::move(read).error());
        break;
      }
      // At least one byte was asked for, so zero means that the stream ended before the recorded
      // size.
      if (*read == 0) {
        outcome = fail("the file ended early");
        break;
      }
      const std::size_t length = *read;
      hasher.update(std::span<const std::uint8_t>(file->piece.data(), length));
      // A disk or a file that takes no more bytes holds the write; the
      // download does not wait for it past the limit.
      // Named: g++ 12 destroys the temporaries of a co_await expression twice.
      auto writing = write_piece(real_clock(), limits.stall, file, length);
      // The write must end before the next read, which fills the same buffer again. A write that
      // fails or times out leaves the loop, so the buffer is not reused then.
      auto written = co_await std::move(writing);
      if (!written) {
        outcome = written.error().kind() == ErrorKind::timed_out
                      ? fail("the connection stalled")
                      : fail(std::move(written).error().context("writing " + partial.string()));
        break;
      }
      got += length;
      // Reports the running total, not the size of this piece; an empty function is skipped.
      if (progress) progress(got);
    }
    // The hash covers the bytes as they were received. It is looked at only when the loop ended
    // without an error, so an earlier cause is not replaced by "damaged".
    if (outcome && hasher.finish() != release.release.sha256) outcome = fail("the download is damaged");
    if (!outcome) {
      std::error_code ec;
      // A failed removal is ignored, so the caller still hears why the download failed.
      std::filesystem::remove(partial, ec);
      co_return outcome;
    }
    // Every write has ended here. A file the disk did not take whole stays
    // as it is, for whoever looks into why.
    auto sync = [&file]() -> Result<void> {
      // Syncing comes before the rename, so that the final name is not given to content that may
      // not have reached the disk.
      if (::fsync(file->fd()) != 0) return fail(Error::from_errno(errno));
      return {};
    };
    auto syncing = run_blocking(std::move(sync));
    auto synced = co_await std::move(syncing);
    if (!synced) co_return fail(std::move(synced).error());
    std::error_code ec;
    // On POSIX this replaces an existing file at the destination in one step. If it fails, the
    // partial file stays.
    std::filesystem::rename(partial, dest, ec);
    if (ec) co_return fail(Error("saving " + dest.string() + ": " + ec.message()));
    co_return Result<void>{};
  };
  auto task = fetched();
  auto outcome = co_await std::move(task);
  (*conn)->close(done_close_code, done_close_reason);
  co_return outcome;
}


}  // namespace quorvel::mesh
