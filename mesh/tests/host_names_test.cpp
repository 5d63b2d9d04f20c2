/*
 * Tests host lookups that fall back on addresses kept from earlier answers. A lookup goes through
 * Keeping to the resolver that a ResolverHandle currently holds, and good answers go into an
 * AddressKeeper, which writes them to a file once one has been loaded. The tests fill a
 * ScriptedResolver before asking and run time limits on a test clock, which a helper thread moves
 * while the lookup blocks the test's own thread. A reset swaps the resolver inside the handle,
 * while the keeper and the handle stay the same. The last test asks the real system resolver.
 */
#include "mesh/host_names.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/memory_stream.hpp"
#include "base/notifier.hpp"

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Addrs = std::vector<IpAddr>;

// For literals known to be addresses: the parse result is dereferenced unchecked.
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// A resolver that answers from a script: per name, the answers in turn; a
// name without (further) answers fails.
class ScriptedResolver final : public p2p::Resolver {
 public:
  // An empty address list is a successful answer, unlike error; hang suspends the question without
  // an answer.
  struct Answer {
    enum class Kind { addrs, error, hang } kind = Kind::addrs;
    Addrs addrs;
  };
  static Answer addrs(Addrs a) { return {Answer::Kind::addrs, std::move(a)}; }
  static Answer error() { return {Answer::Kind::error, {}}; }
  static Answer hang() { return {Answer::Kind::hang, {}}; }

  std::map<std::string, std::deque<Answer>> script;  // "4 name" and "6 name"
  std::vector<std::string> asked;
  // The number of questions suspended right now. The reset test waits for it to leave zero, so
  // that the reset falls in the middle of a question.
  int hanging = 0;
  int resets = 0;
  int cleared = 0;
  std::shared_ptr<ScriptedResolver> successor;  // what reset() gives

  std::string_view debug_name() const override { return "Scripted"; }
  Task<Result<Addrs>> lookup_ipv4(std::string host) override { return answer("4 " + host); }
  Task<Result<Addrs>> lookup_ipv6(std::string host) override { return answer("6 " + host); }
  Task<Result<std::vector<std::string>>> lookup_txt(std::string host) override {
    asked.push_back("txt " + host);
    co_return std::vector<std::string>{"v=1"};
  }
  void clear_cache() override { ++cleared; }
  // Without a successor the replacement has an empty script, so every address lookup on it fails.
  std::shared_ptr<p2p::Resolver> reset() override {
    ++resets;
    return successor ? successor : std::make_shared<ScriptedResolver>();
  }

 private:
  Task<Result<Addrs>> answer(std::string name) {
    asked.push_back(name);
    // operator[] adds an empty queue for an unknown name, so a name without a script and one whose
    // script is used up fail alike.
    auto& queue = script[name];
    if (queue.empty()) co_return fail("no such host");
    // Each answer is copied and removed before it is used, so a question asked again gets the next
    // one and a hang is not met twice.
    Answer a = queue.front();
    queue.pop_front();
    switch (a.kind) {
      case Answer::Kind::addrs:
        co_return a.addrs;
      case Answer::Kind::error:
        co_return fail("no such host");
      case Answer::Kind::hang:
        break;
    }
    ++hanging;
    // The count is lowered in a destructor because a hanging question normally ends by being
    // dropped while suspended, and then no later line of it runs.
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{hanging};
    // Nothing here notifies never_, so this wait ends only when the lookup is given up from
    // outside.
    co_await never_.wait(never_.epoch());
    co_return fail("woken");
  }
  Notifier never_;
};

struct Lookup {
  Result<Addrs> result;
  std::vector<Duration> limits;  // the time limits that ran out
};

