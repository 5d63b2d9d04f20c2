#pragma once
// The server side of one question, for the question tests: accepts a stream,
// reads the request frame, checks that the request's end of stream comes
// before any answer is written, then answers with raw bytes (or not at all).

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/stream.hpp"
#include "proto/frame.hpp"

namespace quorvel::mesh::testing {

struct Served {
  std::vector<std::uint8_t> request;
  bool end_before_answer = false;
};

// `answer_frame`: the bytes to write back (a whole frame, or a part of one);
// none: finish without answering.
inline Task<Served> serve_one(StreamConnection& server, std::optional<std::vector<std::uint8_t>> answer_frame) {
  Served served;
  auto stream = co_await server.accept_bi();
  EXPECT_TRUE(stream);
  if (!stream) co_return served;
  auto request = co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
  EXPECT_TRUE(request);
  if (request) served.request = std::move(*request);
  std::uint8_t probe[1];
  auto end = co_await stream->recv->read_some(probe);
  served.end_before_answer = end && *end == 0;
  if (answer_frame) {
    EXPECT_TRUE(co_await write_all(*stream->send, *answer_frame));
  }
  EXPECT_TRUE(co_await stream->send->finish());
  co_return served;
}

inline std::vector<std::uint8_t> frame_of(std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

}  // namespace quorvel::mesh::testing
