/*
 * Serves a download or an upload over a stream and reports how it ended as a TransferEnd. Both
 * directions alternate between two buffers, so that disk work and hashing on the blocking pool
 * overlap with the network. A transfer holds a place and watches its permission, and losing either
 * cuts it short. A resumed transfer first hashes the part that is already there, so that the
 * BLAKE3 hash covers the whole file. Uploaded bytes stay in the partial file until their hash
 * matches the client's, and then move to the destination.
 */
#include "daemon/files/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/fd_write.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "daemon/files/partial_file.hpp"
#include "daemon/run/agent_stream.hpp"
#include "mesh/block_pool.hpp"
#include "mesh/packed_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::daemon::files {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;
using Code = proto::ErrorCode;

const Logger& log() {
  static const Logger l = log_for("quorveld::files");
  return l;
}

// Braces evaluate left to right, so the text is taken before the error is moved from.
TransferEnd failed(Error error) { return TransferEnd{proto::outcome::Failed{error.text()}, std::move(error)}; }

// The task's value, or none when `lost` ended first (`still` is looked at
// before the task starts, so a loss that already happened wins).
template <class T>
Task<std::optional<T>> unless_first(bool still, Task<void> lost, Task<T> task) {
  if (!still) co_return std::nullopt;
  std::optional<T> out;
  auto storing = quorvel::detail::store_into(std::move(task), out);
  const bool first = co_await quorvel::detail::race_first(std::move(storing), std::move(lost));
  if (!first) co_return std::nullopt;
  co_return out;
}

// The same, none when the permission went first.
template <class T>
Task<std::optional<T>> unless_lost(const PermissionWatch& watch, Task<T> task) {
  // This is a plain function, not a coroutine: held() is read when it is called, not when the
  // returned task is awaited.
  return unless_first(watch.held(), watch.lost(), std::move(task));
}

// The same, none when another device's transfer took the place.
template <class T>
Task<std::optional<T>> unless_place_taken(const TransferPlaces::Place& place, Task<T> task) {
  return unless_first(place.kept(), place.lost(), std::move(task));
}

std::string ms_text(std::chrono::milliseconds limit) {
  // 30000 ms gives "30 seconds", 1500 ms gives "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

void reset_peer(TransferEnds& ends) {
  // Without a QUIC stream, as on the helper's pipes, this does nothing.
  if (ends.peer && ends.peer->quic) (void)ends.peer->quic->reset(1);
}

Task<Result<void>> finish(TransferEnds& ends) {
  if (!ends.peer) co_return co_await ends.send.flush();
  co_return co_await finish_agent_stream(*ends.peer);
}

// Reads exactly `length` bytes of the file from `from` on into the hasher.
Result<void> hash_file_prefix(int fd, crypto::Blake3Hasher& hasher, std::uint64_t length) {
  // A length of 0 gives an empty buffer, and the loop then reads nothing.
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(length, transfer_buffer_bytes));
  std::uint64_t at = 0;
  while (at < length) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(length - at, buf.size()));
    // Starts at the file's first byte and leaves the descriptor's own position alone, so a caller
    // that goes on to write must seek itself.
    const ssize_t n = ::pread(fd, buf.data(), want, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    // The file ends before `length`; without this check the loop would not end.
    if (n == 0) return fail("file is shorter than expected", ErrorKind::unexpected_eof);
    hasher.update(std::span(buf.data(), std::size_t(n)));
    at += std::uint64_t(n);
  }
  return {};
}

FileError reading_failure(std::string_view verb, const fs::path& path, const Error& error) {
  // An error without an errno, such as the early end of the file in hash_file_prefix, is reported
  // as EIO.
  return io_failure(verb, path, error.sys_errno() ? error.sys_errno() : EIO, error.message());
}

// A download's data goes out in the packed stream's blocks (mesh::BlockPool).
static_assert(transfer_buffer_bytes % mesh::max_block_data_bytes == 0 &&
              transfer_buffer_bytes / mesh::max_block_data_bytes <= mesh::max_blocks_per_read);

struct OpenedFile {
  fs::path path;
  Fd fd;
  std::uint64_t size = 0;
};

