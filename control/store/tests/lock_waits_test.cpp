// The registry beside another process's connection (an operator's command
// while the server runs): a write of the server waits while the other
// connection holds the write lock, and goes through once it lets go.

#include <chrono>
#include <thread>

#include "control/store/devices.hpp"
#include "control/store/networks.hpp"
#include "control/store/run_as.hpp"
#include "control/store/sqlite.hpp"
#include "control/store/tests/store_fixture.hpp"

namespace quorvel::store {
namespace {

using namespace quorvel::store::testing;
using namespace std::chrono_literals;

class LockWaits : public StoreTest {};

// A machine's report of its accounts is read and then written: the read must
// not keep the write from waiting for the lock, as SQLite lets no write of a
// connection wait that still holds a read of its own.
TEST_F(LockWaits, AReportThatIsReadBeforeItIsWrittenWaitsForTheLock) {
  const auto machine = device_id(1);
  {
    auto s = store().lock();
    const auto network = value_of(store_create_network(s, "office", InitialPolicy::DenyAll, std::nullopt, t0_ms));
    value_of(store_enrol_device(s, network, machine, info("nas"), proto::DeviceKind::Agent, proto::Role::Member,
                                std::nullopt, {}, t0_ms));
    EXPECT_TRUE(value_of(store_save_run_as_report(s, machine, proto::Report{{}, "offline", 1})));
  }
  for (const char* problem : {"first", "second"}) {
    SCOPED_TRACE(problem);
    auto other = sql::Database::open(path());
    ASSERT_TRUE(other) << other.error().text();
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    std::thread command([&] {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(other->exec("COMMIT"));
    });
    const auto started = std::chrono::steady_clock::now();
    auto s = store().lock();
    const auto saved = store_save_run_as_report(s, machine, proto::Report{{}, std::string(problem), 2});
    const auto waited = std::chrono::steady_clock::now() - started;
    command.join();
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_TRUE(*saved);
    EXPECT_GE(waited, 250ms);
  }
}

}  // namespace
}  // namespace quorvel::store
