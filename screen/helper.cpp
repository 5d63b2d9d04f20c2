#include "screen/helper.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/body.hpp"
#include "proto/frame.hpp"
#include "proto/screen_msg.hpp"
#include "screen/input.hpp"
#include "screen/picture.hpp"
#include "screen/x11.hpp"

namespace quorvel::screen {
namespace {

using Clock = std::chrono::steady_clock;
namespace up = proto::screen_update;
namespace in = proto::screen_input;

void note(std::string_view line) {
  std::string s = fmt::format("{}\n", line);
  (void)!::write(2, s.data(), s.size());
}

// Standard output behind one buffer; each call writes whole frames.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buffer_.reserve(256 * 1024); }
  Result<void> send(const std::vector<proto::ScreenUpdate>& messages) {
    std::lock_guard lock(mutex_);
    buffer_.clear();
    for (const auto& m : messages) {
      auto body = proto::encode_body(m);
      if (body.size() > proto::MAX_FRAME_LEN)
        return fail(proto::FrameError(proto::FrameError::TooLarge{body.size()}).to_error());
      const auto n = static_cast<std::uint32_t>(body.size());
      const std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      buffer_.insert(buffer_.end(), len.begin(), len.end());
      buffer_.insert(buffer_.end(), body.begin(), body.end());
    }
    std::size_t at = 0;
    while (at < buffer_.size()) {
      const ssize_t w = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(Error::from_errno(errno, "writing to the agent"));
      at += static_cast<std::size_t>(w);
    }
    if (buffer_.capacity() > 256 * 1024) buffer_.shrink_to_fit();
    return {};
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<std::uint8_t> buffer_;
};

struct HelperState {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t monitor = 0;
  std::uint64_t acked = 0;
  bool wake = false;
  bool stop = false;
};

// Exactly n bytes; false at an end before the first byte when `may_end`.
enum class ReadEnd { full, ended, failed };
ReadEnd read_exact(int fd, std::uint8_t* into, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadEnd::failed;
    if (r == 0) return ReadEnd::ended;
    got += static_cast<std::size_t>(r);
  }
  return ReadEnd::full;
}

// One message, none at the end of input, or the error that ends the thread.
Result<std::optional<proto::ScreenInput>> read_screen_input(int fd) {
  std::array<std::uint8_t, 4> len{};
  std::size_t got = 0;
  switch (read_exact(fd, len.data(), 4, got)) {
    case ReadEnd::ended:
      if (got == 0) return std::optional<proto::ScreenInput>{};
      return fail("the agent's input ended inside a frame");
    case ReadEnd::failed:
      return fail(Error::from_errno(errno, "reading from the agent"));
    case ReadEnd::full:
      break;
  }
  const std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
  if (n > proto::MAX_FRAME_LEN) return fail(proto::FrameError(proto::FrameError::TooLarge{n}).to_error());
  std::vector<std::uint8_t> body(n);
  if (read_exact(fd, body.data(), n, got) != ReadEnd::full) return fail("the agent's input ended inside a frame");
  auto message = proto::decode_body<proto::ScreenInput>(body);
  if (!message) return fail(proto::FrameError(proto::FrameError::Codec{message.error()}).to_error());
  return std::optional<proto::ScreenInput>(std::move(*message));
}

void run_input_thread(HelperState& state, Writer& writer, const HelperOptions& options) {
  std::optional<InputSession> session;
  if (!options.view_only) {
    auto side = InputSide::open();
    if (side)
      session.emplace(std::move(*side));
    else
      note(fmt::format("the mouse and keyboard cannot be used: {}", side.error().text()));
  }
  Result<void> result;
  for (;;) {
    auto message = read_screen_input(options.in_fd);
    if (!message) {
      result = fail(std::move(message).error());
      break;
    }
    if (!*message) break;
    const proto::ScreenInput& m = **message;
    if (const auto* ack = std::get_if<in::Ack>(&m)) {
      std::lock_guard lock(state.mutex);
      state.acked = std::max(state.acked, ack->seq);
      state.cv.notify_all();
      continue;
    }
    if (const auto* choose = std::get_if<in::ChooseMonitor>(&m)) {
      std::lock_guard lock(state.mutex);
      state.monitor = choose->index;
      state.cv.notify_all();
      continue;
    }
    if (!session) continue;
    std::size_t monitor = 0;
    {
      std::lock_guard lock(state.mutex);
      monitor = state.monitor;
    }
    auto answer = session->apply(m, monitor);
    if (!answer) {
      note(fmt::format("screen input: {}", answer.error().text()));
    } else if (*answer) {
      if (auto sent = writer.send({up::CopiedText{std::move(**answer)}}); !sent) {
        result = fail(std::move(sent).error());
        break;
      }
    }
    std::lock_guard lock(state.mutex);
    state.wake = true;
    state.cv.notify_all();
  }
  if (session) session->close();
  if (!result) note(fmt::format("screen input: {}", result.error().text()));
  std::lock_guard lock(state.mutex);
  state.stop = true;
  state.cv.notify_all();
}

// The capture loop; an error is the helper's fatal problem.
Result<void> capture_loop(CaptureSide& capture, std::vector<proto::MonitorInfo> monitors, HelperState& state,
                          Writer& writer) {
  bool announce = true;
  std::size_t announced = 0;
  std::uint8_t quality = 70;
  auto rtt_floor = Clock::duration::max();
  std::deque<std::pair<std::uint64_t, Clock::time_point>> in_flight;
  std::uint64_t seq = 0;
  Clock::time_point last_change = Clock::now();
  std::optional<Clock::time_point> last_poll;
  std::optional<Clock::time_point> failing_since;
  std::optional<CursorAt> last_cursor;
  KeptPicture kept;
  Picture picture;

  for (;;) {
    const auto now = Clock::now();
    if (!last_poll || now - *last_poll >= std::chrono::seconds(2) || failing_since) {
      if (auto fresh = capture.list_monitors(); fresh && *fresh != monitors) {
        monitors = std::move(*fresh);
        announce = true;
      }
      last_poll = now;
    }
    std::size_t m = 0;
    std::uint64_t acked = 0;
    {
      std::lock_guard lock(state.mutex);
      state.monitor = std::min(state.monitor, monitors.size() - 1);
      m = state.monitor;
      acked = state.acked;
    }
    while (!in_flight.empty() && in_flight.front().first <= acked) {
      const auto rtt = Clock::now() - in_flight.front().second;
      in_flight.pop_front();
      const auto step = std::chrono::microseconds(200);
      const auto raised = rtt_floor > Clock::duration::max() - step ? Clock::duration::max() : rtt_floor + step;
      rtt_floor = std::min<Clock::duration>(rtt, raised);
      const auto excess = rtt - rtt_floor;
      if (excess > std::chrono::milliseconds(120))
        quality = static_cast<std::uint8_t>(std::max(quality - 8, 35));
      else if (excess < std::chrono::milliseconds(40))
        quality = static_cast<std::uint8_t>(std::min(quality + 2, 85));
    }
    if (announce || m != announced) {
      if (auto sent = writer.send({up::Monitors{monitors, static_cast<std::uint32_t>(m)}}); !sent) return sent;
      if (announce) last_poll.reset();
      kept.clear();
      last_cursor.reset();
      announced = m;
      announce = false;
    }
    bool captured = false;
    if (auto r = capture.capture(m, picture); !r) {
      if (!failing_since) failing_since = now;
      if (now - *failing_since >= std::chrono::seconds(10)) return r;
    } else {
      captured = true;
    }
    if (captured) {
      if (static_cast<std::uint64_t>(picture.width) * picture.height > 33'177'600)
        return fail("this screen is too large to show");
      if (auto cursor = capture.read_cursor(m); cursor && cursor != last_cursor) {
        if (auto sent = writer.send({up::Cursor{cursor->x, cursor->y, cursor->shape}}); !sent) return sent;
        last_cursor = cursor;
      }
      auto rects = diff_screen_tiles(kept, picture, quality);
      auto frame_time = now;
      std::uint8_t use = quality;
      if (rects.empty() && now - last_change >= std::chrono::milliseconds(300) && in_flight.empty()) {
        rects = pick_refine_tiles(kept, (kept.tile_quality.size() + 3) / 4);
        use = sharp_quality;
        frame_time = last_change;
      }
      if (!rects.empty()) {
        ++seq;
        auto packed = pack_picture(kept, rects, use);
        if (!packed) return fail(std::move(packed).error());
        std::vector<proto::ScreenUpdate> frame;
        frame.reserve(packed->size() + 2);
        frame.push_back(up::FrameStart{seq, static_cast<std::uint16_t>(picture.width),
                                       static_cast<std::uint16_t>(picture.height)});
        for (auto& t : *packed)
          frame.push_back(
              up::Tile{static_cast<std::uint16_t>(t.x), static_cast<std::uint16_t>(t.y), std::move(t.jpeg)});
        frame.push_back(up::FrameEnd{seq});
        in_flight.emplace_back(seq, Clock::now());
        if (auto sent = writer.send(frame); !sent) return sent;
        last_change = frame_time;
      }
      failing_since.reset();
    }
    std::unique_lock lock(state.mutex);
    for (;;) {
      if (state.stop) return {};
      const auto interval = state.wake || Clock::now() - last_change < std::chrono::seconds(1)
                                ? std::chrono::milliseconds(33)
                                : std::chrono::milliseconds(120);
      if (seq > state.acked && seq - state.acked > 1) {
        state.cv.wait(lock);
        continue;
      }
      const auto since = Clock::now() - now;
      if (since >= std::chrono::seconds(1) || since >= interval) break;
      state.cv.wait_for(lock, interval - since);
    }
    state.wake = false;
  }
}

}  // namespace

