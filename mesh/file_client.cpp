#include "mesh/file_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/fd_write.hpp"
#include "base/new_file_mode.hpp"
#include "base/runtime.hpp"
#include "crypto/blake3.hpp"
#include "mesh/block_pool.hpp"
#include "mesh/packed_stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {
namespace {

namespace rq = proto::agent_request;
namespace aa = proto::agent_answer;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t piece_bytes = 256 * 1024;

struct AgentRefusal final : ErrorDetail {
  explicit AgentRefusal(proto::ErrorBody b) : body(std::move(b)) {}
  proto::ErrorBody body;
  std::string debug() const override { return "AgentRefusal(" + body.message + ")"; }
};

Error agent_error(proto::ErrorBody body) {
  Error error(body.message);
  error.set_detail(std::make_shared<AgentRefusal>(std::move(body)));
  return error;
}

Error unexpected_answer(const proto::AgentAnswer& answer) {
  return Error(fmt::format("unexpected response: answer {}", answer.index()));
}

proto::AgentRequest wrap(proto::FileRequest op, const FileRequestOptions& options) {
  if (options.admin_password) return rq::Administrator{*options.admin_password, std::move(op)};
  return std::visit([](auto&& plain) -> proto::AgentRequest { return std::move(plain); }, std::move(op));
}

// An agent that cannot take the rest of an upload (its disk is full) says
// why in an Error answer before it lets the stream go: a send that fails
// looks for that answer, which is then the upload's failure.
constexpr auto refusal_wait = std::chrono::seconds(2);

Task<std::optional<Error>> refusal_after_send(RecvStream& recv) {
  auto receiving = proto::recv_frame<proto::AgentAnswer>(recv);
  auto answer = co_await proto::recv_frame_with_timeout(refusal_wait, std::move(receiving));
  if (!answer || !*answer) co_return std::nullopt;
  if (const auto* e = std::get_if<aa::Error>(&**answer)) co_return agent_error(e->body);
  co_return std::nullopt;
}

// A stream with the request sent and its first answer read.
struct Opened {
  BiStream stream;
  proto::AgentAnswer answer;
};

Task<Result<Opened>> open_request(p2p::Connection& conn, proto::FileRequest op, const FileRequestOptions& options) {
  auto quic = co_await conn.open_bi_stream();
  if (!quic) co_return fail(std::move(quic).error().context("opening stream"));
  BiStream stream = pack_streams(conn.protocol(), BiStream{std::move(quic->send), std::move(quic->recv)});
  // Filled field by field: an aggregate made in place inside a coroutine
  // destroys its temporaries twice with this compiler.
  proto::AgentRequestFrame frame;
  frame.request = wrap(std::move(op), options);
  if (auto sent = co_await proto::send_frame(*stream.send, frame); !sent)
    co_return fail(sent.error().to_error().context("sending request"));
  auto answer = co_await proto::recv_frame<proto::AgentAnswer>(*stream.recv);
  if (!answer) co_return fail(answer.error().to_error().context("reading response"));
  if (auto* e = std::get_if<aa::Error>(&*answer)) co_return fail(agent_error(e->body));
  co_return Opened{std::move(stream), std::move(*answer)};
}

// Hashes the first `length` bytes of the file; false when it holds fewer.
Result<bool> hash_prefix(int fd, crypto::Blake3Hasher& hasher, std::uint64_t length) {
  std::vector<std::uint8_t> buf(piece_bytes);
  std::uint64_t at = 0;
  while (at < length) {
    const ssize_t n = ::pread(fd, buf.data(), std::size_t(std::min<std::uint64_t>(buf.size(), length - at)), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) return false;
    hasher.update(std::span(buf.data(), std::size_t(n)));
    at += std::uint64_t(n);
  }
  return true;
}

}  // namespace

const proto::ErrorBody* agent_error_body(const Error& error) {
  const auto* refusal = error.detail<AgentRefusal>();
  return refusal ? &refusal->body : nullptr;
}

