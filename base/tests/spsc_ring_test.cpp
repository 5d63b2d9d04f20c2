#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/spsc_ring.hpp"

namespace quorvel {
namespace {

// Filled to its bound, emptied in part and filled again across the end of
// its slots: the items come out in the order they went in, a push to a
// full ring is refused and leaves the item with its owner, and an empty
// ring gives nothing.
TEST(SpscRing, KeepsOrderAndItsBoundAcrossTheWrap) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{1024}}) {
    SCOPED_TRACE(capacity);
    SpscRing<std::unique_ptr<int>> ring(capacity);
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 5; ++round) {
      while (ring.size() < capacity) ASSERT_TRUE(ring.try_push(std::make_unique<int>(next_in++)));
      auto refused = std::make_unique<int>(-1);
      EXPECT_FALSE(ring.try_push(refused));
      ASSERT_TRUE(refused);
      EXPECT_EQ(*refused, -1);
      // Half out (at least one), so that the next fill wraps.
      for (std::size_t i = 0; i < (capacity + 1) / 2; ++i) {
        auto item = ring.try_pop();
        ASSERT_TRUE(item && *item);
        EXPECT_EQ(**item, next_out++);
      }
    }
    while (auto* front = ring.front()) {
      EXPECT_EQ(**front, next_out++);
      ring.pop();
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.try_pop());
  }
}

// An item that counts how many of its kind were made.
struct Counted {
  static inline int made = 0;
  int value = 0;
  Counted() { ++made; }
  explicit Counted(int v) : value(v) { ++made; }
};

// A ring is made for every connection, and most never carry an item: its
// slots are made at the first push, not with the ring.
TEST(SpscRing, MakesItsSlotsAtTheFirstPush) {
  SpscRing<Counted> ring(2048);
  EXPECT_EQ(Counted::made, 0);
  EXPECT_TRUE(ring.empty());
  EXPECT_FALSE(ring.try_pop());
  EXPECT_EQ(ring.front(), nullptr);
  EXPECT_EQ(Counted::made, 0);
  ASSERT_TRUE(ring.try_push(Counted(7)));
  EXPECT_GT(Counted::made, 1);
  auto item = ring.try_pop();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, 7);
}

// One thread pushes in bursts while another takes: every item arrives once,
// in order, through a ring much smaller than the stream.
TEST(SpscRing, CarriesAStreamBetweenTwoThreadsInOrder) {
  constexpr std::uint32_t items = 200000;
  SpscRing<std::vector<std::uint32_t>> ring(64);
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < items;) {
      std::vector<std::uint32_t> item{i, i * 7};
      if (ring.try_push(item)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t expected = 0;
  while (expected < items) {
    auto* item = ring.front();
    if (!item) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(item->size(), 2u);
    ASSERT_EQ((*item)[0], expected);
    ASSERT_EQ((*item)[1], expected * 7);
    ring.pop();
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(ring.empty());
}

}  // namespace
}  // namespace quorvel
