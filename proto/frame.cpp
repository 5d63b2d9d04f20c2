/*
 * Moves length-prefixed frames over a stream: four bytes of body length, highest byte first, then
 * the body. Reading takes the length in read_length and hands it to read_body, which applies the
 * size limit before it reserves memory; both public readers share this path and differ only in
 * whether the stream may end between frames. Failures travel as FrameError values. The file also
 * peeks at the kind number that opens a body and races an operation against a deadline.
 */
#include "proto/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/overload.hpp"

namespace quorvel::proto {

namespace {

constexpr char codec_advice[] = "the other side runs another version of Quorvel: one of the two needs an update";

// Escapes only quotes and backslashes; other characters, line breaks included, pass through
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* kind_name(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::EndOfInput: return "EndOfInput";
    case DecodeErrorKind::BadVarint: return "BadVarint";
    case DecodeErrorKind::BadBool: return "BadBool";
    case DecodeErrorKind::BadUtf8: return "BadUtf8";
    case DecodeErrorKind::BadOption: return "BadOption";
    case DecodeErrorKind::UnknownVariant: return "UnknownVariant";
  }
  // Reached only by a value outside the enumerators above.
  return "UnknownVariant";
}

}  // namespace

std::string FrameError::text() const {
  return std::visit(Overload{
                        [](const Io& e) { return "stream i/o: " + e.error.text(); },
                        [](const TooLarge& e) { return fmt::format("a frame of {} bytes exceeds the limit", e.len); },
                        [](const Codec& e) { return fmt::format("decode: {} ({})", e.error.text(), codec_advice); },
                    },
                    value_);
}

std::string FrameError::debug_text() const {
  return std::visit(Overload{
                        [](const Io& e) { return "Io(" + quoted(e.error.text()) + ")"; },
                        [](const TooLarge& e) { return fmt::format("TooLarge({})", e.len); },
                        [](const Codec& e) { return fmt::format("Codec({})", kind_name(e.error.kind)); },
                    },
                    value_);
}

// A stream failure passes on its own error with context added; the other two kinds keep only their
// text and become invalid_data.
Error FrameError::to_error() const {
  if (const Io* e = io()) return e->error.context("stream i/o");
  return Error(text(), ErrorKind::invalid_data);
}

// Equal indexes come first, since std::get throws on a different alternative. Decode errors
// compare by kind alone, so a difference in their other details does not count.
bool FrameError::operator==(const FrameError& other) const {
  if (value_.index() != other.value_.index()) return false;
  return std::visit(Overload{
                        [&](const Io& e) { return e.error == std::get<Io>(other.value_).error; },
                        [&](const TooLarge& e) { return e.len == std::get<TooLarge>(other.value_).len; },
                        [&](const Codec& e) { return e.error.kind == std::get<Codec>(other.value_).error.kind; },
                    },
                    value_);
}