Task<Result<proto::AgentAnswer>> files_request(p2p::Connection& conn, proto::FileRequest op,
                                               const FileRequestOptions& options) {
  auto opened = co_await open_request(conn, std::move(op), options);
  if (!opened) co_return fail(std::move(opened).error());
  (void)co_await opened->stream.send->finish();
  proto::AgentAnswer answer = std::move(opened->answer);
  co_return answer;
}

Task<Result<proto::DirListing>> list_remote_folder(p2p::Connection& conn, std::string path,
                                                   const FileRequestOptions& options) {
  proto::FileRequest op = rq::List{std::move(path)};
  auto answer = co_await files_request(conn, std::move(op), options);
  if (!answer) co_return fail(std::move(answer).error());
  auto* list = std::get_if<aa::List>(&*answer);
  if (!list) co_return fail(unexpected_answer(*answer));
  proto::DirListing listing = std::move(list->listing);
  co_return listing;
}

Task<Result<proto::FileStat>> stat_remote_path(p2p::Connection& conn, std::string path,
                                               const FileRequestOptions& options) {
  proto::FileRequest op = rq::Stat{std::move(path)};
  auto answer = co_await files_request(conn, std::move(op), options);
  if (!answer) co_return fail(std::move(answer).error());
  auto* stat = std::get_if<aa::Stat>(&*answer);
  if (!stat) co_return fail(unexpected_answer(*answer));
  proto::FileStat out = std::move(stat->stat);
  co_return out;
}

Task<Result<void>> change_remote_file(p2p::Connection& conn, proto::FileChange change,
                                      const FileRequestOptions& options) {
  proto::FileRequest op = rq::Change{std::move(change)};
  auto answer = co_await files_request(conn, std::move(op), options);
  if (!answer) co_return fail(std::move(answer).error());
  if (!std::holds_alternative<aa::Changed>(*answer)) co_return fail(unexpected_answer(*answer));
  co_return Result<void>{};
}

fs::path partial_file_path(const fs::path& target) {
  fs::path partial = target;
  partial += ".qvpart";
  return partial;
}

// Exactly buf.size() bytes of the download's data.
Task<Result<std::size_t>> fill_piece(RecvStream& recv, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await recv.read_some(buf.subspan(got));
    if (!n) co_return fail(std::move(n).error().context("the agent stopped sending"));
    if (*n == 0) co_return fail("the agent stopped sending");
    got += *n;
  }
  co_return got;
}

// The partial file's written bytes go to the disk a stretch at a time while
// the download goes on, so that the sync before the rename waits for the
// last stretch only instead of writing the whole file then.
constexpr std::uint64_t writeback_stretch_bytes = 8 << 20;
struct Writeback {
  std::uint64_t from = 0;  // the first byte not yet handed to the disk
  std::uint64_t at = 0;    // the end of what was written
};

// Hashes the pieces and writes them at the file's position, on the blocking
// pool.
Result<void> store_pieces_now(int fd, crypto::Blake3Hasher& hasher,
                              std::span<const std::span<const std::uint8_t>> pieces, Writeback& writeback) {
  for (const auto piece : pieces) {
    hasher.update(piece);
    auto written = write_all_fd(fd, piece);
    if (!written) return written;
    writeback.at += piece.size();
    if (writeback.at - writeback.from >= writeback_stretch_bytes) {
      // Only a start: its failure shows in the sync at the end.
      (void)::sync_file_range(fd, off_t(writeback.from), off_t(writeback.at - writeback.from), SYNC_FILE_RANGE_WRITE);
      writeback.from = writeback.at;
    }
  }
  return {};
}

// A piece of the download, received and waiting to be stored, or handed
// back empty for the next one.
struct Received {
  std::vector<std::uint8_t> buf;
  std::size_t len = 0;
};
// Received pieces that may wait for the disk (1 MiB): a write that stalls
// for a moment (the disk busy with other work) does not stop the stream,
// and those that waited go to the disk together.
constexpr std::size_t pieces_ahead = 4;