// Runs one lookup on a test clock. When the inner resolver is to hang, a
// helper thread waits for the lookup's timer, notes its limit and lets the
// time pass.
Lookup look_up(Keeping& keeping, ScriptedResolver& inner, TestClock& clock, std::string host, bool v6 = false) {
  // Looks at the next scripted answer before the lookup consumes it. The key goes through host_key
  // because Keeping asks the resolver under that form of the name, so the script has to use it
  // too.
  const auto& queue = inner.script[(v6 ? "6 " : "4 ") + host_key(host)];
  bool hangs = !queue.empty() && queue.front().kind == ScriptedResolver::Answer::Kind::hang;
  Lookup l;
  std::thread helper;
  if (hangs) {
    // block_on keeps this thread busy, so another has to move the clock. It waits until the
    // lookup's timer is set, since only then is there a deadline to read: with 5 s on the timer it
    // notes 5 s and jumps there.
    helper = std::thread([&] {
      if (!clock.wait_for_sleepers(1)) return;
      l.limits.push_back(*clock.next_deadline() - clock.steady_now());
      clock.advance_to_next();
    });
  }
  l.result = block_on(v6 ? keeping.lookup_ipv6(host) : keeping.lookup_ipv4(host));
  // The helper writes to l.limits, so it has to be finished before l is returned.
  if (helper.joinable()) helper.join();
  return l;
}

