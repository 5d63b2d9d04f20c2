// The Activity page against the test world: an admin's app reads the
// network's audit trail from the control plane, shows the records of the
// machine and of the control plane as sentences, narrows them by machine,
// opens a record's details, and checks the whole log on this computer. A
// byte changed in the control server's store is found by the check and
// named on the page, and nothing else is marked as failed.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>

#include "control/store/audit.hpp"
#include "control/store/sqlite.hpp"
#include "control/world/control_watch.hpp"
#include "desktop/activity/activity_jobs.hpp"
#include "desktop/activity/check_tips.hpp"
#include "desktop/people/access_jobs.hpp"
#include "desktop/state/page_client.hpp"
#include "mesh/control/admin_view.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/rules/audit_record.hpp"
#include "mesh/rules/keeper.hpp"
#include "crypto/encoding.hpp"
#include "desktop/activity/activity_record.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/tests/env_for.hpp"
#include "desktop/tests/served_app.hpp"
#include "mesh/session/agent_requests.hpp"
#include "p2p/core.hpp"
#include "p2p/relay/client.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

proto::AgentRequest list_root() { return proto::agent_request::Exec{{"ls", "-l", "/"}, std::nullopt, 0, 0}; }
proto::AgentRequest stat_etc() { return proto::agent_request::Stat{"/etc"}; }