// Reads the data from `at` to `size` into pieces, in order, until the
// stream fails or the storing ends; closes `received` when done.
Task<Result<void>> receive_pieces(RecvStream& recv, std::uint64_t at, std::uint64_t size, Channel<Received>& received,
                                  Channel<Received>& emptied) {
  Result<void> out;
  std::size_t made = 0;
  while (at < size) {
    std::optional<Received> piece = emptied.try_recv();
    if (!piece && made < pieces_ahead) {
      piece.emplace();
      piece->buf.resize(piece_bytes);
      ++made;
    }
    if (!piece) {
      auto back = co_await emptied.recv();
      piece = std::move(back);
    }
    if (!piece) break;  // the storing ended
    const std::size_t want = std::size_t(std::min<std::uint64_t>(size - at, piece_bytes));
    auto got = co_await fill_piece(recv, std::span(piece->buf.data(), want));
    if (!got) {
      out = fail(std::move(got).error());
      break;
    }
    piece->len = *got;
    at += *got;
    auto queued = co_await received.send(std::move(*piece));
    if (!queued) break;  // the storing ended
  }
  received.close();
  co_return out;
}

// Stores every received piece in order, those that wait together in one
// turn of the blocking pool, the last ones too after the receiving failed,
// so that the partial file keeps all that arrived; on a failure stops the
// receiving.
Task<Result<void>> store_pieces(int fd, crypto::Blake3Hasher& hasher, Writeback& writeback, Channel<Received>& received,
                                Channel<Received>& emptied, const TransferProgress& progress, std::uint64_t size) {
  std::vector<Received> turn;
  std::vector<std::span<const std::uint8_t>> spans;
  for (;;) {
    auto first = co_await received.recv();
    if (!first) co_return Result<void>{};
    turn.clear();
    turn.push_back(std::move(*first));
    while (auto more = received.try_recv()) turn.push_back(std::move(*more));
    spans.clear();
    for (const auto& piece : turn) spans.push_back(std::span<const std::uint8_t>(piece.buf.data(), piece.len));
    auto kept = co_await run_blocking([&] { return store_pieces_now(fd, hasher, spans, writeback); });
    if (!kept) {
      received.close();
      emptied.close();
      co_return kept;
    }
    std::uint64_t done = writeback.at;
    for (const auto& piece : turn) done -= piece.len;
    for (auto& piece : turn) {
      done += piece.len;
      if (progress) progress(done, size);
      (void)emptied.try_send(std::move(piece));
    }
  }
}

// The bits the downloaded file gets, from the remote file's as the machine
// tells them; a machine that does not tell them (its answer failed, or it
// has no mode to give) leaves the bits of a new file here.
Task<mode_t> downloaded_mode(p2p::Connection& conn, std::string remote, const FileRequestOptions& options) {
  if (!options.keep_mode) co_return new_file_mode();
  auto stat = co_await stat_remote_path(conn, std::move(remote), options);
  if (!stat || !stat->mode) co_return new_file_mode();
  co_return mode_t(*stat->mode & 0777) & ~file_mode_mask();
}