std::string read_text(const fs::path& p) {
  // Binary mode, so that the tests compare the exact bytes of the file.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HostLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder; a leftover of the same name is removed first.
    dir = fs::temp_directory_path() / ("qv-host-lookup-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these members matters: they are initialized from top to bottom, so the clock and
  // the inner resolver must exist before the handle, and the handle and the keeper before keeping.
  fs::path dir;
  TestClock clock;
  AddressKeeper keeper;
  std::shared_ptr<ScriptedResolver> inner = std::make_shared<ScriptedResolver>();
  std::shared_ptr<p2p::ResolverHandle> handle = p2p::ResolverHandle::around(inner, clock);
  Keeping keeping{handle, keeper};
};

TEST_F(HostLookup, FailuresWithoutKeptAddressesWaitFiveSecondsAndKeepNothing) {
  // Three ways to get no address, each with its own result: a hang becomes timed_out after 5 s, an
  // error passes through with its text, and an empty answer stays a success. None of them makes an
  // entry.
  inner->script["4 relay.example.net"] = {ScriptedResolver::hang(), ScriptedResolver::error(),
                                          ScriptedResolver::addrs({})};
  auto timed_out = look_up(keeping, *inner, clock, "relay.example.net");
  ASSERT_FALSE(timed_out.result);
  EXPECT_EQ(timed_out.result.error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(timed_out.limits, std::vector<Duration>{5s});

  auto failed = look_up(keeping, *inner, clock, "relay.example.net");
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().text(), "no such host");

  auto empty = look_up(keeping, *inner, clock, "relay.example.net");
  ASSERT_TRUE(empty.result);
  EXPECT_TRUE(empty.result->empty());
  EXPECT_TRUE(keeper.entries().empty());
}

TEST_F(HostLookup, KeptAddressesStandInAfterOneAndAHalfSeconds) {
  keeper.load_relay_addresses(dir / "relay-addresses");
  Addrs first{ip("192.0.2.7"), ip("192.0.2.8")};
  // The first answer fills the keeper. The hang, the error and the empty answer after it must then
  // each give the kept list, and the hang only after 1.5 s instead of 5 s.
  inner->script["4 relay.example.net"] = {ScriptedResolver::addrs(first), ScriptedResolver::hang(),
                                          ScriptedResolver::error(), ScriptedResolver::addrs({})};
  EXPECT_EQ(*look_up(keeping, *inner, clock, "relay.example.net").result, first);
  std::string text = read_text(dir / "relay-addresses");
  EXPECT_EQ(text, "relay.example.net 192.0.2.7 192.0.2.8\n");

  auto timed_out = look_up(keeping, *inner, clock, "relay.example.net");
  EXPECT_EQ(*timed_out.result, first);
  EXPECT_EQ(timed_out.limits, std::vector<Duration>{1500ms});
  EXPECT_EQ(*look_up(keeping, *inner, clock, "relay.example.net").result, first);  // an error
  EXPECT_EQ(*look_up(keeping, *inner, clock, "relay.example.net").result, first);  // an empty answer
  EXPECT_EQ(keeper.kept_ipv4("relay.example.net"), first);
  // Answers from the kept list are not new knowledge: neither the entry nor the file changes.
  EXPECT_EQ(read_text(dir / "relay-addresses"), text);
  // IPv6 has nothing kept yet: its own 5 s.
  inner->script["6 relay.example.net"] = {ScriptedResolver::hang()};
  auto v6 = look_up(keeping, *inner, clock, "relay.example.net", true);
  EXPECT_FALSE(v6.result);
  EXPECT_EQ(v6.limits, std::vector<Duration>{5s});
}

TEST_F(HostLookup, AnotherOrderReplacesTheListAndRewritesTheFile) {
  keeper.load_relay_addresses(dir / "relay-addresses");
  // The same two addresses in another order count as a change, because the order is part of what
  // is kept.
  Addrs a{ip("192.0.2.7"), ip("192.0.2.8")}, b{ip("192.0.2.8"), ip("192.0.2.7")};
  inner->script["4 r.example"] = {ScriptedResolver::addrs(a), ScriptedResolver::addrs(b)};
  // The file holds the short form of an address, so 2001:db8:0:0:1:0:0:7 is written as
  // 2001:db8::1:0:0:7. An IPv4-mapped address from an IPv6 lookup stays on the IPv6 side.
  inner->script["6 r.example"] = {ScriptedResolver::addrs({ip("2001:db8:0:0:1:0:0:7"), ip("::ffff:192.0.2.1")})};
  look_up(keeping, *inner, clock, "r.example");
  look_up(keeping, *inner, clock, "r.example", true);
  EXPECT_EQ(read_text(dir / "relay-addresses"), "r.example 192.0.2.7 192.0.2.8 2001:db8::1:0:0:7 ::ffff:192.0.2.1\n");
  look_up(keeping, *inner, clock, "r.example");
  EXPECT_EQ(keeper.kept_ipv4("r.example"), b);
  // Only the IPv4 part of the line changed; the IPv6 addresses kept from the other lookup are
  // written again after it.
  EXPECT_EQ(read_text(dir / "relay-addresses"), "r.example 192.0.2.8 192.0.2.7 2001:db8::1:0:0:7 ::ffff:192.0.2.1\n");
  // Rewriting leaves no second file behind in the folder.
  EXPECT_EQ(files(), std::vector<std::string>{"relay-addresses"});
}

TEST_F(HostLookup, NamesDifferingInCaseAndTrailingDotsShareOneEntry) {
  keeper.load_relay_addresses(dir / "relay-addresses");
  inner->script["4 relay.example.net"] = {ScriptedResolver::addrs({ip("192.0.2.7")}),
                                          ScriptedResolver::addrs({ip("192.0.2.9")})};
  look_up(keeping, *inner, clock, "Relay.EXAMPLE.net.");
  look_up(keeping, *inner, clock, "relay.example.net..");
  // Both spellings reach the resolver in the same lower-case form without dots, and the second
  // answer replaces the first in the one entry.
  EXPECT_EQ(inner->asked, (std::vector<std::string>{"4 relay.example.net", "4 relay.example.net"}));
  EXPECT_EQ(read_text(dir / "relay-addresses"), "relay.example.net 192.0.2.9\n");
  EXPECT_EQ(host_key("B.example..."), "b.example");
}

TEST_F(HostLookup, SixtyFourHostsAreKeptAndNoMore) {
  keeper.load_relay_addresses(dir / "relay-addresses");
  // The names run from h100 to h164. The last finds the keeper full: its lookup still returns the
  // address, but no entry is made and no older one gives way.
  for (int i = 0; i < 65; ++i) {
    std::string host = "h" + std::to_string(100 + i) + ".example";
    inner->script["4 " + host] = {ScriptedResolver::addrs({ip("192.0.2.1")})};
    EXPECT_EQ(*look_up(keeping, *inner, clock, host).result, Addrs{ip("192.0.2.1")}) << host;
  }
  EXPECT_EQ(keeper.entries().size(), 64u);
  EXPECT_TRUE(keeper.kept_ipv4("h164.example").empty());
  // The limit stops new names only. A name that is already kept takes a new address while the
  // keeper is full, and keeps its place at the head of the file.
  inner->script["4 h100.example"] = {ScriptedResolver::addrs({ip("192.0.2.2")})};
  look_up(keeping, *inner, clock, "h100.example");
  EXPECT_EQ(keeper.kept_ipv4("h100.example"), Addrs{ip("192.0.2.2")});
  std::string text = read_text(dir / "relay-addresses");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
  EXPECT_TRUE(text.starts_with("h100.example 192.0.2.2\nh101.example 192.0.2.1\n"));
}

TEST_F(HostLookup, LoadingReadsSixtyFourLinesEachReplacingWhatIsKeptForItsName) {
  std::string file;
  file += "Kept.Example. 198.51.100.1\r\n";
  file += "mixed.example 2001:db8::1 192.0.2.1 not-an-address 192.0.2.2\n";
  file += "alone.example\n";
  file += "\n";
  file += "mixed.example 192.0.2.99\n";  // a later line replaces an earlier one
  for (int i = 0; i < 65; ++i) file += "f" + std::to_string(100 + i) + ".example 192.0.2.3\n";
  std::ofstream(dir / "relay-addresses") << file;

  keeper.keep_ipv4_addrs("kept.example", {ip("203.0.113.1")});  // before loading: no file, memory only
  keeper.keep_ipv4_addrs("memory.example", {ip("203.0.113.2")});
  EXPECT_EQ(files(), std::vector<std::string>{"relay-addresses"});
  keeper.load_relay_addresses(dir / "relay-addresses");
  auto entries = keeper.entries();
  // The file wins over what was kept in memory under the same name, while memory.example, which
  // the file does not name, stays.
  EXPECT_EQ(entries["kept.example"].ipv4, Addrs{ip("198.51.100.1")});
  EXPECT_EQ(entries["memory.example"].ipv4, Addrs{ip("203.0.113.2")});
  // A line replaces the whole entry: the IPv6 address from the earlier mixed.example line is gone,
  // although the later line has only an IPv4 address.
  EXPECT_EQ(entries["mixed.example"], (AddressKeeper::Kept{{ip("192.0.2.99")}, {}}));
  ASSERT_TRUE(entries.contains("alone.example"));
  EXPECT_EQ(entries["alone.example"], AddressKeeper::Kept{});
  // 5 lines before the list: the first 59 of its 65 lines are read.
  EXPECT_TRUE(entries.contains("f158.example"));
  EXPECT_FALSE(entries.contains("f159.example"));
  // The blank line and the second mixed.example line use up two of the 64 lines without adding a
  // name. The other 62 and memory.example make 63.
  EXPECT_EQ(entries.size(), 4u + 59u);
}

TEST_F(HostLookup, WithoutAFileOrAWritableFolderLookupsStillKeep) {
  inner->script["4 r.example"] = {ScriptedResolver::addrs({ip("192.0.2.7")}), ScriptedResolver::error()};
  look_up(keeping, *inner, clock, "r.example");
  EXPECT_TRUE(files().empty());

  // A folder that cannot hold files: the path runs through a plain file.
  std::ofstream(dir / "plain") << "x";
  AddressKeeper broken;
  broken.load_relay_addresses(dir / "plain" / "relay-addresses");
  Keeping over_broken(handle, broken);
  inner->script["4 s.example"] = {ScriptedResolver::addrs({ip("192.0.2.8")}), ScriptedResolver::error()};
  EXPECT_EQ(*look_up(over_broken, *inner, clock, "s.example").result, Addrs{ip("192.0.2.8")});
  // The second answer is an error, so this result can only come from the keeper's memory, although
  // its file could not be written.
  EXPECT_EQ(*look_up(over_broken, *inner, clock, "s.example").result, Addrs{ip("192.0.2.8")});
  EXPECT_EQ(files(), std::vector<std::string>{"plain"});
}

TEST_F(HostLookup, AResetDuringAQuestionAsksTheFreshResolverAndKeepsTheKeeper) {
  // The test clock stands still here, so the hanging question cannot run into its time limit: only
  // the reset can end it.
  inner->script["4 r.example"] = {ScriptedResolver::hang()};
  inner->successor = std::make_shared<ScriptedResolver>();
  inner->successor->script["4 r.example"] = {ScriptedResolver::addrs({ip("192.0.2.7")})};
  std::shared_ptr<p2p::Resolver> fresh;
  std::thread resetter([&] {
    // The guard only ends a hung test; it is no part of what is tested.
    for (int i = 0; i < 6000 && inner->hanging == 0; ++i) std::this_thread::sleep_for(10ms);
    fresh = keeping.reset();
  });
  auto looked = block_on(keeping.lookup_ipv4("r.example"));
  // Joined before fresh is read, because the other thread assigns it.
  resetter.join();
  ASSERT_TRUE(looked) << looked.error().text();
  EXPECT_EQ(*looked, Addrs{ip("192.0.2.7")});
  EXPECT_EQ(inner->resets, 1);
  EXPECT_EQ(handle->current(), inner->successor);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->debug_name(), "Keeping");
  // The new object wraps the same handle, so later resets and lookups through either one meet the
  // same current resolver.
  EXPECT_EQ(dynamic_cast<Keeping&>(*fresh).wrapped(), handle);
  // The fresh resolver fails now, but the keeper remembers.
  EXPECT_EQ(*block_on(fresh->lookup_ipv4("r.example")), Addrs{ip("192.0.2.7")});
}