FileResult<OpenedFile> open_download(const Protected& dirs, const std::string& text) {
  auto path = resolve_request_path(text);
  if (!path) return unexpected<FileError>(std::move(path).error());
  auto located = locate_existing(*path, dirs);
  if (!located) return unexpected<FileError>(std::move(located).error());
  auto fd = open_for_reading(*located, dirs);
  if (!fd) return unexpected<FileError>(std::move(fd).error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the size is that of the file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return unexpected<FileError>(io_failure("stat", *path, errno));
  return OpenedFile{std::move(*path), std::move(*fd), std::uint64_t(st.st_size)};
}

// What the peer took of the stream so far, as far as this side can tell:
// the bytes it acknowledged, which grow only while its reader makes room.
// Nothing to go by on the helper's pipes.
std::optional<std::uint64_t> taken_by_peer(const TransferEnds& ends) {
  if (ends.peer && ends.peer->quic) return ends.peer->quic->acked_offset();
  return std::nullopt;
}

// A write that times out only once the peer took nothing for `limit`, not
// when one piece takes longer than that: a slow reader is still a reader.
Task<Result<void>> write_while_taken(const TransferEnds& ends, Task<Result<void>> writing,
                                     std::chrono::milliseconds limit) {
  // Without a count of taken bytes, the whole write gets one fixed limit.
  if (!taken_by_peer(ends)) co_return co_await with_timeout(limit, std::move(writing));
  std::optional<Result<void>> out;
  auto storing = quorvel::detail::store_into(std::move(writing), out);
  auto watching = [](const TransferEnds& ends, std::chrono::milliseconds limit) -> Task<void> {
    Clock& clock = real_clock();
    // Looks about four times per limit and at least once a second: 200 ms gives a step of 51 ms,
    // 30 s gives 1 s. The extra millisecond keeps the step above zero for a tiny limit.
    const auto step = std::min<Duration>(limit / 4 + std::chrono::milliseconds(1), std::chrono::seconds(1));
    // Only acknowledgements that arrive from now on restart the clock, but those for earlier
    // pieces count as well.
    std::uint64_t seen = *taken_by_peer(ends);
    auto since = clock.steady_now();
    for (;;) {
      co_await clock.sleep(step);
      const std::uint64_t now_taken = *taken_by_peer(ends);
      if (now_taken != seen) {
        seen = now_taken;
        since = clock.steady_now();
      } else if (clock.steady_now() - since >= limit) {
        co_return;
      }
    }
  };
  if (co_await quorvel::detail::race_first(std::move(storing), watching(ends, limit))) co_return std::move(*out);
  co_return fail(deadline_elapsed());
}

// A download's write that failed; one that timed out tells the peer so.
TransferEnd not_taken(TransferEnds& ends, Error error, const TransferOptions& options) {
  if (error.kind() != ErrorKind::timed_out) return failed(std::move(error));
  reset_peer(ends);
  return failed(Error(fmt::format("the peer took no data for {}", ms_text(options.idle_limit))));
}

Task<TransferEnd> send_file(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                            rq::Download request, TransferOptions options);

Task<TransferEnd> download_steps(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                                 rq::Download request, TransferOptions options) {
  auto place = take_transfer_place(*files, peer, TransferPlaces::Kind::stoppable);
  if (!place) co_return co_await refuse_file_request(ends, std::move(place).error());
  // Read now, because `files` is moved into send_file below.
  const std::size_t places = files->places->size();
  // The place lives in this frame, so it is given back however the sending ends.
  auto end = co_await unless_place_taken(*place, send_file(std::move(files), peer, ends, std::move(request), options));
  if (end) co_return std::move(*end);
  // The cut may have come in the middle of the data, where an error frame would be taken for file
  // bytes, so the stream is reset instead.
  reset_peer(ends);
  co_return failed(place_taken_error(places));
}

Task<TransferEnd> send_file(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                            rq::Download request, TransferOptions options) {
  auto opened = co_await run_blocking([&] { return open_download(*files->protected_dirs, request.path); });
  if (!opened) co_return co_await refuse_file_request(ends, std::move(opened).error());
  const int fd = opened->fd.get();
  const std::uint64_t size = opened->size;
  // An offset past the end is cut to the size: 500 asked of a 300-byte file gives 300, and then no
  // data follows, just the hash.
  const std::uint64_t start = std::min(request.offset, size);
  crypto::Blake3Hasher hasher;
  if (start > 0) {
    // Done before the announcement, while a read error can still go out as a refusal.
    auto hashed = co_await run_blocking([&] { return hash_file_prefix(fd, hasher, start); });
    if (!hashed) co_return co_await refuse_file_request(ends, reading_failure("reading", opened->path, hashed.error()));
  }
  const std::string shown = path_text(opened->path);
  const proto::AgentAnswer announce = aa::DownloadReady{shown, size, start};
  if (auto sent = co_await proto::send_frame(ends.send, announce); !sent) co_return failed(sent.error().to_error());

  // The next piece is read and hashed on the blocking pool while the last
  // one goes out: the stream never waits for the disk and the hash.
  mesh::BlockPool pool;
  // One read of at most transfer_buffer_bytes, into as many blocks as it needs.
  struct Piece {
    std::vector<mesh::Block> blocks;
    mesh::BlocksRead read;
  };
  // One piece goes out while the other is filled; `current ^= 1` swaps their roles.
  Piece pieces[2];
  auto read_piece = [&](Piece& piece, std::uint64_t from) -> Task<void> {
    // Capped at the announced size, so bytes appended to the file meanwhile are not sent.
    pool.take_for(piece.blocks, std::size_t(std::min<std::uint64_t>(size - from, transfer_buffer_bytes)));
    // The hasher has no lock. It depends on the pieces being read in file order, one read at a
    // time, which the loop ensures by awaiting a read before it starts the next.
    co_await run_blocking(
        [&piece, &hasher, fd, from] { piece.read = mesh::read_into_blocks(fd, piece.blocks, from, hasher); });
  };
  std::uint64_t at = start;
  if (at < size) {
    auto first = read_piece(pieces[0], at);
    co_await std::move(first);
  }
  for (int current = 0; at < size; current ^= 1) {
    const mesh::BlocksRead read = pieces[current].read;
    if (read.n < 0) co_return failed(Error(io_failure("reading", opened->path, read.error).message));
    if (read.n == 0) {
      // The announced size can no longer be reached, so the stream is reset rather than ended as
      // if it were complete.
      reset_peer(ends);
      co_return failed(Error(fmt::format("{} shrank while it was being sent", shown)));
    }
    // A read may come short; the next one starts where this one really ended.
    const std::uint64_t next = at + std::uint64_t(read.n);
    auto writing = write_while_taken(ends, mesh::write_blocks(ends.send, pieces[current].blocks), options.idle_limit);
    Result<void> written;
    if (next < size) {
      auto reading = read_piece(pieces[current ^ 1], next);
      // Waits for both sides. A failed write is a value here, not an exception, so the read still
      // runs to its end before the function returns and its blocks go away.
      auto both = co_await (std::move(writing) && std::move(reading));
      written = std::move(both);
    } else {
      written = co_await std::move(writing);
    }
    pieces[current].blocks.clear();
    if (!written) co_return not_taken(ends, std::move(written).error(), options);
    at = next;
  }
  const crypto::Hash hash = hasher.finish();
  // Needs no marker before it: the peer knows from the announced size and start where the data
  // ends.
  if (auto sent = co_await proto::write_frame(ends.send, hash); !sent) co_return failed(sent.error().to_error());
  // The end waits for the peer to take the rest, under the same limit.
  if (auto finished = co_await write_while_taken(ends, finish(ends), options.idle_limit); !finished)
    co_return not_taken(ends, std::move(finished).error(), options);
  log().info("download sent peer={} path={} size={} resumed_from={}", crypto::to_hex(peer), shown, size, start);
  co_return TransferEnd{proto::outcome::Ok{fmt::format("{} ({} bytes, blake3 {})", shown, size, crypto::to_hex(hash))},
                        std::nullopt};
}

// What an upload needs from its preparation to its end; dropping it gives the transfer place back.
struct PreparedUpload {
  fs::path destination;
  Located located;
  // The text under which the guard is taken and the partial file is remembered; forget_partial
  // must get the same one.
  std::string key;
  UploadGuard guard;
  TransferPlaces::Place place;
  Fd file;
  crypto::Blake3Hasher hasher;
  std::uint64_t offset = 0;
  // Why the partial file took no more data (a full disk), once it did not.
  std::optional<FileError> store_failure;
};

bool names_folder(const std::string& text, const fs::path& resolved) {
  // "docs/" means a folder even if none exists there, while "docs" does so only when stat finds a
  // directory, also through a symbolic link.
  if (text.empty() || text == "~" || text.ends_with('/') || text.ends_with('\\')) return true;
  struct stat st {};
  return ::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileResult<PreparedUpload> prepare_upload(const std::shared_ptr<Files>& files, const proto::EndpointId& peer,
                                          const proto::UploadRequest& request) {
  // Comes first, so that an upload refused for want of a place touches no file.
  auto place = take_transfer_place(*files, peer, TransferPlaces::Kind::stoppable);
  if (!place) return unexpected<FileError>(std::move(place).error());
  auto resolved = resolve_request_path(request.path);
  if (!resolved) return unexpected<FileError>(std::move(resolved).error());
  fs::path destination = *resolved;
  if (names_folder(request.path, *resolved)) {
    // The client's file name becomes part of the path only in this branch, so it is checked here;
    // when the path names a file, the name is unused.
    if (auto ok = check_file_name(request.name); !ok) return unexpected<FileError>(std::move(ok).error());
    destination = *resolved / request.name;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the destination counts as an existing file
  // even if its target is missing. A directory is refused with `overwrite` too.
  if (::lstat(destination.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return file_fail(Code::InvalidRequest, fmt::format("{} is a directory", path_text(destination)));
    if (!request.overwrite)
      return file_fail(Code::AlreadyExists,
                       fmt::format("{} already exists (overwrite was not requested)", path_text(destination)));
  }
  auto located = locate_destination(destination, *files->protected_dirs);
  if (!located) return unexpected<FileError>(std::move(located).error());
  const std::string key = path_text(located->path());
  auto guard = begin_upload(files, key);
  if (!guard) return unexpected<FileError>(std::move(guard).error());
  // Comes after begin_upload, so that the partial file is not opened or emptied for an upload that
  // got no guard.
  auto partial = open_partial(*located, request.resume, request.size);
  if (!partial) return unexpected<FileError>(std::move(partial).error());
  remember_partial(*files, key, partial->dev, partial->ino);
  crypto::Blake3Hasher hasher;
  if (auto hashed = hash_file_prefix(partial->file.get(), hasher, partial->kept); !hashed)
    return unexpected<FileError>(reading_failure("reading", destination, hashed.error()));
  // Hashing used pread and did not move the position; the new data has to go right behind the kept
  // bytes, not over them.
  if (::lseek(partial->file.get(), off_t(partial->kept), SEEK_SET) < 0)
    return unexpected<FileError>(io_failure("seeking", destination, errno));
  return PreparedUpload{std::move(destination), std::move(*located),      key,    std::move(*guard),
                        std::move(*place),      std::move(partial->file), hasher, partial->kept};
}

// 8 << 20 is 8,388,608 bytes, or 8 MiB.
constexpr std::uint64_t writeback_stretch_bytes = 8 << 20;

// One read of an upload's data: what came, or why nothing did.
Task<Result<std::size_t>> read_upload_bytes(RecvStream& recv, std::span<std::uint8_t> buf, TransferOptions options) {
  auto some = recv.read_some(buf);
  // The limit covers one read, so a slow client may go on as long as some bytes arrive within each
  // wait.
  auto n = co_await with_timeout(options.idle_limit, std::move(some));
  if (!n) {
    if (n.error().kind() == ErrorKind::timed_out)
      co_return fail(fmt::format("the peer sent nothing for {}", ms_text(options.idle_limit)));
    co_return fail(std::move(n).error());
  }
  // Called only while data is still due, so the end of the stream is a failure here.
  if (*n == 0) co_return fail("client stopped sending");
  co_return *n;
}

// The data from the offset on, then the trailer's hash. The next bytes are
// received while the last ones are written and hashed on the blocking
// pool: the stream never waits for the disk.
Task<Result<crypto::Hash>> read_upload_data(PreparedUpload& up, std::uint64_t size, RecvStream& recv,
                                            TransferOptions options) {
  std::vector<std::uint8_t> bufs[2] = {std::vector<std::uint8_t>(transfer_buffer_bytes),
                                       std::vector<std::uint8_t>(transfer_buffer_bytes)};
  auto room = [&](int i, std::uint64_t at) {
    // Never offers more room than the data still due: with 30 bytes left, the read gets room for
    // 30, and the trailer behind them stays in the stream for read_frame.
    return std::span(bufs[i].data(), std::size_t(std::min<std::uint64_t>(size - at, transfer_buffer_bytes)));
  };
  std::uint64_t at = up.offset;
  // The written bytes go to the disk a stretch at a time while the upload
  // goes on, so that the sync before the file is moved into place waits for
  // the last stretch only instead of writing the whole file then.
  std::uint64_t handed_from = at;
  // Stays 0 when the partial file already holds everything; the loop is then skipped and only the
  // trailer is read.
  Result<std::size_t> n = std::size_t(0);
  if (at < size) n = co_await read_upload_bytes(recv, room(0, at), options);
  for (int current = 0; at < size; current ^= 1) {
    // A receive that failed in the last round is looked at only now, after the bytes before it
    // were stored, so they are there for a resume.
    if (!n) co_return fail(std::move(n).error());
    const auto piece = std::span<const std::uint8_t>(bufs[current].data(), *n);
    const std::uint64_t next = at + *n;
    const int fd = up.file.get();
    // One such job runs at a time and is awaited before the next, so `handed_from` and the hasher
    // need no lock.
    auto storing = run_blocking([&up, &handed_from, piece, fd, next]() -> Result<void> {
      auto written = write_all_fd(fd, piece);
      if (!written) return written;
      up.hasher.update(piece);
      // Counted from the last stretch handed over: an upload resumed at 5 MiB starts its first
      // writeback once it has reached 13 MiB.
      if (next - handed_from >= writeback_stretch_bytes) {
        // Only a start: its failure shows in the sync before the rename.
        (void)::sync_file_range(fd, off_t(handed_from), off_t(next - handed_from), SYNC_FILE_RANGE_WRITE);
        handed_from = next;
      }
      return written;
    });
    Result<void> written;
    if (next < size) {
      auto reading = read_upload_bytes(recv, room(current ^ 1, next), options);
      auto both = co_await (std::move(storing) && std::move(reading));
      written = std::move(std::get<0>(both));
      n = std::move(std::get<1>(both));
    } else {
      written = co_await std::move(storing);
    }
    // Looked at before `n`, so a full disk is reported even if the client broke off at the same
    // time.
    if (!written) {
      const int error = written.error().sys_errno() ? written.error().sys_errno() : EIO;
      FileError failure = io_failure("storing", up.destination, error, written.error().message());
      failure.message +=
          fmt::format("; the part that arrived is kept in {}", path_text(up.located.folder / partial_name(up.located)));
      // Tells receive_upload that storing failed, so that it answers the client instead of
      // resetting the stream.
      up.store_failure = std::move(failure);
      co_return fail(std::move(written).error());
    }
    at = next;
  }
  auto framing = proto::read_frame(recv, proto::MAX_FRAME_LEN);
  auto trailer = co_await with_timeout(options.trailer_limit, std::move(framing));
  // The result has two layers: the wait's own failure here, the frame's error inside it.
  if (!trailer) {
    if (trailer.error().kind() == ErrorKind::timed_out) co_return fail("timed out waiting for the upload trailer");
    co_return fail(std::move(trailer).error());
  }
  if (!*trailer) co_return fail(trailer->error().to_error());
  const std::vector<std::uint8_t>& body = **trailer;
  // Must come before the copy, which takes 32 bytes without looking at the size.
  if (body.size() < 32) co_return fail(Error("the upload trailer is shorter than a hash", ErrorKind::invalid_data));
  crypto::Hash hash{};
  std::copy_n(body.begin(), 32, hash.begin());
  co_return hash;
}

}  // namespace

Error permission_lost(const PermissionWatch& watch) {
  return Error(fmt::format("stopped: this device lost the {} permission on this machine", watch.word));
}

Task<TransferEnd> refuse_file_request(TransferEnds& ends, FileError error) {
  proto::AgentAnswer answer = aa::Error{proto::ErrorBody{error.code, error.message}};
  if (auto sent = co_await proto::send_frame(ends.send, answer); !sent) co_return failed(sent.error().to_error());
  if (auto finished = co_await finish(ends); !finished) co_return failed(std::move(finished).error());
  // The message was copied into the answer above, so it can be moved now. No error is attached,
  // because the answer went out and the stream ended in order.
  co_return TransferEnd{proto::outcome::Refused{std::move(error.message)}, std::nullopt};
}

Task<TransferEnd> send_download(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                                rq::Download request, PermissionWatch watch, TransferOptions options) {
  auto steps = download_steps(std::move(files), peer, ends, std::move(request), options);
  // The permission is the outer race; the one for the place runs inside download_steps.
  auto end = co_await unless_lost(watch, std::move(steps));
  if (end) co_return std::move(*end);
  reset_peer(ends);
  co_return failed(permission_lost(watch));
}

Task<TransferEnd> receive_upload(std::shared_ptr<Files> files, proto::EndpointId peer, TransferEnds& ends,
                                 proto::UploadRequest request, PermissionWatch watch, TransferOptions options) {
  auto preparing = run_blocking([&] { return prepare_upload(files, peer, request); });
  auto prepared = co_await unless_lost(watch, std::move(preparing));
  if (!prepared) {
    // No data has been asked for yet, so the loss can go out as an answer rather than as a reset.
    FileError lost{permission_lost(watch).text(), Code::Forbidden};
    co_return co_await refuse_file_request(ends, std::move(lost));
  }
  if (!*prepared) co_return co_await refuse_file_request(ends, std::move(*prepared).error());
  PreparedUpload& up = **prepared;
  const std::string shown = path_text(up.destination);
  const proto::AgentAnswer ready = aa::UploadReady{shown, up.offset};
  if (auto sent = co_await proto::send_frame(ends.send, ready); !sent) co_return failed(sent.error().to_error());

  std::optional<Error> interruption;
  std::optional<crypto::Hash> trailer;
  if (!ends.recv) {
    interruption = Error("client stopped sending");
  } else {
    auto reading = read_upload_data(up, request.size, *ends.recv, options);
    // Three layers come back: no outer value means the permission went, no inner one that the
    // place was taken, and below them is the result of the reading itself.
    auto data = co_await unless_lost(watch, unless_place_taken(up.place, std::move(reading)));
    if (!data) {
      interruption = permission_lost(watch);
    } else if (!*data) {
      interruption = place_taken_error(files->places->size());
    } else if (!**data) {
      interruption = std::move(**data).error();
    } else if (!watch.held()) {
      // The permission may go just as the last data arrives; this second look keeps such a file
      // from being moved into place.
      interruption = permission_lost(watch);
    } else {
      trailer = ***data;
    }
  }
  const std::string peer_hex = crypto::to_hex(peer);
  if (interruption) {
    const int fd = up.file.get();
    // Brings the kept bytes to the disk for a later resume. Its result is ignored, since the
    // upload has already failed.
    co_await run_blocking([fd] { (void)::fdatasync(fd); });
    // Released only after the sync, the last work on the partial file here.
    up.guard.release();
    if (up.store_failure) {
      // The client is told why, as an answer: a stream cut without a word
      // would have it try again, and meet the same full disk each time.
      log().warn("upload not stored; partial kept peer={} path={} error={}", peer_hex, shown,
                 up.store_failure->message);
      // Copied, because the failure is moved into the answer and the text is needed again for the
      // outcome.
      const std::string text = up.store_failure->message;
      auto told = co_await refuse_file_request(ends, std::move(*up.store_failure));
      // An error here means that the answer could not be sent. Otherwise the outcome is turned
      // from Refused into Failed with the same text.
      if (told.error) co_return told;
      co_return TransferEnd{proto::outcome::Failed{text}, std::nullopt};
    }
    log().info("upload interrupted; partial kept peer={} path={}", peer_hex, shown);
    reset_peer(ends);
    co_return failed(std::move(*interruption));
  }
  const crypto::Hash hash = up.hasher.finish();
  if (hash != *trailer) {
    // A mismatch does not show which bytes are wrong, so nothing is kept: a resume would build on
    // them and fail again. The file is closed, forgotten and removed before the guard is released.
    up.file = Fd();
    forget_partial(*files, up.key);
    co_await run_blocking([&] { (void)remove_partial(up.located); });
    up.guard.release();
    log().warn("upload failed verification; partial discarded peer={} path={}", peer_hex, shown);
    FileError mismatch{"uploaded data did not match its hash; partial data discarded", Code::IntegrityFailed};
    co_return co_await refuse_file_request(ends, std::move(mismatch));
  }
  // The overwrite flag is needed again, because a file may have appeared at the destination since
  // prepare_upload looked.
  auto placed = co_await run_blocking(
      [&] { return move_into_place(up.located, std::move(up.file), request.mode, files->admin, request.overwrite); });
  if (!placed) {
    // forget_partial is not called on this path, so the partial file stays remembered.
    up.guard.release();
    co_return co_await refuse_file_request(ends, std::move(placed).error());
  }
  forget_partial(*files, up.key);
  up.guard.release();
  log().info("upload stored peer={} path={} size={} resumed_from={}", peer_hex, shown, request.size, up.offset);
  const proto::AgentAnswer done = aa::UploadDone{shown, request.size};
  // From here on a failure means only that the client may not have been told; the file is already
  // in place.
  if (auto sent = co_await proto::send_frame(ends.send, done); !sent) co_return failed(sent.error().to_error());
  if (auto finished = co_await finish(ends); !finished) co_return failed(std::move(finished).error());
  co_return TransferEnd{
      proto::outcome::Ok{fmt::format("{} ({} bytes, blake3 {})", shown, request.size, crypto::to_hex(hash))},
      std::nullopt};
}

}  // namespace quorvel::daemon::files