Task<Result<DownloadResult>> download_file(p2p::Connection& conn, std::string remote, fs::path target,
                                           const FileRequestOptions& options, TransferProgress progress) {
  // A folder in the way would refuse the rename only once all had arrived.
  if (struct stat there {}; ::stat(target.c_str(), &there) == 0 && S_ISDIR(there.st_mode))
    co_return fail(Error::from_errno(EISDIR, "creating " + target.string()));
  const fs::path partial = partial_file_path(target);
  const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) co_return fail(Error::from_errno(errno, fmt::format("creating {}", partial.string())));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A download that ends before its first byte leaves no partial file:
  // there is nothing in it to go on from.
  struct EmptyRemover {
    int fd;
    const fs::path& path;
    bool kept = false;
    ~EmptyRemover() {
      struct stat now {};
      if (!kept && ::fstat(fd, &now) == 0 && now.st_size == 0) ::unlink(path.c_str());
    }
  } remover{fd, partial};
  struct stat st {};
  if (::fstat(fd, &st) != 0) co_return fail(Error::from_errno(errno, "reading " + partial.string()));
  const std::uint64_t held = std::uint64_t(st.st_size);

  proto::FileRequest op = rq::Download{remote, held};
  auto opened = co_await open_request(conn, std::move(op), options);
  if (!opened) co_return fail(std::move(opened).error());
  (void)co_await opened->stream.send->finish();
  const auto* ready = std::get_if<aa::DownloadReady>(&opened->answer);
  if (!ready) co_return fail(unexpected_answer(opened->answer));
  const std::uint64_t size = ready->size, start = ready->offset;
  if (start > held || start > size) co_return fail("the agent named an offset this download does not hold");
  // Where this run starts, before the first piece: what was there already.
  if (progress) progress(start, size);

  crypto::Blake3Hasher hasher;
  auto prefix = co_await run_blocking([&] { return hash_prefix(fd, hasher, start); });
  if (!prefix) co_return fail(std::move(prefix).error().context("reading " + partial.string()));
  if (::ftruncate(fd, off_t(start)) != 0 || ::lseek(fd, off_t(start), SEEK_SET) < 0)
    co_return fail(Error::from_errno(errno, "reading " + partial.string()));

  // The pieces arrive while earlier ones go to the disk, and the file's
  // mode is asked meanwhile on a stream of its own.
  Channel<Received> received(pieces_ahead), emptied(pieces_ahead);
  Writeback writeback{start, start};
  auto receiving = receive_pieces(*opened->stream.recv, start, size, received, emptied);
  auto storing = store_pieces(fd, hasher, writeback, received, emptied, progress, size);
  auto asking = downloaded_mode(conn, std::move(remote), options);
  auto all = co_await (std::move(receiving) && std::move(storing) && std::move(asking));
  auto& got = std::get<0>(all);
  auto& kept = std::get<1>(all);
  const mode_t mode = std::get<2>(all);
  if (!kept) co_return fail(std::move(kept).error().context("creating " + partial.string()));
  if (!got) co_return fail(std::move(got).error());
  auto trailer = co_await proto::read_frame(*opened->stream.recv, proto::MAX_FRAME_LEN);
  if (!trailer || trailer->size() < 32) co_return fail("the agent stopped sending");
  const crypto::Hash hash = hasher.finish();
  if (!std::equal(hash.begin(), hash.end(), trailer->begin())) {
    ::unlink(partial.c_str());
    co_return fail("downloaded data did not match the agent's hash");
  }
  // Made private while it arrived; whole, it gets its own bits.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::rename(partial.c_str(), target.c_str()) != 0)
    co_return fail(Error::from_errno(errno, fmt::format("creating {}", target.string())));
  remover.kept = true;
  co_return DownloadResult{size, start};
}

namespace {

static_assert(piece_bytes % max_block_data_bytes == 0 && piece_bytes / max_block_data_bytes <= max_blocks_per_read);

// One read of an upload's file: at most a piece from `at` on, in blocks.
struct UploadPiece {
  std::vector<Block> blocks;
  BlocksRead read;
};

}  // namespace