TEST_F(HostLookup, TxtLookupsPassTheNameAsGivenAndKeepNothing) {
  auto txt = block_on(keeping.lookup_txt("Name.Example."));
  EXPECT_EQ(*txt, std::vector<std::string>{"v=1"});
  EXPECT_EQ(inner->asked, std::vector<std::string>{"txt Name.Example."});
  EXPECT_TRUE(keeper.entries().empty());

  // A task dropped unstarted asks nothing and gives its handle back.
  const auto held = handle.use_count();
  { auto unstarted = keeping.lookup_txt("other.example"); }
  // Creating the task may take a share of the handle, but destroying it must return that share
  // even though its body never ran.
  EXPECT_EQ(handle.use_count(), held);
  EXPECT_EQ(inner->asked.size(), 1u);
}

TEST_F(HostLookup, CacheClearingThroughEitherSideOfAResetReachesTheCurrentResolver) {
  // No successor is set, so the reset puts a new scripted resolver into the handle. Both calls
  // below must reach that one, hence a count of 2 there and 0 on the old one.
  auto fresh = keeping.reset();
  auto current = std::dynamic_pointer_cast<ScriptedResolver>(handle->current());
  ASSERT_TRUE(current);
  keeping.clear_cache();
  fresh->clear_cache();
  EXPECT_EQ(current->cleared, 2);
  EXPECT_EQ(inner->cleared, 0);
}

