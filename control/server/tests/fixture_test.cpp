// The test harness itself: a test body that throws reaches the test as its
// failure instead of leaving run() waiting on the server it started.

#include <gtest/gtest.h>

#include "control/server/tests/fixture.hpp"

namespace quorvel::server {
namespace {

using testing::TestServer;

TEST(TestHarness, AKeyTheStoreRefusesFailsTheTestInsteadOfHangingIt) {
  std::string failure;
  try {
    testing::run([](auto ex) -> Task<void> {
      TestServer s(ex);
      (void)s.ticket(proto::DeviceKind::Client, proto::Role::Admin, true);
      co_await s.stop();
    });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("keys that make admins cannot be reusable"), std::string::npos) << failure;
}

}  // namespace
}  // namespace quorvel::server
