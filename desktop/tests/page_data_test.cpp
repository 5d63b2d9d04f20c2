// Page data that renews itself: when a load is due (first draw, back into
// view, the link connecting or leaving, its change count, 20 seconds), one
// load at a time, a failure that keeps the last value; and the Machines
// page's offers, which follow the control plane while the page shows.

#include "desktop/state/page_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "control/world/world.hpp"
#include "desktop/tests/app_fixture.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/window/headless.hpp"
#include "mesh/join_ticket.hpp"
#include "mesh/names/subnets.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Loads whose outcomes the test hands out one at a time.
struct Loads {
  std::mutex mutex;
  std::deque<Result<int>> outcomes;
  std::atomic<int> started{0};
  Channel<int> go{16};

  static Task<Result<int>> run(Loads* loads) {
    ++loads->started;
    auto waiting = loads->go.recv();
    (void)co_await std::move(waiting);
    std::lock_guard lock(loads->mutex);
    auto out = std::move(loads->outcomes.front());
    loads->outcomes.pop_front();
    co_return out;
  }
  auto load() {
    return [this](std::shared_ptr<p2p::Endpoint>, proto::EndpointId) { return run(this); };
  }
  void finish(Result<int> outcome) {
    {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(outcome));
    }
    (void)go.try_send(0);
  }
};

