#include "mesh/packed_stream.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "mesh/shared_write.hpp"
#include "p2p/endpoint.hpp"

namespace quorvel::mesh {

namespace {

// Blocks smaller than this are never worth the compressor's time.
constexpr std::size_t min_packed_try_bytes = 64;
// The first packed block picks the level for the whole direction.
constexpr std::size_t low_level_from_bytes = 32768;
constexpr int small_first_block_level = 3;
constexpr int large_first_block_level = 1;
constexpr int window_log = 20;
// How many blocks go raw after one that announced a compressed format, and
// the bounds of the back-off after a poor compression result.
constexpr std::uint32_t signature_skip_blocks = 64;
constexpr std::uint32_t min_streak_blocks = 4;
constexpr std::uint32_t max_streak_blocks = 64;
constexpr std::size_t header_bytes = 4;
// A raw body under this is copied behind its header and goes in one write.
constexpr std::size_t copied_raw_body_bytes = 16 * 1024;

Error invalid_data(const char* text) { return Error(text, ErrorKind::invalid_data); }
Error zstd_error(std::size_t code) { return Error(std::string("zstd: ") + ZSTD_getErrorName(code)); }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

bool starts_with(std::span<const std::uint8_t> data, std::size_t at, std::string_view sig) {
  if (data.size() < at + sig.size()) return false;
  return std::memcmp(data.data() + at, sig.data(), sig.size()) == 0;
}

// Data that announces itself as already compressed.
bool looks_compressed(std::span<const std::uint8_t> d) {
  using namespace std::string_view_literals;
  static constexpr std::array<std::string_view, 11> at_start = {
      "\xFF\xD8\xFF"sv,              // JPEG
      "\x89PNG"sv,                   // PNG
      "\x1F\x8B"sv,                  // gzip
      "\x28\xB5\x2F\xFD"sv,          // zstd
      "PK\x03\x04"sv,                // ZIP
      "\xFD" "7zXZ\x00"sv,           // xz
      "BZh"sv,                       // bzip2
      "7z\xBC\xAF\x27\x1C"sv,        // 7z
      "wOF2"sv,                      // WOFF2
      "OggS"sv,                      // Ogg
      "fLaC"sv,                      // FLAC
  };
  for (std::string_view sig : at_start)
    if (starts_with(d, 0, sig)) return true;
  if (starts_with(d, 0, "RIFF") && starts_with(d, 8, "WEBP")) return true;
  return starts_with(d, 4, "ftyp");  // ISO media: MP4, MOV, HEIF
}

void put_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// ---- sending ------------------------------------------------------------------

struct PackedSend::State {
  std::vector<std::uint8_t> pending;
  std::vector<std::uint8_t> output;  // header and body of the block being written
  std::size_t written = 0;
  // A raw block's body is written from `pending` itself, behind the header
  // in `output`, rather than copied after it.
  bool raw_body = false;
  std::size_t body_written = 0;
  std::vector<std::uint8_t> scratch;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
  int level = 0;
  std::uint32_t skip = 0;
  std::uint32_t streak = 0;

  // Compresses `data` into `scratch` as the next piece of the frame.
  Result<void> compress(std::span<const std::uint8_t> data) {
    if (!cctx) {
      cctx.reset(ZSTD_createCCtx());
      if (!cctx) return fail("zstd: cannot create a compression context");
      int lvl = data.size() < low_level_from_bytes ? small_first_block_level : large_first_block_level;
      for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, lvl}, std::pair{ZSTD_c_windowLog, window_log}}) {
        std::size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
        if (ZSTD_isError(rc)) {
          cctx.reset();
          return fail(zstd_error(rc));
        }
      }
      std::size_t rc = ZSTD_CCtx_refCDict(cctx.get(), nullptr);
      if (ZSTD_isError(rc)) {
        cctx.reset();
        return fail(zstd_error(rc));
      }
      level = lvl;
    }
    scratch.resize(ZSTD_compressBound(data.size()) + 64);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::size_t produced = 0;
    for (;;) {
      // The bound leaves room for the whole flushed piece; growing is only a
      // guard should a zstd version ever need more.
      if (produced == scratch.size()) scratch.resize(scratch.size() * 2);
      ZSTD_outBuffer out{scratch.data() + produced, scratch.size() - produced, 0};
      std::size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_flush);
      if (ZSTD_isError(left)) return fail(zstd_error(left));
      produced += out.pos;
      if (left == 0 && in.pos == in.size) break;
    }
    scratch.resize(produced);
    return {};
  }

  // Begins the block of `data` in `output`: the header and the packed body
  // (true), or the header of a raw body that is still to follow (false).
  Result<bool> encode(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    output.assign(header_bytes, 0);
    written = 0;
    bool pack = false;
    bool announced = false;
    if (n >= min_packed_try_bytes && skip == 0) {
      announced = looks_compressed(data);
      pack = !announced;
    }
    if (!pack) {
      if (announced) {
        streak = skip = signature_skip_blocks;
      } else if (n >= min_packed_try_bytes) {
        --skip;  // skip > 0 here, else the block would have been tried
      }
      put_be32(output.data(), static_cast<std::uint32_t>(n));
      return false;
    }
    if (auto r = compress(data); !r) return fail(std::move(r).error());
    if (scratch.size() > n - n / 16) {
      streak = std::clamp<std::uint32_t>(streak * 2, min_streak_blocks, max_streak_blocks);
      skip = streak;
    } else {
      streak = 0;
    }
    output.insert(output.end(), scratch.begin(), scratch.end());
    put_be32(output.data(), static_cast<std::uint32_t>(output.size() - header_bytes) | packed_block_bit);
    return true;
  }

  // Makes `pending` into the encoded block in `output`.
  Result<void> make_block() {
    auto packed = encode(pending);
    if (!packed) return fail(std::move(packed).error());
    if (*packed) {
      pending.clear();
      return {};
    }
    if (pending.size() < copied_raw_body_bytes) {
      // Written apart from its header, a small block could leave in two
      // packets: the stream may send the header before the body comes.
      output.insert(output.end(), pending.begin(), pending.end());
      pending.clear();
      return {};
    }
    raw_body = true;
    body_written = 0;
    return {};
  }
};