Result<void> run_screen_helper(const HelperOptions& options) {
  // Shared with the input thread, which a fatal problem leaves running.
  auto writer_ptr = std::make_shared<Writer>(options.out_fd);
  Writer& writer = *writer_ptr;
  auto problem = [&](const Error& e) -> Result<void> {
    auto sent = writer.send({up::Problem{e.message()}});
    if (!sent) return sent;
    return {};
  };
  auto capture = CaptureSide::open();
  if (!capture) return problem(capture.error());
  auto state = std::make_shared<HelperState>();
  std::thread input;
  try {
    input = std::thread([state, writer_ptr, options] { run_input_thread(*state, *writer_ptr, options); });
  } catch (const std::system_error& e) {
    return fail(std::string("starting the input thread: ") + e.what());
  }
  auto monitors = capture->list_monitors();
  if (!monitors) {
    input.detach();
    return problem(monitors.error());
  }
  std::size_t first = 0;
  if (options.monitor) {
    first = *options.monitor;
  } else {
    for (std::size_t i = 0; i < monitors->size(); ++i)
      if ((*monitors)[i].primary) {
        first = i;
        break;
      }
  }
  {
    std::lock_guard lock(state->mutex);
    state->monitor = first;
    state->cv.notify_all();
  }
  auto ended = capture_loop(*capture, std::move(*monitors), *state, writer);
  if (!ended) {
    // The input thread goes with the process.
    input.detach();
    return problem(ended.error());
  }
  input.join();
  return {};
}

}  // namespace quorvel::screen