struct ActivityWorld {
  ActivityWorld() : s(options()) {}
  static testing::ServedOptions options() {
    testing::ServedOptions o;
    o.role = proto::Role::Admin;
    return o;
  }
  // The person runs a command and looks at a folder on nas; both reach the
  // control plane's trail from the machine.
  std::optional<std::string> start_with_records() {
    if (auto problem = s.start()) return problem;
    return make_records();
  }
  std::optional<std::string> make_records() {
    auto& app = *s.app->app;
    auto conn = s.runtime.block_on(daemon::testing::admitted_connection(*app.state.endpoint, s.machine->id()));
    if (!conn) return "no connection to nas";
    for (auto* make : {&list_root, &stat_etc}) {
      auto answer = s.runtime.block_on(daemon::testing::ask_agent(*conn, make()));
      if (!answer) return "nas did not answer: " + answer.error().text();
      if (auto* error = std::get_if<proto::agent_answer::Error>(&*answer)) return "nas refused: " + error->body.message;
    }
    conn->close(0, "done");
    // The machine ships its records on its watch; on a busy computer that has
    // taken up to a minute.
    const auto until = std::chrono::steady_clock::now() + 120s;
    // The store is held only while it is read: the control server takes it
    // on its network threads to file the records, and a wait that held it
    // through the pause would keep them from it for good.
    const auto filed = [&] {
      auto locked = s.world.server().lock_store();
      store::AuditQuery query;
      query.source = "nas";
      auto entries = store::store_query_audit(locked, s.world.network, query);
      return entries && entries->size() >= 2;
    };
    while (std::chrono::steady_clock::now() < until) {
      if (filed()) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    std::string lines;
    for (const auto& l : s.machine->audit_lines()) lines += l.substr(0, 160) + "\n";
    return "the machine's records did not reach the control plane; its log:\n" + lines +
           s.machine->err().substr(s.machine->err().size() > 3000 ? s.machine->err().size() - 3000 : 0);
  }
  // Whether the machine's log says `text` within `limit`.
  bool machine_says(std::string_view text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (s.machine->err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  testing::TestApp& t() { return *s.app; }
  ActivityPageState& page() { return s.app->app->activity; }

  testing::ServedApp s;
};

TEST(Activity, TheRecordsReadAsSentencesByDayAndAFilterByMachineNarrowsThem) {
  ActivityWorld w;
  if (auto problem = w.start_with_records()) FAIL() << *problem;
  auto& t = w.t();
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Activity"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("ran ls -l / on nas") && t.ui.shows("Keep: Keep forever"); }, 30s))
      << w.page().error.value_or("") << " records: " << w.page().records.size();
  t.frame();
  EXPECT_TRUE(t.ui.shows("looked at /etc on nas"));
  // The machine's join, written by the control plane, and the day's header.
  EXPECT_TRUE(t.ui.shows("nas joined as"));
  EXPECT_TRUE(t.ui.shows("Today") || t.ui.shows(" records"));
  for (const auto& r : w.page().records) EXPECT_TRUE(r.signature_valid) << r.entry.id;

  // Only nas: the control plane's own records go, and the fetch asked for nas.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Machine: All machines"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "nas"));
  ASSERT_TRUE(t.frames_until([&] { return w.page().next != 0 && !t.ui.shows("nas joined as"); }, 30s));
  EXPECT_TRUE(t.ui.shows("ran ls -l / on nas"));
  for (const auto& r : w.page().records) EXPECT_EQ(r.machine(), std::optional<std::string>("nas"));

  // A record's details: the command's words, the machine, a valid signature.
  ASSERT_TRUE(t.ui.click_on(*t.app, "ran ls -l / on nas"));
  t.frame();
  EXPECT_TRUE(t.ui.shows("Program: ls"));
  EXPECT_TRUE(t.ui.shows("Arguments: -l"));
  EXPECT_TRUE(t.ui.shows("Machine: nas"));
  EXPECT_TRUE(t.ui.shows("Signature: Valid"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Copy details"));
  EXPECT_NE(t.ui.clipboard.find("Program: ls\nArguments: -l\n: /\n"), std::string::npos) << t.ui.clipboard;

  // The kind narrows on this computer only: no fetch starts.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Kind: All activity"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Files"));
  t.frame();
  EXPECT_FALSE(w.page().first_job.has_value());
  EXPECT_TRUE(t.ui.shows("looked at /etc on nas"));
  EXPECT_FALSE(t.ui.shows("ran ls -l / on nas"));
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// Every thread of an io_context waits, from its construction to its end,
// so that nothing served on it reads or answers meanwhile.
class HeldThreads {
 public:
  HeldThreads(boost::asio::io_context& io, int threads) : threads_(threads) {
    for (int i = 0; i < threads; ++i)
      boost::asio::post(io, [held = held_, released = released_] {
        held->fetch_add(1);
        released.wait();
      });
  }
  ~HeldThreads() { release_.set_value(); }
  bool all_held(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (held_->load() < threads_) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  int threads_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The control plane falls silent for longer than a connection may stay
// quiet: the machine loses it, comes back by itself once it answers again,
// and what is done on the machine afterwards reaches the trail.
TEST(Activity, AMachineThatLostASilentControlPlaneComesBackOnceItAnswersAndItsRecordsArrive) {
  ActivityWorld w;
  if (auto problem = w.s.start()) FAIL() << *problem;
  {
    // The control server runs on the world's two network threads.
    HeldThreads held(w.s.runtime.io(), 2);
    ASSERT_TRUE(held.all_held(30s));
    ASSERT_TRUE(w.machine_says("lost the control plane", 90s)) << w.s.machine->err();
  }
  ASSERT_TRUE(w.machine_says("reconnected to the control plane", 60s)) << w.s.machine->err();
  if (auto problem = w.make_records()) FAIL() << *problem;
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// A control plane whose process is killed says nothing: its socket and its
// relay connection are gone at once. The machine (quorveld run) and the
// app lose it within seconds, once its relay says it is not there, not
// after the half minute of a silent connection.
TEST(Activity, AControlPlaneThatWasKilledIsLostByTheMachineAndTheAppWithinSeconds) {
  ActivityWorld w;
  if (auto problem = w.s.start()) FAIL() << *problem;
  auto& t = w.t();
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::connected; }, 60s));
  const auto core = w.s.world.control_endpoint()->core();
  auto vanish = [core]() -> Task<void> {
    core->closed = true;
    core->socket.close();
    if (auto client = core->home->client()) client->close();
    co_return;
  };
  boost::asio::co_spawn(core->strand, std::move(vanish), boost::asio::use_future).get();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.machine_says("lost the control plane", 60s)) << w.s.machine->err();
  const auto machine_took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(t.frames_until([&] { return t.app->state.link.state.status == LinkStatus::reconnecting; }, 60s));
  const auto app_took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(machine_took, 15s) << std::chrono::duration<double>(machine_took).count() << " s";
  EXPECT_LT(app_took, 15s) << std::chrono::duration<double>(app_took).count() << " s";
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// A computer in no network has no log to read: the Activity page says so
// instead of loading for ever, and the Map draws this computer alone.
TEST(Activity, WithoutANetworkTheActivityPageSaysWhyAndTheMapDrawsThisComputerAlone) {
  testing::TestApp t;
  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Not in a network yet"); }, 30s));
  EXPECT_TRUE(t.ui.shows("Join a network or start one. Who did what on its machines appears here."));
  EXPECT_FALSE(t.app->activity.first_job.has_value());
  EXPECT_FALSE(t.ui.shows("Nothing has happened yet"));
  // The tools that need the log are drawn disabled (with their reason).
  for (const char* tool : {"Verify log", "Clear"}) {
    const auto& items = drawn_items();
    const auto it = std::find_if(items.begin(), items.end(), [&](const DrawnItem& i) { return i.label == tool; });
    ASSERT_NE(it, items.end()) << tool;
    EXPECT_FALSE(it->clickable) << tool;
  }

  // The map has this computer's own connections alone, and fetches nothing.
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("node This computer"); }, 30s));
  EXPECT_FALSE(t.app->map_tab.fetch_job.has_value());
}

// Leaving the network takes its records and its map with it: the Activity
// page says this computer is in no network, and the map holds this
// computer alone, not what its old network held.
TEST(Activity, LeavingTheNetworkTakesItsActivityAndItsMapWithIt) {
  ActivityWorld w;
  if (auto problem = w.s.start()) FAIL() << *problem;
  auto& t = w.t();
  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("nas joined as"); }, 30s))
      << w.page().error.value_or("") << " records: " << w.page().records.size();
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("node nas"); }, 30s));

  t.app->state.events.push_back(app_event::LeftNetwork{});
  ASSERT_TRUE(t.frames_until([&] { return !t.app->state.link.network_id; }, 30s));
  t.app->state.events.push_back(app_event::OpenNetworkTab{NetworkTab::map});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("node This computer"); }, 30s));
  EXPECT_FALSE(t.ui.shows("node nas"));
  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Not in a network yet"); }, 30s));
  EXPECT_FALSE(t.ui.shows("nas joined as"));
  EXPECT_TRUE(w.page().records.empty());
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