Task<Result<UploadResult>> upload_file(p2p::Connection& conn, fs::path local, UploadTarget target,
                                       const FileRequestOptions& options, TransferProgress progress) {
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return fail(Error::from_errno(errno, "reading " + local.string()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) co_return fail(Error::from_errno(errno, "reading " + local.string()));
  if (!S_ISREG(st.st_mode))
    co_return fail(fmt::format("{} is not a regular file (directories are not transferred yet)", local.string()));
  const std::uint64_t size = std::uint64_t(st.st_size);
  if (options.keep_mode && !target.mode) target.mode = std::uint32_t(st.st_mode & 0777);

  proto::FileRequest op = rq::Upload{proto::UploadRequest{std::move(target.remote), std::move(target.name), size,
                                                          target.mode, target.overwrite, target.resume}};
  auto opened = co_await open_request(conn, std::move(op), options);
  if (!opened) co_return fail(std::move(opened).error());
  const auto* ready = std::get_if<aa::UploadReady>(&opened->answer);
  if (!ready) co_return fail(unexpected_answer(opened->answer));
  const std::uint64_t start = std::min(ready->offset, size);

  crypto::Blake3Hasher hasher;
  auto prefix = co_await run_blocking([&] { return hash_prefix(fd, hasher, start); });
  if (!prefix || !*prefix) co_return fail(fmt::format("{} shrank while it was being sent", local.string()));
  SendStream& send = *opened->stream.send;
  // The next piece is read and hashed on the blocking pool while the last
  // one goes out: the stream never waits for the disk and the hash.
  BlockPool pool;
  UploadPiece pieces[2];
  // The piece's blocks, taken here on the stream's thread.
  auto blocks_for = [&](UploadPiece& piece, std::uint64_t from) {
    pool.take_for(piece.blocks, std::size_t(std::min<std::uint64_t>(size - from, piece_bytes)));
  };
  std::uint64_t at = start;
  if (progress) progress(start, size);
  if (at < size) {
    blocks_for(pieces[0], at);
    co_await run_blocking([&] { pieces[0].read = read_into_blocks(fd, pieces[0].blocks, at, hasher); });
  }
  for (int current = 0; at < size; current ^= 1) {
    UploadPiece& piece = pieces[current];
    if (piece.read.n < 0) co_return fail(Error::from_errno(piece.read.error, "reading " + local.string()));
    if (piece.read.n == 0) co_return fail(fmt::format("{} shrank while it was being sent", local.string()));
    const std::uint64_t next = at + std::uint64_t(piece.read.n);
    auto writing = write_blocks(send, piece.blocks);
    Result<void> written;
    if (next < size) {
      UploadPiece& ahead = pieces[current ^ 1];
      blocks_for(ahead, next);
      auto reading = run_blocking([&] { ahead.read = read_into_blocks(fd, ahead.blocks, next, hasher); });
      written = co_await (std::move(writing) && std::move(reading));
    } else {
      written = co_await std::move(writing);
    }
    piece.blocks.clear();
    if (!written) {
      auto refused = co_await refusal_after_send(*opened->stream.recv);
      if (refused) co_return fail(std::move(*refused));
      co_return fail(std::move(written).error().context("sending"));
    }
    at = next;
    if (progress) progress(at, size);
  }
  const crypto::Hash hash = hasher.finish();
  if (auto sent = co_await proto::write_frame(send, hash); !sent) {
    auto refused = co_await refusal_after_send(*opened->stream.recv);
    if (refused) co_return fail(std::move(*refused));
    co_return fail(sent.error().to_error());
  }
  (void)co_await send.finish();
  auto done = co_await proto::recv_frame<proto::AgentAnswer>(*opened->stream.recv);
  if (!done) co_return fail(done.error().to_error().context("reading response"));
  if (auto* e = std::get_if<aa::Error>(&*done)) co_return fail(agent_error(e->body));
  const auto* stored = std::get_if<aa::UploadDone>(&*done);
  if (!stored) co_return fail(unexpected_answer(*done));
  co_return UploadResult{stored->path, stored->size, start};
}

std::string numbered_file_name(std::string_view name, std::uint32_t n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  std::size_t split = dot != std::string_view::npos && dot > 0 ? dot : name.size();
  if (split > 4) {
    std::string four(name.substr(split - 4, 4));
    for (auto& c : four) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (four == ".tar") split -= 4;
  }
  return fmt::format("{} ({}){}", name.substr(0, split), n, name.substr(split));
}

}  // namespace quorvel::mesh