struct Drawn {
  Drawn() : state(runtime.io().get_executor(), {}, proto::DeviceInfo{}) {
    state.endpoint = must(p2p::Endpoint::bind(runtime.io().get_executor(), crypto::SecretKey::generate(), {},
                                              p2p::testing::loopback_options()));
    state.link.control = proto::EndpointId{};
    state.link.state.status = LinkStatus::connected;
  }
  ~Drawn() {
    data.job.reset();
    runtime.block_on(state.endpoint->close());
  }
  // One draw in the frame after the last one.
  bool draw(Clock::time_point now) {
    ui.frames = ++frame;
    return refresh_page_data(data, state, ui, loads.load(), now);
  }
  // Draws until the running load's outcome was taken.
  bool draw_until_taken(Clock::time_point now) {
    const auto give_up = Clock::now() + 30s;
    const auto error = data.error;
    while (Clock::now() < give_up) {
      const bool delivered = draw(now);
      // Taken: the handle is gone, or a failure came and a wished-for load
      // took its place.
      if (!data.job || delivered || data.error != error) return delivered;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Runtime runtime{RuntimeOptions{2, 2}};
  HeadlessUi ui;
  AppState state;
  PageData<int> data;
  Loads loads;
  std::uint64_t frame = 0;
};

TEST(PageData, LoadsWhenDueAndOneAtATime) {
  Drawn p;
  const auto t0 = Clock::now();
  // Outside a network nothing starts; the first draw with the control
  // plane's id does.
  p.state.link.control.reset();
  p.draw(t0);
  EXPECT_EQ(p.loads.started, 0);
  EXPECT_FALSE(p.data.job);
  p.state.link.control = proto::EndpointId{};
  p.draw(t0);
  ASSERT_TRUE(p.data.job);
  p.loads.finish(7);
  EXPECT_TRUE(p.draw_until_taken(t0));
  EXPECT_EQ(p.data.value, 7);
  EXPECT_EQ(p.loads.started, 1);
  EXPECT_GE(p.ui.repaint->later.load(), 1) << "the time trigger keeps the page drawn";

  // Drawn every frame without a change: exactly 20 s later is not due yet.
  p.draw(t0 + 20s);
  EXPECT_FALSE(p.data.job);
  p.draw(t0 + 20s + 1ms);
  ASSERT_TRUE(p.data.job);

  // While it runs, every trigger only keeps the wish; the next load starts
  // in the call that takes this one's outcome. A failure keeps the value.
  const auto t1 = t0 + 20s + 1ms;
  p.state.link.changes += 1;
  p.draw(t1);
  p.state.link.state.status = LinkStatus::reconnecting;
  p.draw(t1);
  EXPECT_TRUE(p.data.wanted);
  p.loads.finish(fail("the control plane does not answer"));
  EXPECT_FALSE(p.draw_until_taken(t1));
  EXPECT_EQ(p.data.value, 7);
  EXPECT_EQ(p.data.error, "the control plane does not answer");
  ASSERT_TRUE(p.data.job) << "the wished-for load started at once";
  EXPECT_FALSE(p.data.wanted);
  p.loads.finish(8);
  EXPECT_TRUE(p.draw_until_taken(t1));
  EXPECT_EQ(p.data.value, 8);
  EXPECT_FALSE(p.data.error) << "a success clears the error";
  EXPECT_EQ(p.loads.started, 3);

  // Each trigger on its own.
  struct Case {
    const char* what;
    std::function<void(Drawn&)> change;
  };
  const std::vector<Case> cases{
      {"nothing changed", [](Drawn&) {}},
      {"the change count moved", [](Drawn& q) { q.state.link.changes += 1; }},
      {"the link connected again", [](Drawn& q) { q.state.link.state.status = LinkStatus::connected; }},
      {"the link left connected", [](Drawn& q) { q.state.link.state.status = LinkStatus::reconnecting; }},
      {"the page was hidden for a frame", [](Drawn& q) { q.frame += 1; }},
  };
  for (const auto& c : cases) {
    p.draw(t1);  // settles on the current state
    ASSERT_FALSE(p.data.job) << c.what;
    const int before = p.loads.started;
    c.change(p);
    p.draw(t1);
    const bool due = std::string_view(c.what) != "nothing changed";
    EXPECT_EQ(p.data.job.has_value(), due) << c.what;
    if (p.data.job) {
      p.loads.finish(before);
      EXPECT_TRUE(p.draw_until_taken(t1)) << c.what;
    }
  }
}

TEST(PageData, DroppingThePageCancelsItsLoad) {
  Drawn p;
  p.draw(Clock::now());
  ASSERT_TRUE(p.data.job);
  const auto give_up = Clock::now() + 30s;
  while (p.loads.started == 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(p.loads.started, 1);
  const int repaints = p.ui.repaint->now;
  p.data = PageData<int>{};
  p.loads.finish(9);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.ui.repaint->now, repaints) << "a cancelled load asks for no frame";
}

// The Machines page of an admin shows the network a machine offers behind
// it as soon as the control plane has it, and refusing it there takes the
// card away.
TEST(PageData, TheMachinesPageFollowsTheOffersOfMachines) {
  testing::TestApp t;
  quorvel::testing::World world(t.runtime.io().get_executor());
  auto nas = t.runtime.block_on(world.join_machine("nas"));
  t.app->state.events.push_back(
      app_event::JoinWithTicket{mesh::encode_join_ticket(world.ticket(proto::DeviceKind::Client, proto::Role::Admin))});
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }))
      << t.app->state.link.state.text;
  ASSERT_TRUE(t.frames_until([&] { return t.app->machines.offers.value.has_value(); }));
  EXPECT_FALSE(t.ui.shows("offers 192.168.7.0/24"));

  const mesh::names::Link machine{nas.client, world.net};
  const auto subnet = *proto::Subnet::parse("192.168.7.0/24");
  auto offered = t.runtime.block_on(
      mesh::names::ask_subnets(machine, proto::subnet_request::Offer{{subnet}}, std::chrono::seconds(20)));
  ASSERT_TRUE(offered) << offered.error().text();
  // The control plane's watch has no news of offers: the page loads again
  // when it comes back into view (or after its 20 seconds), here when the
  // window that was hidden shows again.
  t.app->hide_window(t.ui);
  t.frame();
  t.frame();
  t.frame();
  t.app->show_window(t.ui);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("nas offers 192.168.7.0/24"); }, 10s))
      << t.app->machines.offers.error.value_or("");
  EXPECT_TRUE(t.ui.shows("This needs rules that admins sign. Turn that on under Network, Who decides."));

  // Approving needs signed rules: the button is off and asks nothing.
  const auto has_toast = [&](const std::string& text) {
    return std::any_of(t.app->state.toasts.begin(), t.app->state.toasts.end(),
                       [&](const Toast& toast) { return toast.text == text; });
  };
  EXPECT_FALSE(t.ui.click_on(*t.app, "Approve")) << "Approve is off";
  const DrawnItem* approve = nullptr;
  for (const auto& item : drawn_items())
    if (item.label == "Approve") approve = &item;
  ASSERT_TRUE(approve) << "Approve is shown";
  t.ui.click(*t.app, (approve->min.x + approve->max.x) / 2, (approve->min.y + approve->max.y) / 2);
  EXPECT_FALSE(t.app->machines.offer_job) << "nothing was asked of the control plane";
  EXPECT_TRUE(t.ui.shows("nas offers 192.168.7.0/24"));

  // An admin has the administration entries and all six Network tabs.
  EXPECT_TRUE(t.ui.shows("Administration"));
  t.app->state.events.push_back(app_event::OpenPage{Page::names});
  t.frame();
  t.frame();
  EXPECT_EQ(t.app->page, Page::network);
  EXPECT_EQ(t.app->network_tab, NetworkTab::names);
  EXPECT_TRUE(t.ui.shows("DNS for the computers of your network"));
  EXPECT_TRUE(t.ui.shows("Who decides"));
  t.app->state.events.push_back(app_event::OpenPage{Page::machines});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("nas offers 192.168.7.0/24"); }, 10s));

  ASSERT_TRUE(t.ui.click_on(*t.app, "Refuse"));
  ASSERT_TRUE(
      t.frames_until([&] { return !t.ui.shows("nas offers 192.168.7.0/24") && !t.app->machines.offer_job; }, 10s));
  ASSERT_TRUE(t.app->machines.offers.value);
  const auto& every = t.app->machines.offers.value->offers;
  EXPECT_TRUE(std::all_of(every.begin(), every.end(), [](const proto::Offer& o) { return o.refused; }));
  EXPECT_TRUE(has_toast("192.168.7.0/24 behind nas is refused"));
  t.app->on_exit();
  t.runtime.block_on(world.stop());
}

}  // namespace
}  // namespace quorvel::desktop