TEST(Activity, ClearHidesTheListOnThisComputerUntilShowAllAgain) {
  ActivityWorld w;
  if (auto problem = w.start_with_records()) FAIL() << *problem;
  auto& t = w.t();
  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  ASSERT_TRUE(
      t.frames_until([&] { return t.ui.shows("ran ls -l / on nas") && t.ui.shows("Keep: Keep forever"); }, 30s));
  t.frame();
  ASSERT_TRUE(t.app->state.link.network_id.has_value());
  const std::string key = crypto::to_hex(*t.app->state.link.network_id);
  ASSERT_TRUE(t.ui.click_on(*t.app, "Clear"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Nothing new since you cleared the list"); }, 30s));
  EXPECT_TRUE(t.ui.shows("Only activity since you cleared the list on "));
  EXPECT_FALSE(t.ui.shows("ran ls -l / on nas"));
  // The marker is this computer's own: in the preferences, the store untouched.
  const auto& cleared = t.app->state.settings.prefs.activity_cleared;
  ASSERT_TRUE(cleared.contains(key));
  EXPECT_TRUE(load_prefs_file(t.app->state.settings.state_dir).activity_cleared.contains(key));
  {
    auto locked = w.s.world.server().lock_store();
    store::AuditQuery query;
    query.source = "nas";
    auto entries = store::store_query_audit(locked, w.s.world.network, query);
    ASSERT_TRUE(entries.has_value());
    EXPECT_GE(entries->size(), 2u);
  }
  // The notice row's own "Show all again", beside its sentence (the tools
  // and the empty state hold one of the same words).
  const DrawnItem* notice = nullptr;
  const DrawnItem* button = nullptr;
  for (const auto& item : drawn_items())
    if (item.label.starts_with("Only activity since you cleared the list on ")) notice = &item;
  ASSERT_NE(notice, nullptr);
  for (const auto& item : drawn_items())
    if (item.clickable && item.label == "Show all again" && item.min.y < notice->max.y && item.max.y > notice->min.y)
      button = &item;
  ASSERT_NE(button, nullptr);
  t.ui.click(*t.app, (button->min.x + button->max.x) / 2, (button->min.y + button->max.y) / 2);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("ran ls -l / on nas"); }, 30s))
      << "marker still set: " << cleared.contains(key);
  EXPECT_FALSE(t.ui.shows("Only activity since you cleared the list on "));
  EXPECT_FALSE(load_prefs_file(t.app->state.settings.state_dir).activity_cleared.contains(key));
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

