// QUIC stream halves for the frame layer. A read that finds bytes and a
// write that finds room are done at once, from any thread, under the
// connection's lock; an operation that must wait runs on the connection's
// strand and waits there on the stream's signals.
//
// Back-pressure: a write takes only as many bytes as the stream's send
// buffer has room for (bytes written but not yet acknowledged count), so a
// slow reader holds the writer through QUIC flow control; a read gives the
// peer room again as it takes bytes out.

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <optional>

#include "p2p/core.hpp"

namespace quorvel::p2p {

namespace {
// Small writes are gathered into the last chunk while the library has none
// of its bytes yet; larger ones become chunks of their own.
constexpr std::size_t gather_below_bytes = 16 * 1024;

Error stream_error(std::string text) { return Error(std::move(text), ErrorKind::connection_reset); }
}  // namespace

QuicSendStream::QuicSendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

QuicSendStream::~QuicSendStream() {
  auto c = conn_->core();
  boost::asio::post(c->strand, [c, s = core_] {
    {
      std::lock_guard lock(c->mu);
      if (c->close_reason || s->fin_wanted || s->reset_by_us || s->shut || s->closed) return;
      s->fin_wanted = true;
      c->enqueue_locked(*s);
    }
    c->flush_soon();
  });
}

std::int64_t QuicSendStream::id() const { return core_->id; }

namespace {
// What a write can do now, under the connection's lock: a result, or
// nothing when it must wait for room. `queued` tells that bytes were taken.
// Bytes in `shared` are held rather than copied, but for a small piece that
// joins the last chunk.
std::optional<Result<std::size_t>> write_now_locked(ConnCore& c, StreamCore& s, std::span<const std::uint8_t> data,
                                                    const std::shared_ptr<const std::vector<std::uint8_t>>& shared,
                                                    bool& queued) {
  const std::size_t limit = c.ep->options.send_buffer_bytes;
  if (c.close_reason) return fail(c.error_locked());
  if (s.reset_by_us) return fail(stream_error("the stream was reset"));
  if (s.shut)
    return fail(stream_error(s.close_code ? fmt::format("stream stopped by peer (code {})", *s.close_code)
                                          : std::string("stream stopped by peer")));
  if (s.fin_wanted) return fail(stream_error("the stream is finished"));
  if (data.empty()) return std::size_t{0};
  if (s.buffered >= limit) return std::nullopt;
  std::size_t n = std::min(limit - s.buffered, data.size());
  bool untouched_back = !s.chunks.empty() && s.unsent_chunk == s.chunks.size() - 1 && s.unsent_off == 0;
  auto* back = untouched_back ? s.chunks.back().own() : nullptr;
  if (back && back->size() + n <= gather_below_bytes * 4 && n < gather_below_bytes) {
    back->insert(back->end(), data.begin(), data.begin() + n);
  } else if (shared) {
    s.chunks.emplace_back(shared, static_cast<std::size_t>(data.data() - shared->data()), n);
  } else {
    s.chunks.emplace_back(data.first(n));
  }
  s.buffered += n;
  s.unsent += n;
  s.written += n;
  c.enqueue_locked(s);
  queued = true;
  return n;
}
}  // namespace

// A write that finds room is done here, from any thread, under the
// connection's lock: only a write that must wait for room goes to the
// strand, so a writer on another executor does not hand over to the
// strand's thread and back for every write. A writer that an operation of
// the strand resumed in place (its thread is inside the strand's turn, and
// the flush it asks for waits until that turn ends) goes through the strand
// as well, so that the bytes leave even when it goes on without waiting.
Task<Result<std::size_t>> QuicSendStream::write_some(std::span<const std::uint8_t> data) {
  return write_from(data, nullptr);
}

Task<Result<std::size_t>> QuicSendStream::write_shared(const std::shared_ptr<const std::vector<std::uint8_t>>& bytes,
                                                       std::size_t offset, std::size_t count) {
  const auto from = std::span<const std::uint8_t>(*bytes).subspan(std::min(offset, bytes->size()));
  return write_from(from.first(std::min(count, from.size())), bytes);
}

Task<Result<std::size_t>> QuicSendStream::write_from(std::span<const std::uint8_t> data,
                                                     std::shared_ptr<const std::vector<std::uint8_t>> shared) {
  auto c = conn_->core();
  auto s = core_;
  const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  if (caller == boost::asio::any_io_executor(c->strand) || !c->strand.running_in_this_thread()) {
    bool queued = false;
    std::optional<Result<std::size_t>> now;
    {
      std::lock_guard lock(c->mu);
      now = write_now_locked(*c, *s, data, shared, queued);
    }
    if (queued) c->flush_soon();
    if (now) co_return std::move(*now);
  }
  auto op = [c, s, data, shared]() -> Task<Result<std::size_t>> {
    for (;;) {
      {
        bool queued = false;
        std::lock_guard lock(c->mu);
        auto now = write_now_locked(*c, *s, data, shared, queued);
        if (queued) c->flush_soon();
        if (now) co_return std::move(*now);
      }
      if (auto woke = co_await s->writable.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  co_return co_await on_strand<std::size_t>(c->strand, std::move(op));
}

std::uint64_t QuicSendStream::written() const {
  auto c = conn_->core();
  std::lock_guard lock(c->mu);
  return core_->written;
}

std::uint64_t QuicSendStream::acked_offset() const {
  auto c = conn_->core();
  std::lock_guard lock(c->mu);
  return core_->acked;
}

std::uint64_t QuicSendStream::sent_offset() const {
  auto c = conn_->core();
  std::lock_guard lock(c->mu);
  return core_->written - core_->unsent;
}

Task<Result<void>> QuicSendStream::sent_through(std::uint64_t offset) {
  auto c = conn_->core();
  auto s = core_;
  auto op = [c, s, offset]() -> Task<Result<void>> {
    for (;;) {
      {
        std::lock_guard lock(c->mu);
        s->awaiting_sent = false;
        if (s->written - s->unsent >= offset) co_return Result<void>{};
        if (c->close_reason) co_return fail(c->error_locked());
        if (s->reset_by_us) co_return fail(stream_error("the stream was reset"));
        if (s->shut) co_return fail(stream_error("stream stopped by peer"));
        s->awaiting_sent = true;
      }
      if (auto woke = co_await s->writable.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  co_return co_await on_strand<void>(c->strand, std::move(op));
}

Task<Result<void>> QuicSendStream::finish() {
  auto c = conn_->core();
  auto s = core_;
  // Finishing fails only when the half was finished or reset already. On a
  // connection that closed meanwhile there is nothing to send, and the read
  // that follows tells why it closed (a question asked of a peer that has no
  // service for it learns that from its answer's read, not "closed stream").
  auto op = [c, s]() -> Task<Result<void>> {
    std::lock_guard lock(c->mu);
    if (c->close_reason) co_return Result<void>{};
    if (s->fin_wanted) co_return fail(stream_error("the stream is finished already"));
    if (s->reset_by_us) co_return fail(stream_error("the stream was reset"));
    if (s->shut) co_return fail(stream_error("stream stopped by peer"));
    s->fin_wanted = true;
    c->enqueue_locked(*s);
    c->flush_soon();
    co_return Result<void>{};
  };
  co_return co_await on_strand<void>(c->strand, std::move(op));
}

Result<void> QuicSendStream::reset(std::uint64_t code) {
  auto c = conn_->core();
  {
    std::lock_guard lock(c->mu);
    if (c->close_reason) return fail(c->error_locked());
  }
  boost::asio::post(c->strand, [c, s = core_, code] {
    {
      std::lock_guard lock(c->mu);
      if (c->close_reason || s->reset_by_us || s->closed) return;
      s->reset_by_us = true;
      c->quic->reset_stream(s->id, code);
      s->writable.notify();
    }
    c->flush_soon();
  });
  return {};
}

Task<Result<std::optional<std::uint64_t>>> QuicSendStream::stopped() {
  auto c = conn_->core();
  auto s = core_;
  auto op = [c, s]() -> Task<Result<std::optional<std::uint64_t>>> {
        for (;;) {
          {
            std::lock_guard lock(c->mu);
            if (s->reset_by_us) co_return fail(stream_error("the stream was reset"));
            if (s->shut) co_return s->close_code;
            if (s->everything_acked() || (s->closed && !s->close_code)) co_return std::optional<std::uint64_t>{};
            if (s->closed) co_return s->close_code;
            if (c->close_reason) co_return fail(c->error_locked());
          }
          if (auto woke = co_await s->writable.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
        }
      };
  co_return co_await on_strand<std::optional<std::uint64_t>>(c->strand, std::move(op));
}

bool QuicSendStream::stopped_by_peer() const {
  auto c = conn_->core();
  std::lock_guard lock(c->mu);
  return core_->shut;
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

QuicRecvStream::~QuicRecvStream() {
  auto c = conn_->core();
  boost::asio::post(c->strand, [c, s = core_] {
    {
      std::lock_guard lock(c->mu);
      if (!c->close_reason && s->closed && !s->read_stopped && s->recv.size() > 0) {
        // Nobody reads the rest of a closed stream.
        s->read_stopped = true;
        c->drop_unread_locked(*s);
      } else if (c->close_reason || s->read_stopped || s->closed || (s->recv_fin && s->recv.empty()) || s->reset_code) {
        return;
      } else {
        s->read_stopped = true;
        c->drop_unread_locked(*s);
        c->quic->stop_sending(s->id, 0);
      }
    }
    c->flush_soon();
  });
}

std::int64_t QuicRecvStream::id() const { return core_->id; }

std::optional<std::uint64_t> QuicRecvStream::reset_code() const {
  auto c = conn_->core();
  std::lock_guard lock(c->mu);
  return core_->reset_code;
}

namespace {
// What a read can do now, under the connection's lock: a result, or nothing
// when it must wait for bytes. `took` tells that bytes were taken, whose
// room the peer is to be given back.
std::optional<Result<std::size_t>> read_now_locked(ConnCore& c, StreamCore& s, std::span<std::uint8_t> buf,
                                                   bool& took) {
  if (s.reset_code) return fail(stream_error(fmt::format("stream reset by peer (code {})", *s.reset_code)));
  if (s.read_stopped) return fail(stream_error("the stream was stopped"));
  if (buf.empty()) return std::size_t{0};
  if (!s.recv.empty()) {
    const std::size_t n = s.recv.take(buf);
    if (!c.close_reason) {
      // An answer often arrives whole and its stream closes before it is
      // read: its bytes still count against the connection's window.
      if (s.closed)
        c.quic->consumed_after_close(n);
      else
        c.quic->consumed(s.id, n);
      took = true;
    }
    return n;
  }
  if (s.recv_fin) return std::size_t{0};
  if (c.close_reason) return fail(c.error_locked());
  return std::nullopt;
}

// A read by `now_locked` (read_now_locked's form): bytes that arrived
// already are taken here, from any thread, under the connection's lock;
// only a read that must wait goes to the strand.
template <class NowLocked>
Task<Result<std::size_t>> read_when_ready(std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s,
                                          NowLocked now_locked) {
  {
    bool took = false;
    std::optional<Result<std::size_t>> now;
    {
      std::lock_guard lock(c->mu);
      now = now_locked(*c, *s, took);
    }
    if (took) c->flush_soon();
    if (now) co_return std::move(*now);
  }
  // The arrivals that wake this read leave their flush to it: it comes once
  // the read took the bytes, even when it took none or was cancelled.
  auto op = [c, s, now_locked]() -> Task<Result<std::size_t>> {
    for (bool woken = false;; woken = true) {
      {
        bool took = false;
        std::lock_guard lock(c->mu);
        auto now = now_locked(*c, *s, took);
        if (took || woken) c->flush_soon();
        if (now) co_return std::move(*now);
      }
      const bool woke = co_await s->readable.wait();
      if (!woke) {
        c->flush_soon();
        co_return fail("cancelled", ErrorKind::cancelled);
      }
    }
  };
  co_return co_await on_strand<std::size_t>(c->strand, std::move(op));
}

// read_now_locked for read_taking: the stream's whole buffer changes hands
// when it holds no more than `max` unread bytes in one stretch from its start.
std::optional<Result<std::size_t>> take_now_locked(ConnCore& c, StreamCore& s, std::vector<std::uint8_t>& out,
                                                   std::size_t max, bool& took) {
  const std::size_t avail = s.recv.size();
  if (avail == 0 || s.reset_code || s.read_stopped) {
    // An error, the end or a wait: no byte is taken.
    out.clear();
    std::uint8_t none = 0;
    return read_now_locked(c, s, std::span<std::uint8_t>(&none, 1), took);
  }
  max = std::max<std::size_t>(max, 1);
  if (avail <= max && s.recv.hand_over(out)) {
    if (!c.close_reason) {
      if (s.closed)
        c.quic->consumed_after_close(avail);
      else
        c.quic->consumed(s.id, avail);
      took = true;
    }
    return avail;
  }
  out.resize(std::min(avail, max));
  return read_now_locked(c, s, out, took);
}
}  // namespace

Task<Result<std::size_t>> QuicRecvStream::read_some(std::span<std::uint8_t> buf) {
  auto reading = read_when_ready(conn_->core(), core_, [buf](ConnCore& c, StreamCore& s, bool& took) {
    return read_now_locked(c, s, buf, took);
  });
  co_return co_await std::move(reading);
}

Task<Result<std::size_t>> QuicRecvStream::read_taking(std::vector<std::uint8_t>& out, std::size_t max) {
  auto reading = read_when_ready(conn_->core(), core_, [&out, max](ConnCore& c, StreamCore& s, bool& took) {
    return take_now_locked(c, s, out, max, took);
  });
  co_return co_await std::move(reading);
}

Result<void> QuicRecvStream::stop(std::uint64_t code) {
  auto c = conn_->core();
  {
    std::lock_guard lock(c->mu);
    if (c->close_reason) return fail(c->error_locked());
  }
  boost::asio::post(c->strand, [c, s = core_, code] {
    {
      std::lock_guard lock(c->mu);
      if (c->close_reason || s->read_stopped || s->closed) return;
      s->read_stopped = true;
      c->drop_unread_locked(*s);
      c->quic->stop_sending(s->id, code);
      s->readable.notify();
    }
    c->flush_soon();
  });
  return {};
}

// --- opening and accepting streams ---

Task<Result<QuicBiStream>> Connection::open_bi_stream() {
  auto self = shared_from_this();
  auto c = core_;
  auto op = [c]() -> Task<Result<std::shared_ptr<StreamCore>>> {
    for (;;) {
      {
        std::lock_guard lock(c->mu);
        if (c->close_reason) co_return fail(c->error_locked());
        if (c->quic->streams_left(true) > 0) {
          auto id = c->quic->open_stream(true);
          if (!id) co_return fail(std::move(id).error());
          co_return c->new_stream_locked(*id, true);
        }
      }
      if (auto woke = co_await c->changed.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  auto r = co_await on_strand<std::shared_ptr<StreamCore>>(c->strand, std::move(op));
  if (!r) co_return fail(std::move(r).error());
  co_return QuicBiStream{std::make_unique<QuicSendStream>(self, *r), std::make_unique<QuicRecvStream>(self, *r)};
}

Task<Result<std::unique_ptr<QuicSendStream>>> Connection::open_uni() {
  auto self = shared_from_this();
  auto c = core_;
  auto op = [c]() -> Task<Result<std::shared_ptr<StreamCore>>> {
    for (;;) {
      {
        std::lock_guard lock(c->mu);
        if (c->close_reason) co_return fail(c->error_locked());
        if (c->quic->streams_left(false) > 0) {
          auto id = c->quic->open_stream(false);
          if (!id) co_return fail(std::move(id).error());
          co_return c->new_stream_locked(*id, true);
        }
      }
      if (auto woke = co_await c->changed.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
    }
  };
  auto r = co_await on_strand<std::shared_ptr<StreamCore>>(c->strand, std::move(op));
  if (!r) co_return fail(std::move(r).error());
  co_return std::make_unique<QuicSendStream>(self, *r);
}

namespace {
Task<Result<std::shared_ptr<StreamCore>>> accept_stream(std::shared_ptr<ConnCore> c, bool bidi) {
  auto op = [c, bidi]() -> Task<Result<std::shared_ptr<StreamCore>>> {
        for (;;) {
          {
            std::lock_guard lock(c->mu);
            auto& queue = bidi ? c->incoming_bi : c->incoming_uni;
            if (!queue.empty()) {
              auto s = queue.front();
              queue.pop_front();
              co_return s;
            }
            if (c->close_reason) co_return fail(c->error_locked());
          }
          if (auto woke = co_await c->changed.wait(); !woke) co_return fail("cancelled", ErrorKind::cancelled);
        }
      };
  co_return co_await on_strand<std::shared_ptr<StreamCore>>(c->strand, std::move(op));
}
}  // namespace

Task<Result<QuicBiStream>> Connection::accept_bi_stream() {
  auto self = shared_from_this();
  auto r = co_await accept_stream(core_, true);
  if (!r) co_return fail(std::move(r).error());
  co_return QuicBiStream{std::make_unique<QuicSendStream>(self, *r), std::make_unique<QuicRecvStream>(self, *r)};
}

Task<Result<std::unique_ptr<QuicRecvStream>>> Connection::accept_uni() {
  auto self = shared_from_this();
  auto r = co_await accept_stream(core_, false);
  if (!r) co_return fail(std::move(r).error());
  co_return std::make_unique<QuicRecvStream>(self, *r);
}

Task<Result<BiStream>> Connection::open_bi() {
  auto r = co_await open_bi_stream();
  if (!r) co_return fail(std::move(r).error());
  co_return BiStream{std::move(r->send), std::move(r->recv)};
}

Task<Result<BiStream>> Connection::accept_bi() {
  auto r = co_await accept_bi_stream();
  if (!r) co_return fail(std::move(r).error());
  co_return BiStream{std::move(r->send), std::move(r->recv)};
}

}  // namespace quorvel::p2p
