#include "p2p/recv_buffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace quorvel::p2p {
namespace {

// Arrivals and reads in turn, against a plain queue of the same bytes: every
// read gives the oldest bytes in order, across the ring's end and across
// growth while the bytes wrap around it.
TEST(RecvBuffer, ReadsGiveTheBytesInOrderAcrossTheRingsEndAndItsGrowth) {
  struct Step {
    std::size_t arrive;
    std::size_t read;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"one arrival read in small pieces", {{1000, 7}, {0, 500}, {0, 1000}}},
      {"arrivals that wrap, then fill the ring while wrapped", {{600, 500}, {300, 0}, {500, 0}, {1, 2000}}},
      {"a ring emptied starts over, then wraps", {{64, 64}, {100, 90}, {60, 0}, {40, 200}}},
      {"a read across the end, then the next read", {{64, 64}, {100, 90}, {60, 0}, {40, 50}, {0, 100}}},
      {"one arrival larger than twice the ring", {{10, 5}, {5000, 0}, {0, 4000}, {3000, 9000}}},
      {"reads larger than what is there", {{3, 100}, {0, 100}, {17, 1}, {0, 100}}},
  };
  for (const Case& c : cases) {
    RecvBuffer ring;
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    for (const Step& step : c.steps) {
      std::vector<std::uint8_t> in(step.arrive);
      for (auto& b : in) model.push_back(b = next++);
      ring.append(in);
      std::vector<std::uint8_t> out(step.read);
      const std::size_t n = ring.take(out);
      ASSERT_EQ(n, std::min(step.read, model.size())) << c.name;
      const std::vector<std::uint8_t> want(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), want) << c.name;
      EXPECT_EQ(ring.size(), model.size()) << c.name;
    }
    ring.clear();
    EXPECT_TRUE(ring.empty()) << c.name;
    std::vector<std::uint8_t> after{1, 2, 3}, out(8);
    ring.append(after);
    EXPECT_EQ(ring.take(out), 3u) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 3), after) << c.name;
  }
}

// A reader that takes every byte at once gets the ring's own buffer when the
// bytes lie in one stretch from its start, and only then; the ring goes on
// in the room it was handed back, and every byte comes once, in order.
TEST(RecvBuffer, HandingOverTakesTheBytesInOneStretchAndTheRingGoesOnInTheRoomGivenBack) {
  struct Step {
    std::size_t arrive;
    std::size_t read;  // 0: hand over instead
    bool handed;       // what the hand-over answers
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"an empty ring hands nothing", {{0, 0, false}, {5, 5, false}}},
      {"arrivals handed over, then more in the room given back", {{100, 0, true}, {50, 0, true}, {30, 10, false}}},
      {"bytes that do not start at the ring's start stay", {{100, 10, false}, {0, 0, false}, {0, 90, false}}},
      {"wrapped bytes stay, and are handed once read from the start",
       {{64, 64, false}, {100, 90, false}, {60, 0, false}, {0, 70, false}, {5, 0, true}}},
      {"a ring handed a large room fills it and grows",
       {{4000, 0, true}, {10, 0, true}, {300, 200, false}, {4000, 50, false}, {0, 5000, false}}},
  };
  for (const Case& c : cases) {
    RecvBuffer ring;
    std::deque<std::uint8_t> model;
    std::uint8_t next = 0;
    std::vector<std::uint8_t> mine;
    for (const Step& step : c.steps) {
      std::vector<std::uint8_t> in(step.arrive);
      for (auto& b : in) model.push_back(b = next++);
      ring.append(in);
      std::vector<std::uint8_t> got;
      if (step.read == 0) {
        const bool handed = ring.hand_over(mine);
        ASSERT_EQ(handed, step.handed) << c.name;
        if (handed) got = mine;
      } else {
        got.resize(step.read);
        got.resize(ring.take(got));
      }
      ASSERT_LE(got.size(), model.size()) << c.name;
      const std::vector<std::uint8_t> want(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(got.size()));
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(got.size()));
      EXPECT_EQ(got, want) << c.name;
      EXPECT_EQ(ring.size(), model.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::p2p