TEST(SystemResolver, LooksUpLocalhostAndReadsItsHostsFile) {
  auto system = std::make_shared<p2p::SystemResolver>();
  auto v4 = block_on(system->lookup_ipv4("localhost"));
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_NE(std::find(v4->begin(), v4->end(), ip("127.0.0.1")), v4->end());
  for (const auto& a : *v4) EXPECT_TRUE(a.is_v4());

  AddressKeeper keeper;
  Keeping keeping(p2p::ResolverHandle::around(system), keeper);
  auto kept = block_on(keeping.lookup_ipv4("LOCALHOST."));
  ASSERT_TRUE(kept) << kept.error().text();
  // Kept under the lower-case name without the dot, although the lookup used another spelling.
  EXPECT_EQ(keeper.kept_ipv4("localhost"), *kept);

  const auto hosts = fs::temp_directory_path() / ("qv-hosts-" + std::to_string(::getpid()));
  // The two lines give one name an address of each family in different case, and comments stand
  // both on a line of their own and behind names.
  std::ofstream(hosts) << "# relays\n198.51.100.4 relay.quorvel.test other.test # a comment\n"
                          "2001:db8::4 Relay.Quorvel.Test\n";
  p2p::SystemResolver from_file({hosts});
  EXPECT_EQ(*block_on(from_file.lookup_ipv4("relay.quorvel.test.")), Addrs{ip("198.51.100.4")});
  EXPECT_EQ(*block_on(from_file.lookup_ipv6("relay.quorvel.test")), Addrs{ip("2001:db8::4")});
  // other.test has only an IPv4 line, so asking for IPv6 succeeds with an empty list instead of
  // failing.
  EXPECT_TRUE(block_on(from_file.lookup_ipv6("other.test"))->empty());
  fs::remove(hosts);
}

}  // namespace
}  // namespace quorvel::mesh