PackedSend::PackedSend(std::unique_ptr<SendStream> inner, bool packed)
    : inner_(std::move(inner)), state_(packed ? std::make_unique<State>() : nullptr) {
  if (state_) state_->pending.reserve(max_block_data_bytes);
}

PackedSend::~PackedSend() = default;

std::optional<int> PackedSend::level() const {
  if (!state_ || !state_->cctx) return std::nullopt;
  return state_->level;
}

std::size_t PackedSend::pending_bytes() const { return state_ && !state_->raw_body ? state_->pending.size() : 0; }

Task<Result<std::size_t>> PackedSend::write_some(std::span<const std::uint8_t> data) {
  if (!state_) co_return co_await inner_->write_some(data);
  if (state_->raw_body || state_->pending.size() >= max_block_data_bytes) {
    auto r = co_await flush();
    if (!r) co_return fail(std::move(r).error());
  }
  std::size_t take = std::min(data.size(), max_block_data_bytes - state_->pending.size());
  state_->pending.insert(state_->pending.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  co_return take;
}

namespace {
// Writes `bytes` to `inner` from `done` on, counting what went in `done`, so
// that a write interrupted midway goes on where it stopped.
Task<Result<void>> write_rest(SendStream& inner, std::span<const std::uint8_t> bytes, std::size_t& done) {
  while (done < bytes.size()) {
    auto n = co_await inner.write_some(bytes.subspan(done));
    if (!n) {
      if (n.error().kind() == ErrorKind::interrupted) continue;
      co_return fail(std::move(n).error());
    }
    if (*n == 0) co_return fail("failed to write whole buffer", ErrorKind::write_zero);
    done += *n;
  }
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> PackedSend::flush() {
  if (!state_) co_return co_await inner_->flush();
  State& s = *state_;
  for (;;) {
    auto head = co_await write_rest(*inner_, s.output, s.written);
    if (!head) co_return head;
    if (s.raw_body) {
      auto body = co_await write_rest(*inner_, s.pending, s.body_written);
      if (!body) co_return body;
      s.pending.clear();
      s.raw_body = false;
      s.body_written = 0;
    }
    s.output.clear();
    s.written = 0;
    if (s.pending.empty()) co_return Result<void>{};
    if (auto r = s.make_block(); !r) co_return fail(std::move(r).error());
  }
}

Task<Result<void>> PackedSend::write_block(const std::shared_ptr<const std::vector<std::uint8_t>>& block) {
  auto* quic = dynamic_cast<p2p::QuicSendStream*>(inner_.get());
  if (!state_) {
    if (quic) co_return co_await write_all_shared(*quic, block, 0, block->size());
    co_return co_await write_all(*inner_, *block);
  }
  if (block->size() > max_block_data_bytes)
    co_return fail(Error("a block holds more than it may", ErrorKind::invalid_input));
  if (auto flushed = co_await flush(); !flushed) co_return flushed;
  if (block->empty()) co_return Result<void>{};
  State& s = *state_;
  auto packed = s.encode(*block);
  if (!packed) co_return fail(std::move(packed).error());
  // A raw body goes out of the block itself where the stream can hold it;
  // a small one goes behind its header in one write, as from `pending`.
  const bool held = !*packed && quic && block->size() >= copied_raw_body_bytes;
  if (!*packed && !held) s.output.insert(s.output.end(), block->begin(), block->end());
  auto head = co_await write_rest(*inner_, s.output, s.written);
  s.output.clear();
  s.written = 0;
  if (!head) co_return head;
  if (!held) co_return Result<void>{};
  co_return co_await write_all_shared(*quic, block, 0, block->size());
}

Task<Result<void>> PackedSend::finish() {
  if (state_) {
    auto r = co_await flush();
    if (!r) co_return fail(std::move(r).error());
  }
  co_return co_await inner_->finish();
}

// ---- receiving ----------------------------------------------------------------

struct PackedRecv::State {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx;
  std::array<std::uint8_t, header_bytes> header{};
  std::size_t received = 0;  // of the current block, header included
  std::size_t body_len = 0;  // of the current block, from its header
  // The current block's body as it comes (a raw one only when it does not
  // fit the caller's buffer), and what it decoded to.
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> decoded;
  std::size_t taken = 0;
  bool packed_body = false;

  // Turns the complete `body` into `decoded`.
  Result<void> unpack() {
    if (!packed_body) {
      decoded.swap(body);
      return {};
    }
    if (!dctx) {
      dctx.reset(ZSTD_createDCtx());
      if (!dctx) return fail("zstd: cannot create a decompression context");
      std::size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, window_log);
      if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_refDDict(dctx.get(), nullptr);
      if (ZSTD_isError(rc)) {
        dctx.reset();
        return fail(zstd_error(rc));
      }
    }
    // One byte more than a block may hold, so that an over-full body shows.
    decoded.resize(max_block_data_bytes + 1);
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    ZSTD_outBuffer out{decoded.data(), decoded.size(), 0};
    for (;;) {
      std::size_t in_before = in.pos, out_before = out.pos;
      std::size_t rc = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(rc)) return fail(invalid_data("a block cannot be unpacked"));
      if (out.pos > max_block_data_bytes) return fail(invalid_data("a block holds more than it may"));
      if (in.pos == in_before && out.pos == out_before) break;
    }
    if (in.pos < in.size) return fail(invalid_data("a block cannot be unpacked"));
    decoded.resize(out.pos);
    return {};
  }
};

PackedRecv::PackedRecv(std::unique_ptr<RecvStream> inner, bool packed)
    : inner_(std::move(inner)), state_(packed ? std::make_unique<State>() : nullptr) {}

PackedRecv::~PackedRecv() = default;

Task<Result<std::size_t>> PackedRecv::read_some(std::span<std::uint8_t> buf) {
  if (!state_) co_return co_await inner_->read_some(buf);
  if (buf.empty()) co_return std::size_t{0};
  State& s = *state_;
  while (s.taken == s.decoded.size()) {
    if (s.received == header_bytes && !s.packed_body && buf.size() >= s.body_len) {
      // A raw body that fits is read straight into the caller's buffer and
      // handed over whole, as a copied one would be.
      std::size_t filled = 0;
      while (filled < s.body_len) {
        auto n = co_await inner_->read_some(buf.subspan(filled, s.body_len - filled));
        if (n && *n > 0) {
          filled += *n;
          continue;
        }
        if (!n && n.error().kind() == ErrorKind::interrupted) continue;
        // What came stays with the block, for a read that goes on after this one.
        s.body.resize(s.body_len);
        std::memcpy(s.body.data(), buf.data(), filled);
        s.received += filled;
        if (!n) co_return fail(std::move(n).error());
        co_return fail("early eof", ErrorKind::unexpected_eof);
      }
      s.received = 0;
      co_return filled;
    }
    // Receive the next block.
    std::span<std::uint8_t> into;
    if (s.received < header_bytes) {
      into = std::span(s.header).subspan(s.received);
    } else {
      s.body.resize(s.body_len);
      into = std::span(s.body).subspan(s.received - header_bytes);
    }
    auto n = co_await inner_->read_some(into);
    if (!n) {
      if (n.error().kind() == ErrorKind::interrupted) continue;
      co_return fail(std::move(n).error());
    }
    if (*n == 0) {
      if (s.received == 0) co_return std::size_t{0};
      co_return fail("early eof", ErrorKind::unexpected_eof);
    }
    s.received += *n;
    if (s.received == header_bytes) {
      std::uint32_t h = (std::uint32_t{s.header[0]} << 24) | (std::uint32_t{s.header[1]} << 16) |
                        (std::uint32_t{s.header[2]} << 8) | std::uint32_t{s.header[3]};
      std::uint32_t len = h & ~packed_block_bit;
      if (len == 0 || len > max_block_body_bytes) co_return fail(invalid_data("a block has an impossible size"));
      s.packed_body = (h & packed_block_bit) != 0;
      s.body_len = len;
    } else if (s.received > header_bytes && s.received == header_bytes + s.body_len) {
      s.received = 0;
      s.taken = 0;
      if (auto r = s.unpack(); !r) co_return fail(std::move(r).error());
      // A block that decodes to nothing is passed over.
    }
  }
  std::size_t n = std::min(buf.size(), s.decoded.size() - s.taken);
  std::memcpy(buf.data(), s.decoded.data() + s.taken, n);
  s.taken += n;
  co_return n;
}

BiStream pack_streams(std::string_view protocol, BiStream stream) {
  bool packed = protocol == packed_agent_protocol;
  return BiStream{std::make_unique<PackedSend>(std::move(stream.send), packed),
                  std::make_unique<PackedRecv>(std::move(stream.recv), packed)};
}

}  // namespace quorvel::mesh
