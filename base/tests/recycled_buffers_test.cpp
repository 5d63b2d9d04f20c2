#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/recycled_buffers.hpp"

namespace quorvel {
namespace {

// A buffer given back is handed out again, empty, with its room; one of
// another size is not kept, a larger take gets a buffer of its own, and a
// thread keeps no more than its bound. Runs on a thread of its own, so that
// no other test's buffers are in this thread's list.
TEST(RecycledBuffers, GivenBackBuffersComeBackEmptyAndBounded) {
  std::thread([] {
    auto first = take_recycled_buffer(1280);
    EXPECT_TRUE(first.empty());
    EXPECT_GE(first.capacity(), 1280u);
    first.assign(1280, 7);
    const auto* room = first.data();
    recycle_buffer(std::move(first));
    auto again = take_recycled_buffer(100);
    EXPECT_EQ(again.data(), room);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), recycled_buffer_bytes);

    // Grown past the recycled size, or made elsewhere: freed, not kept.
    again.assign(recycled_buffer_bytes + 1, 1);
    recycle_buffer(std::move(again));
    std::vector<std::uint8_t> other(64);
    recycle_buffer(std::move(other));
    auto fresh = take_recycled_buffer(10);
    EXPECT_EQ(fresh.capacity(), recycled_buffer_bytes);
    auto large = take_recycled_buffer(recycled_buffer_bytes + 100);
    EXPECT_GE(large.capacity(), recycled_buffer_bytes + 100);
    recycle_buffer(std::move(large));

    // The bound: of more given back than kept, only the bound come again.
    std::vector<std::vector<std::uint8_t>> many;
    for (std::size_t i = 0; i < recycled_buffers_kept + 10; ++i) many.push_back(take_recycled_buffer(1280));
    std::set<const std::uint8_t*> given;
    for (auto& b : many) {
      given.insert(b.data());
      recycle_buffer(std::move(b));
    }
    std::set<const std::uint8_t*> back;
    std::vector<std::vector<std::uint8_t>> taken;
    for (std::size_t i = 0; i < recycled_buffers_kept + 10; ++i) {
      taken.push_back(take_recycled_buffer(1280));
      if (given.contains(taken.back().data())) back.insert(taken.back().data());
    }
    EXPECT_EQ(back.size(), recycled_buffers_kept);
  }).join();
}

}  // namespace
}  // namespace quorvel