namespace {

constexpr std::size_t one_write_bytes = 16 * 1024;

// 300 is 0x012C and gives 00 00 01 2C. Only the low 32 bits survive, which is why both callers
// test the body against MAX_FRAME_LEN beforehand.
std::array<std::uint8_t, 4> length_prefix(std::size_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

}  // namespace

FrameResult<std::vector<std::uint8_t>> frame_bytes(std::span<const std::uint8_t> body) {
  if (body.size() > MAX_FRAME_LEN) return frame_fail(FrameError::TooLarge{body.size()});
  const auto prefix = length_prefix(body.size());
  std::vector<std::uint8_t> whole;
  whole.reserve(prefix.size() + body.size());
  whole.insert(whole.end(), prefix.begin(), prefix.end());
  whole.insert(whole.end(), body.begin(), body.end());
  return whole;
}

// The body is a view: its bytes must stay alive and unchanged until the task has finished. An
// oversized body is refused before the first write and leaves the stream untouched, but after an
// Io error part of the frame may already be out.
Task<FrameResult<void>> write_frame(SendStream& stream, std::span<const std::uint8_t> body) {
  if (body.size() > MAX_FRAME_LEN) co_return frame_fail(FrameError::TooLarge{body.size()});
  const auto prefix = length_prefix(body.size());
  // A small frame goes in one write, so that its length and body leave in
  // one packet and cost the stream one hand-over; a large body is written on
  // its own rather than copied behind its length.
  Result<void> r;
  if (body.size() <= one_write_bytes) {
    // Dereferenced unchecked below because the size test above has already ruled out the one
    // failure of frame_bytes.
    auto whole = frame_bytes(body);
    r = co_await write_all(stream, *whole);
  } else {
    r = co_await write_all(stream, prefix);
    if (r) r = co_await write_all(stream, body);
  }
  if (r) r = co_await stream.flush();
  if (!r) co_return frame_fail(FrameError::Io{std::move(r).error()});
  co_return FrameResult<void>{};
}

namespace {

// The body length of the next frame; none when `end_allowed` and the stream
// ends before the length's first byte.
Task<FrameResult<std::optional<std::size_t>>> read_length(RecvStream& stream, bool end_allowed) {
  std::array<std::uint8_t, 4> prefix{};
  std::size_t got = 0;
  // The four bytes may arrive in pieces. A read of zero bytes is the end of the stream: an orderly
  // one only before the first byte and if the caller allows it, while an end after two bytes is an
  // error either way.
  while (got < prefix.size()) {
    auto n = co_await stream.read_some(std::span(prefix).subspan(got));
    if (!n && n.error().kind() == ErrorKind::interrupted) continue;
    if (!n) co_return frame_fail(FrameError::Io{std::move(n).error()});
    if (*n == 0) {
      if (got == 0 && end_allowed) co_return std::optional<std::size_t>{};
      co_return frame_fail(FrameError::Io{Error("early eof", ErrorKind::unexpected_eof)});
    }
    got += *n;
  }
  // Widened before shifting: a uint8_t would be promoted to int, and a first byte of 0x80 or more
  // would give a negative number and then a huge length.
  co_return std::optional<std::size_t>((std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                                       (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]});
}

// The announced length alone never decides how much is reserved. A body five times
// first_reserve_bytes asks for room of one, two, four and then five such units, each step only
// after the previous room is full. A length of zero skips the loop and gives an empty body.
Task<FrameResult<std::vector<std::uint8_t>>> read_body(RecvStream& stream, std::size_t len, std::size_t limit) {
  if (len > std::min(limit, MAX_FRAME_LEN)) co_return frame_fail(FrameError::TooLarge{len});

  std::vector<std::uint8_t> body;
  if (len > 0) body.reserve(std::min(len, first_reserve_bytes));
  while (body.size() < len) {
    // Grow only once the reserved room is full of bytes that really came.
    if (body.size() == body.capacity()) body.reserve(std::min(len, body.capacity() * 2));
    std::size_t have = body.size();
    // Never larger than `len`, so bytes of the next frame stay in the stream. The room offered is
    // never empty either, so a read of zero bytes below means the end.
    body.resize(std::min(len, body.capacity()));
    auto n = co_await stream.read_some(std::span(body).subspan(have));
    if (!n && n.error().kind() == ErrorKind::interrupted) {
      // The size doubles as the count of received bytes, so the unfilled tail has to go before the
      // loop tests it again.
      body.resize(have);
      continue;
    }
    if (!n) co_return frame_fail(FrameError::Io{std::move(n).error()});
    body.resize(have + *n);
    if (*n == 0) co_return frame_fail(FrameError::Io{Error("unexpected end of file", ErrorKind::unexpected_eof)});
  }
  co_return body;
}

}  // namespace

Task<FrameResult<std::vector<std::uint8_t>>> read_frame(RecvStream& stream, std::size_t limit) {
  auto len = co_await read_length(stream, false);
  if (!len) co_return frame_fail(std::move(len).error());
  // The inner optional is always filled here, because read_length was told that an end is not
  // allowed.
  co_return co_await read_body(stream, **len, limit);
}

// Three outcomes: a body, an empty optional when the stream ends exactly between frames, or an
// error, which includes an end in the middle of a frame.
Task<FrameResult<std::optional<std::vector<std::uint8_t>>>> read_frame_or_end(RecvStream& stream, std::size_t limit) {
  auto len = co_await read_length(stream, true);
  if (!len) co_return frame_fail(std::move(len).error());
  if (!*len) co_return std::optional<std::vector<std::uint8_t>>{};
  auto body = co_await read_body(stream, **len, limit);
  if (!body) co_return frame_fail(std::move(body).error());
  co_return std::optional<std::vector<std::uint8_t>>(std::move(*body));
}

// Reads the number at the start of `body`, seven bits a byte with the lowest group first, and
// tells whether it lies past the known kinds yet within 32 bits. With three known kinds, 02 gives
// false and 03 true; AC 02 is 44 + 256 = 300, also true.
bool is_newer_kind(std::span<const std::uint8_t> body, std::size_t known_kinds) {
  constexpr std::uint64_t max_kind = 0xFFFF'FFFF;
  std::uint64_t value = 0;
  bool too_big = false;
  std::size_t bytes = std::min<std::size_t>(body.size(), 10);
  for (std::size_t i = 0; i < bytes; ++i) {
    std::uint64_t group = body[i] & 0x7F;
    unsigned shift = 7 * static_cast<unsigned>(i);
    // Anything at or above 2^32 is out of the kind range; keep to that bound
    // so that ten groups never shift bits out of 64.
    if (group != 0 && (shift >= 32 || (group << shift) > max_kind)) too_big = true;
    if (!too_big) value |= group << shift;
    if ((body[i] & 0x80) == 0) return !too_big && value >= known_kinds && value <= max_kind;
  }
  // An empty body, or a number still unfinished after ten bytes or at the body's end, does not
  // count as a newer kind.
  return false;
}

Error closed_stream_error() { return Error("closed stream"); }

Error deadline_error() { return Error("deadline has elapsed", ErrorKind::timed_out); }

namespace detail {

Task<bool> run_before_deadline(std::chrono::steady_clock::duration duration, Task<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  // Whichever side finishes first cancels the other, and the await returns only once both have
  // ended, so an operation slow to react to cancellation can hold this past the deadline. Index 0
  // means the operation won.
  auto first = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace detail

}  // namespace quorvel::proto
