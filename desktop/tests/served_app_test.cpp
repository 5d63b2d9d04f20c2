// The served app's fixture itself: what a test leaves running when it fails
// before its own stop.

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/tests/served_app.hpp"

namespace quorvel::desktop {
namespace {

// A test that fails before it stops the world (an ASSERT that returns
// early) leaves the app, the machine and the world to the fixture: they end
// with it, the world's folder and store included, and the test program ends
// with the test's own failure rather than with whatever closing them at its
// exit would do.
TEST(ServedAppFixture, WhatATestLeavesRunningEndsWithTheFixture) {
  std::filesystem::path world_dir;
  {
    testing::ServedApp s;
    world_dir = s.world.dir();
    if (auto problem = s.start()) FAIL() << *problem;
    ASSERT_TRUE(std::filesystem::exists(world_dir / "control.db"));
  }
  EXPECT_FALSE(std::filesystem::exists(world_dir)) << "the world stopped and its folder went with the fixture";
}

}  // namespace
}  // namespace quorvel::desktop
