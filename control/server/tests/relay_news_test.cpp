// Relays that a command beside the running server sets (it writes the store
// alone, from a connection of its own) reach the devices' watches from the
// running server: within seconds while it runs, and as its last word when it
// stops right after the change, so that the devices find it where it is
// once it runs again.

#include <gtest/gtest.h>

#include "control/store/server_settings.hpp"
#include "control/world/control_watch.hpp"

namespace quorvel::server {
namespace {

using namespace quorvel::testing;
using Texts = std::vector<std::string>;

TEST(RelayNews, RelaysSetBesideTheServerReachItsWatchesWhileItRunsAndAsItStops) {
  run([](auto ex) -> Task<void> {
    World w(ex);
    co_await w.ready();
    auto nas = co_await w.join_machine("nas");
    auto watch = co_await ControlWatch::open(ex, nas, info_of("nas"));
    CO_ASSERT_TRUE(watch);
    auto any = [](const auto&) { return true; };
    auto first = co_await watch->until(any);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->relays, Texts{w.relay_text()});
    auto beside = store::store_open(w.dir() / "control.db");
    CO_ASSERT_TRUE(beside);
    auto set = [&](const Texts& relays) {
      auto locked = (*beside)->lock();
      must(store::store_set_relays(locked, relays));
    };
    const Texts both{w.relay_text(), w.add_relay()};
    set(both);
    // The server looks every 2 s; without the look a watch waits up to 10
    // minutes for its next state.
    auto told =
        co_await with_timeout(std::chrono::seconds(20), watch->until([&](const auto& s) { return s.relays == both; }));
    EXPECT_TRUE(told) << told.error().text();
    set({both[1]});
    co_await w.restart_control();
    auto last = co_await watch->until([&](const auto& s) { return s.relays == Texts{both[1]}; });
    EXPECT_TRUE(last) << last.error().text();
    co_await w.stop();
  });
}

}  // namespace
}  // namespace quorvel::server
