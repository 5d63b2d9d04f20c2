#pragma once
// The reader of one watch on the control plane's topic protocols: it takes
// answer frames off the watch stream as they come and hands each one to the
// consumer through a bounded channel of 4 items. The first failure of the
// stream or of a body (the control plane's end of the stream included)
// becomes one last error item, "the control plane ended the watch: " and
// the frame error, and the reader ends. It never reconnects: a consumer that
// wants the watch back opens a new one.
//
// While the channel is full the reader reads nothing more, so a consumer that
// falls behind holds the stream. A consumer that is done closes the channel;
// the reader then drops the item it holds and ends.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh {

inline constexpr std::size_t watch_channel_items = 4;

// One answer of the watch, or the error that ended it.
template <class Answer>
using WatchChannel = Channel<Result<Answer>>;

template <class Answer>
WatchChannel<Answer> make_watch_channel() {
  return WatchChannel<Answer>(watch_channel_items);
}

template <class Answer>
Task<void> run_watch_reader(std::unique_ptr<RecvStream> stream, WatchChannel<Answer> items) {
  for (;;) {
    auto answer = co_await proto::recv_frame_limited<Answer>(*stream, proto::MAX_FRAME_LEN);
    const bool stop = !answer.has_value();
    Result<Answer> item =
        stop ? Result<Answer>(fail(answer.error().to_error().context("the control plane ended the watch")))
             : Result<Answer>(std::move(*answer));
    auto sent = co_await items.send(std::move(item));
    if (!sent || stop) break;
  }
  // The consumer sees the channel closed after the last item.
  items.close();
}

// The next item of a watch; "the control plane ended the watch" once the
// channel is closed and empty.
template <class Answer>
Task<Result<Answer>> next_watch_answer(WatchChannel<Answer>& items) {
  auto item = co_await items.recv();
  if (!item) co_return fail("the control plane ended the watch");
  co_return std::move(*item);
}

}  // namespace quorvel::mesh