std::string check_text(const ActivityPageState& page) {
  if (!page.log_check) return "no check";
  if (auto* f = std::get_if<LogCheckState::NotFinished>(&page.log_check->state)) return "did not finish: " + f->error;
  if (auto* r = std::get_if<LogCheckReport>(&page.log_check->state)) {
    std::string out = "problems:";
    for (const auto& p : r->problems) out += " [" + p.source + " " + std::to_string(p.seq) + " " + p.message + "]";
    return out;
  }
  return "running";
}

TEST(Activity, TheLogCheckPassesAndNamesTheOneRecordChangedInTheStore) {
  ActivityWorld w;
  if (auto problem = w.start_with_records()) FAIL() << *problem;
  auto& t = w.t();
  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  // The tools stand still once the keep period has come too.
  ASSERT_TRUE(
      t.frames_until([&] { return t.ui.shows("ran ls -l / on nas") && t.ui.shows("Keep: Keep forever"); }, 30s));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Verify log"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("The log is intact"); }, 30s)) << check_text(w.page());
  EXPECT_TRUE(t.ui.shows("Network changes: ")) << "one line per source";
  EXPECT_TRUE(t.ui.shows("\nnas: "));
  EXPECT_TRUE(w.page().problems.empty());

  // One letter of the machine's join, as the control plane wrote it, changed
  // in the store.
  std::uint64_t changed = 0;
  {
    auto locked = w.s.world.server().lock_store();
    auto& db = locked.db();
    std::vector<std::uint8_t> blob;
    {
      auto stmt = db.prepare("SELECT id, record FROM audit WHERE source = x'' ORDER BY id");
      ASSERT_TRUE(stmt.has_value());
      while (stmt->step().value_or(false)) {
        auto b = stmt->blob(1);
        const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
        if (text.find("nas joined") != std::string_view::npos) {
          changed = stmt->uint64(0);
          blob = std::move(b);
          break;
        }
      }
    }
    ASSERT_NE(changed, 0u);
    const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
    blob[text.find("nas joined") + 4] = 'J';
    ASSERT_TRUE(db.execute("UPDATE audit SET record = ?1 WHERE id = ?2", blob, changed).has_value());
  }
  ASSERT_TRUE(t.ui.click_on(*t.app, "Dismiss"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Verify log"));
  // The changed record fails its signature, and it is not the one the
  // last check saw there.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("The log failed the check: 2 problems"); }, 30s))
      << check_text(w.page());
  EXPECT_TRUE(t.ui.shows("Network changes, record "));
  EXPECT_TRUE(t.ui.shows(": the signature does not verify"));
  EXPECT_TRUE(t.ui.shows(": was here at the last check and has been deleted or replaced since"));
  ASSERT_EQ(w.page().problems.size(), 1u);
  EXPECT_EQ(w.page().problems.begin()->first, changed);

  // The page fetches again and judges every record: only the changed one fails.
  ASSERT_TRUE(t.frames_until([&] { return w.page().next != 0 && !w.page().first_job; }, 30s));
  std::vector<std::uint64_t> failing;
  for (const auto& r : w.page().records)
    if (record_problem(w.page().problems, r)) failing.push_back(r.entry.id);
  EXPECT_EQ(failing, std::vector<std::uint64_t>{changed});
  ASSERT_TRUE(t.ui.click_on(*t.app, "Show these records"));
  t.frame();
  t.frame();
  EXPECT_EQ(w.page().matching, 1u);
  EXPECT_TRUE(t.ui.shows("nas Joined as"));
  EXPECT_FALSE(t.ui.shows("ran ls -l / on nas"));
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// HOME for one test, so that the export lands in a folder of the test's
// (and the folder settings are read from under it).
struct HomeFor {
  explicit HomeFor(const std::filesystem::path& home)
      : home_var("HOME", home.string()), config_var("XDG_CONFIG_HOME", std::nullopt) {}
  testing::EnvFor home_var, config_var;
};

TEST(Activity, TheExportSavesTheMatchingRecordsAndAShorterKeepPeriodIsAskedFirst) {
  quorvel::testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".config");
  std::filesystem::create_directories(home.path() / "Fetched");
  {
    std::ofstream dirs(home.path() / ".config" / "user-dirs.dirs");
    dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  }
  HomeFor scoped(home.path());
  ActivityWorld w;
  if (auto problem = w.start_with_records()) FAIL() << *problem;
  auto& t = w.t();
  t.app->state.events.push_back(app_event::ActivityAt{"nas"});
  ASSERT_TRUE(t.frames_until(
      [&] { return t.ui.shows("ran ls -l / on nas") && w.page().next != 0 && t.ui.shows("Keep: Keep forever"); }, 30s));
  t.frame();
  const std::size_t shown = w.page().matching;
  ASSERT_TRUE(t.ui.click_on(*t.app, "Export"));
  ASSERT_TRUE(t.frames_until([&] { return !w.page().export_job.has_value(); }, 30s));
  ASSERT_FALSE(t.app->state.toasts.empty());
  const std::string toast = t.app->state.toasts.back().text;
  const auto at = toast.find(" saved to ");
  ASSERT_NE(at, std::string::npos) << toast;
  EXPECT_EQ(toast.substr(0, at), std::to_string(shown) + " records");
  const std::filesystem::path file = toast.substr(at + 10);
  EXPECT_EQ(file.parent_path(), home.path() / "Fetched");
  EXPECT_TRUE(file.filename().string().starts_with("quorvel-activity-"));
  // Python's csv reader takes it, with the same rows: nas's records only.
  auto read = quorvel::testing::run(
      home.path(),
      {"-c",
       "import csv,sys; rows=list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')));"
       "print(len(rows)-1, rows[0][4], sorted(set(r[4] for r in rows[1:])), rows[1][8], "
       "sorted(set(r[7] for r in rows[1:])))",
       file.string()},
      {}, "/usr/bin/python3");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, std::to_string(shown) + " machine ['nas'] true ['true']\n");

  // Keeping activity for a shorter time asks first; cancelling changes nothing.
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Keep: Keep forever"); }, 30s));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep: Keep forever"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep 30 days"));
  t.frame();
  t.frame();
  EXPECT_TRUE(t.ui.shows("Keep activity for 30 days?"));
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep for 30 days"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Keep: Keep 30 days"); }, 30s));
  {
    auto locked = w.s.world.server().lock_store();
    auto stmt = locked.db().prepare("SELECT keep_activity_days FROM networks WHERE id = ?1");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, w.s.world.network);
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->int64(0), 30);
  }
  // Longer again applies at once.
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep: Keep 30 days"));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Keep forever"));
  t.frame();
  EXPECT_FALSE(t.ui.shows("Keep activity for"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("Keep: Keep forever"); }, 30s));
  EXPECT_EQ(t.app->state.toasts.back().text, "Activity is kept forever");
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// A log of more records than the control plane gives in one answer: the
// check reads every one of them, and names the record changed in the store
// far past the first answer; the export, long enough to be built on more
// than one thread, holds every record.
TEST(Activity, ALogOfManyAnswersIsCheckedAndExportedWhole) {
  quorvel::testing::TempDir home;
  HomeFor scoped(home.path());
  ActivityWorld w;
  if (auto problem = w.s.start()) FAIL() << *problem;
  constexpr int written = 4500;
  std::uint64_t total = 0, changed_seq = 0;
  {
    auto locked = w.s.world.server().lock_store();
    auto tx = store::sql::Transaction::begin(locked.db());
    ASSERT_TRUE(tx.has_value());
    const std::uint64_t now = wall_now_ms();
    const auto& key = w.s.world.control_endpoint()->secret_key();
    for (int i = 0; i < written; ++i)
      ASSERT_TRUE(store::store_record_control_audit(locked, w.s.world.network, std::nullopt,
                                                    "changed setting " + std::to_string(i),
                                                    now - static_cast<std::uint64_t>(written - i) * 1000, &key)
                      .has_value());
    ASSERT_TRUE(tx->commit().has_value());
    // One letter of a record near the end, past the first answers.
    auto& db = locked.db();
    auto stmt =
        db.prepare("SELECT id, record, seq FROM audit WHERE instr(record, CAST('changed setting 2400' AS BLOB)) > 0");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value_or(false));
    const std::uint64_t changed = stmt->uint64(0);
    changed_seq = stmt->uint64(2);
    auto blob = stmt->blob(1);
    const std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
    blob[text.find("changed setting 2400")] = 'C';
    ASSERT_TRUE(db.execute("UPDATE audit SET record = ?1 WHERE id = ?2", blob, changed).has_value());
    auto count = db.prepare("SELECT count(*) FROM audit WHERE network = ?1");
    ASSERT_TRUE(count.has_value());
    count->bind(1, w.s.world.network);
    ASSERT_TRUE(count->step().value_or(false));
    total = count->uint64(0);
  }
  ASSERT_GT(total, static_cast<std::uint64_t>(written));

  auto& t = w.t();
  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  ASSERT_TRUE(t.frames_until([&] { return w.page().next != 0 && t.ui.shows("Keep: Keep forever"); }, 30s));
  t.frame();
  ASSERT_TRUE(t.ui.click_on(*t.app, "Verify log"));
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("The log failed the check: 1 problem"); }, 60s))
      << check_text(w.page());
  const auto& report = std::get<LogCheckReport>(w.page().log_check->state);
  EXPECT_EQ(report.checked, total);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].seq, changed_seq);

  ASSERT_TRUE(t.ui.click_on(*t.app, "Export"));
  ASSERT_TRUE(t.frames_until([&] { return !w.page().export_job.has_value(); }, 60s));
  ASSERT_FALSE(t.app->state.toasts.empty());
  const std::string toast = t.app->state.toasts.back().text;
  EXPECT_TRUE(toast.starts_with(std::to_string(total) + " records saved to ")) << toast;
  // Every record once, newest first, and only the changed one with a
  // signature that does not verify.
  const std::string file = toast.substr(toast.find(" saved to ") + 10);
  auto read = quorvel::testing::run(
      home.path(),
      {"-c",
       "import csv,sys; rows=list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))[1:];"
       "print(len(rows), len(set(r[12] for r in rows)), all(a[0] >= b[0] for a, b in zip(rows, rows[1:])),"
       " [(r[4], r[10]) for r in rows if r[7] != 'true'])",
       file},
      {}, "/usr/bin/python3");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, fmt::format("{} {} True [('control', '{}')]\n", total, total, changed_seq));
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// What one check saw is what the next holds the log to, also when the app
// was closed in between: the control plane's newest record deleted from its
// store since is found, though every record left is sound.
TEST(Activity, TheLogCheckFindsARecordDeletedSinceTheLastCheckAlsoAfterTheAppStartedAgain) {
  ActivityWorld w;
  if (auto problem = w.start_with_records()) FAIL() << *problem;
  auto open_and_check = [&](const std::string& outcome) {
    auto& t = w.t();
    t.app->state.events.push_back(app_event::OpenPage{Page::activity});
    if (!t.frames_until([&] { return t.ui.shows("ran ls -l / on nas") && t.ui.shows("Keep: Keep forever"); }, 30s))
      return std::string("the page did not load");
    t.frame();
    if (!t.ui.click_on(*t.app, "Verify log")) return std::string("no Verify log");
    if (!t.frames_until([&] { return t.ui.shows(outcome); }, 60s)) return "not " + outcome + ": " + check_text(w.page());
    return std::string();
  };
  ASSERT_EQ(open_and_check("The log is intact"), "");
  const auto tips_file = w.s.desk.state / check_tips_file;
  ASSERT_TRUE(std::filesystem::exists(tips_file));

  std::uint64_t seq = 0;
  {
    auto locked = w.s.world.server().lock_store();
    auto& db = locked.db();
    auto stmt = db.prepare("SELECT seq FROM audit WHERE source = x'' ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    seq = stmt->uint64(0);
    ASSERT_TRUE(db.execute("DELETE FROM audit WHERE id = (SELECT MAX(id) FROM audit WHERE source = x'')").has_value());
  }
  // The app closes and starts again on the same state folder.
  w.s.app.reset();
  w.s.app = std::make_unique<testing::TestApp>(testing::AppOptions{.endpoint = testing::ServedApp::every_address()},
                                               w.s.desk.state);
  ASSERT_TRUE(w.t().frames_until([&] { return w.t().app->state.link.state.status == LinkStatus::connected; }));
  ASSERT_EQ(open_and_check("The log failed the check: 1 problem"), "");
  EXPECT_TRUE(w.t().ui.shows(fmt::format("Network changes, record {}, ", seq)));
  EXPECT_TRUE(w.t().ui.shows(": was here at the last check and has been deleted or replaced since"));
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

// The check holds each machine's post-quantum signatures to the key that
// the network's verified rules record for it, as this device keeps them.
TEST(Activity, TheLogCheckHoldsAMachinesPostQuantumSignatureToTheKeyTheRulesRecord) {
  Runtime runtime(RuntimeOptions{2, 4});
  quorvel::testing::World world(runtime.io().get_executor());
  runtime.block_on(world.ready());
  world.add_person("carol@example.com", proto::Role::Admin);
  auto desk = runtime.block_on(world.join_app("carol@example.com", "desk"));
  auto lab = runtime.block_on(world.join_machine("lab"));
  auto watch = runtime.block_on(
      quorvel::testing::ControlWatch::open(runtime.io().get_executor(), lab, quorvel::testing::info_of("lab")));
  ASSERT_TRUE(watch) << watch.error().text();
  proto::AuditRecord record;
  record.log = 1;
  record.seq = 1;
  record.time_ms = wall_now_ms();
  record.event = proto::audit_event::Rejected{};
  proto::SignedRecord signed_record{record, mesh::rules::sign_audit_record(record, lab.endpoint->secret_key(), true)};
  ASSERT_TRUE(runtime.block_on(watch->report(proto::stream_report::AuditRecords{{signed_record}})));
  const auto stored = [&] {
    auto locked = world.server().lock_store();
    store::AuditQuery query;
    query.source = "lab";
    auto entries = store::store_query_audit(locked, world.network, query);
    return entries && !entries->empty();
  };
  for (int i = 0; i < 1500 && !stored(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stored());

  auto check = [&] { return runtime.block_on(check_whole_log(desk.client, world.net, {}, nullptr)); };
  auto sound = check();
  ASSERT_TRUE(sound) << sound.error().text();
  EXPECT_TRUE(sound->problems.empty()) << "without rules the key is not held to any";

  // The rules this device verified record another key for lab.
  auto keeper = mesh::rules::shared_keeper(desk.id(), world.net, std::nullopt);
  auto rules = std::make_shared<mesh::rules::CheckedRules>();
  rules->headers.emplace_back();
  mesh::rules::PostQuantum pq;
  pq.keys.emplace_back(lab.id(), crypto::Hash{7});
  rules->document.pq = pq;
  {
    std::lock_guard lock(keeper->state_mutex);
    keeper->state.rules = rules;
  }
  auto held = check();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->problems.size(), 1u);
  EXPECT_EQ(held->problems[0].source, "lab");
  EXPECT_EQ(held->problems[0].message, "the post-quantum signature is by another key than the rules record");
  {
    std::lock_guard lock(keeper->state_mutex);
    keeper->state.rules.reset();
  }
  watch->end();
  runtime.block_on(world.stop());
}

// With signed rules the control plane names people by number in what it
// writes of a version; the page says a rule's removal in the same words as
// its adding.
TEST(Activity, ARulesRemovalReadsInTheSameWordsAsItsAddingWithSignedRules) {
  ActivityWorld w;
  w.s.runtime.block_on(w.s.world.sign(w.s.desk));
  if (auto problem = w.s.start()) FAIL() << *problem;
  auto& t = w.t();
  auto client = rules_client_of(t.app->state);
  ASSERT_TRUE(client && t.app->state.link.network_id);
  const auto network = *t.app->state.link.network_id;
  proto::RuleSpec spec{proto::selector::User{"carol@example.com"}, proto::selector::Device{"nas"},
                       proto::Permissions{proto::Permissions::shell}};
  auto added = w.s.runtime.block_on(add_rule_job(*client, network, new_rule::Access{spec}, {}));
  ASSERT_TRUE(added) << added.error().text();
  auto rules = w.s.runtime.block_on(mesh::list_rules(*client, network));
  ASSERT_TRUE(rules) << rules.error().text();
  std::optional<std::uint64_t> id;
  for (const auto& r : *rules)
    if (std::holds_alternative<proto::selector::Device>(r.spec.to)) id = r.id;
  ASSERT_TRUE(id);
  auto removed = w.s.runtime.block_on(mesh::remove_access_rule(*client, network, *id));
  ASSERT_TRUE(removed) << removed.error().text();

  t.app->state.events.push_back(app_event::OpenPage{Page::activity});
  const std::string words = fmt::format("rule {}: carol@example.com can open shells on nas", *id);
  ASSERT_TRUE(t.frames_until([&] { return t.ui.shows("removed " + words); }, 60s))
      << [&] {
           std::string out;
           for (const auto& r : w.page().records)
             if (const auto* c = std::get_if<proto::audit_event::Control>(&r.entry.signed_.record.event))
               out += c->action + "\n";
           return out;
         }();
  EXPECT_TRUE(t.ui.shows("added " + words));
  // The client holds the app's endpoint, whose timers live on the app's run time.
  client.reset();
  w.s.machine.reset();
  EXPECT_EQ(w.s.stop(), 0);
}

}  // namespace
}  // namespace quorvel::desktop
