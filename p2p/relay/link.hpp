#pragma once
// The byte stream under relay frames, on both ends: a TCP socket, or TLS over
// one. Internal to p2p/relay/; only .cpp files include it (it pulls Asio in).
// Every operation of a link runs on the strand of its connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "p2p/relay/protocol.hpp"

namespace quorvel::p2p::relay {

using tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Both throw boost::system::system_error on failure, as Asio does.
  virtual Task<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
  virtual Task<void> write(std::span<const std::uint8_t> bytes) = 0;
  virtual void close() = 0;
};

// Closes a stream at once. No TLS close_notify: the closing frame already
// said goodbye, and a peer that stopped reading must not hold the close up.
template <class Stream>
void close_stream(Stream& stream) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
  } else {
    stream.shutdown(tcp::socket::shutdown_both, ec);
    stream.close(ec);
  }
}

template <class Stream>
class StreamLink final : public ByteLink {
 public:
  // `keep` holds what the stream needs alive (its TLS context).
  explicit StreamLink(Stream stream, std::shared_ptr<void> keep = nullptr)
      : keep_(std::move(keep)), stream_(std::move(stream)) {}
  Task<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await stream_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                               boost::asio::use_awaitable);
  }
  Task<void> write(std::span<const std::uint8_t> bytes) override {
    co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::use_awaitable);
  }
  void close() override { close_stream(stream_); }

 private:
  std::shared_ptr<void> keep_;
  Stream stream_;
};

// Cuts frames out of what a link delivers. The buffer starts small and grows
// only as far as traffic needs, so that an idle device costs little.
class FrameReader {
 public:
  static constexpr std::size_t initial_bytes = 2048;
  static constexpr std::size_t max_read_bytes = 256 * 1024;

  explicit FrameReader(std::span<const std::uint8_t> leftover = {}) : buf_(leftover.begin(), leftover.end()) {
    end_ = buf_.size();
  }

  struct Frame {
    FrameKind kind;
    std::span<const std::uint8_t> payload;  // valid until the next call
  };

  // The next frame; throws on link errors, fails on a malformed frame.
  // The end of the stream is an error of kind unexpected_eof.
  Task<Result<Frame>> next(ByteLink& link) {
    begin_ += consumed_;
    consumed_ = 0;
    for (;;) {
      const auto have = end_ - begin_;
      if (have >= frame_header_bytes) {
        auto header = parse_frame_header(std::span<const std::uint8_t, frame_header_bytes>(buf_.data() + begin_, 4));
        if (!header) co_return fail(std::move(header).error());
        if (have >= frame_header_bytes + header->length) {
          consumed_ = frame_header_bytes + header->length;
          co_return Frame{header->kind, std::span(buf_.data() + begin_ + frame_header_bytes, header->length)};
        }
        make_room(frame_header_bytes + header->length);
      } else {
        make_room(frame_header_bytes);
      }
      const auto n = co_await link.read_some(std::span(buf_.data() + end_, buf_.size() - end_));
      if (n == 0) co_return fail("the connection ended", ErrorKind::unexpected_eof);
      end_ += n;
      filled_ = end_ == buf_.size();
    }
  }

 private:
  void make_room(std::size_t frame_bytes) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ > 0 && (buf_.size() - begin_ < frame_bytes || end_ == buf_.size())) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                buf_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    std::size_t want = std::max(buf_.size(), initial_bytes);
    if (want < frame_bytes) want = frame_bytes;
    // A read that filled the buffer means traffic: read more at a time.
    if (filled_ && want < max_read_bytes) want = std::min(max_read_bytes, want * 2);
    if (end_ == want) want += initial_bytes;
    if (want != buf_.size()) buf_.resize(want);
  }

  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0, consumed_ = 0;
  bool filled_ = false;
};

}  // namespace quorvel::p2p::relay
