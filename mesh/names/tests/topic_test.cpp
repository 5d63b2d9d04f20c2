// Questions and watches on the control plane's topic protocols: against the
// real control server, and against a control plane played by the test on a
// real endpoint where the server would not misbehave on purpose.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mesh/control/control_client.hpp"
#include "mesh/control/topic.hpp"
#include "mesh/names/map_follower.hpp"
#include "mesh/names/tests/links.hpp"

namespace quorvel::mesh::names {
namespace {

using namespace testing;

// Must stay below the 600 ms for which the silent control plane holds back, or that question would
// not run out of time.
constexpr auto short_limit = std::chrono::milliseconds(300);

// A control plane that serves `protocol`: for each connection it reads the
// request frame and then runs `play` on the stream; the connection's close
// reason goes into `closes`.
struct PlayedTopic {
  // A PlayedTopic is copied into the serving coroutine, so both members are shared pointers: the
  // test closes the endpoint being served and reads the close reasons recorded there.
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<std::vector<std::string>> closes = std::make_shared<std::vector<std::string>>();
};
using Play = std::function<Task<void>(p2p::QuicBiStream&)>;

// Takes its arguments by value because it runs detached and must own what it uses. Connections are
// served one after another: the next is accepted only when the current one has closed. Closing the
// endpoint ends the loop.
Task<void> serve_played(PlayedTopic played, Play play) {
  for (;;) {
    auto conn = co_await played.endpoint->accept();
    if (!conn) co_return;
    auto stream = co_await (*conn)->accept_bi_stream();
    // A connection that never yields a stream is skipped and leaves no entry in `closes`.
    if (!stream) continue;
    (void)co_await proto::read_frame(*stream->recv, proto::MAX_FRAME_LEN);
    co_await play(*stream);
    // Waits for the connection to close while the stream is still alive, so a `play` that returns
    // early does not itself end the conversation.
    const auto reason = co_await (*conn)->closed();
    played.closes->push_back(std::to_string(reason.code) + " " + reason.reason);
  }
}

// The endpoint is bound before the coroutine is spawned, so its id and address can be used as soon
// as this returns. Nothing waits for the coroutine; the test ends it by closing the endpoint.
PlayedTopic play_topic(boost::asio::any_io_executor ex, std::string protocol, Play play) {
  PlayedTopic played;
  played.endpoint = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {std::move(protocol)},
                                             p2p::testing::loopback_options()));
  boost::asio::co_spawn(ex, serve_played(played, std::move(play)), boost::asio::detached);
  return played;
}

// Points a device at a played control plane by id and direct address. Several clients may share
// one device endpoint.
RulesClient client_for(std::shared_ptr<p2p::Endpoint> device, const p2p::Endpoint& control) {
  RulesClient c;
  c.endpoint = std::move(device);
  c.control = control.id();
  c.control_direct = {control.local_addr()};
  return c;
}

// Every argument of a co_await is named: g++ 12 destroys temporaries of a
// co_await expression twice.
Task<void> write_map(p2p::QuicBiStream& stream, const char* label) {
  // Writes one frame and leaves the stream open, so the caller decides whether more maps follow or
  // the stream is finished.
  proto::Map map;
  map.label = label;
  const proto::MapAnswer answer = proto::map_answer::Map{map};
  const std::vector<std::uint8_t> body = proto::encode_body(answer);
  (void)co_await proto::write_frame(*stream.send, body);
}

// Looks every 10 ms for at most 30 seconds and returns either way without saying which, so the
// caller has to check the condition again.
Task<void> wait_for(const std::function<bool()>& done) {
  const auto until = real_clock().steady_now() + std::chrono::seconds(30);
  while (!done() && real_clock().steady_now() < until) co_await p2p::testing::sleep_ms(10);
}

TEST(TopicQuestions, WordsNameTheTopicsInTheUpdateText) {
  const std::vector<std::pair<std::string_view, std::string_view>> words = {
      {"quorvel/network/1", "ports"},       {"quorvel/network/2", "DNS"},
      {"quorvel/subnet/1", "subnets"},      {"quorvel/trust/1", "signed rules"},
      {"quorvel/console/1", "a console on a website"}, {"quorvel/https/1", "certificates"},
  };
  for (const auto& [protocol, word] : words) EXPECT_EQ(topic_word(protocol), word) << protocol;
  // The word from the table ends up inside the message a user sees, so changing a word changes
  // this text too.
  EXPECT_EQ(topic_missing_error("quorvel/https/1").text(),
            "the control plane does not answer questions about certificates; it may need an update");
}

TEST(TopicQuestions, AnswersRefusalsAndAControlPlaneThatCannotBeReached) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    const proto::NetworkRequest list = proto::network_request::ListPortRules{};
    auto rules = co_await ask_network(o.alice.client, list, admin_change_limit);
    CO_ASSERT_TRUE(rules);
    EXPECT_TRUE(std::holds_alternative<proto::port_rules_answer::PortRules>(*rules)) << rules.error().text();

    // A refusal reaches the caller as its text alone.
    WorldDevice stranger = n.device();
    // The same question is asked twice at two levels: ask_network() turns a refusal into an error,
    // while ask_control_plane() hands the Refused answer back as a success. Comparing the two
    // shows that the error is the server's message with nothing added.
    auto refused = co_await ask_network(stranger.client, list, admin_change_limit);
    CO_ASSERT_FALSE(refused);
    auto answered = co_await ask_control_plane<proto::PortRulesAnswer>(stranger.client, network_protocol_name, list,
                                                                       admin_change_limit);
    CO_ASSERT_TRUE(answered);
    const auto* refusal = std::get_if<proto::port_rules_answer::Refused>(&*answered);
    CO_ASSERT_TRUE(refusal);
    EXPECT_EQ(refused.error().text(), refusal->error.message);

    // A control plane the endpoint knows no way to: neither an address nor
    // a relay.
    auto alone = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    n.adopt(alone);
    RulesClient lost = o.alice.client;
    lost.endpoint = alone;
    // The public half of a fresh key, held by no endpoint here; with the direct addresses emptied
    // as well, there is nothing to connect to.
    lost.control = crypto::SecretKey::generate().public_key();
    lost.control_direct = {};
    auto unreachable = co_await connect_topic(lost, dns_protocol_name, short_limit);
    CO_ASSERT_FALSE(unreachable);
    // rfind with position 0 tests for a prefix. The rest of the message comes from the transport
    // and is left open.
    EXPECT_EQ(
        unreachable.error().text().rfind("connecting to the control plane " + crypto::to_hex(lost.control) + ": ", 0),
        0u)
        << unreachable.error().text();
    co_await n.stop();
  });
}

// Three played control planes misbehave in different ways, and one device asks each a single
// question. Whatever the outcome, the asking side must close its connection in the same way.
TEST(TopicQuestions, SilenceOversizeAndTheEndOfEveryQuestion) {
  run([](auto ex) -> Task<void> {
    // Sends nothing for 600 ms, twice the limit the question is given.
    auto silent = play_topic(ex, std::string(network_protocol_name), [](p2p::QuicBiStream&) -> Task<void> {
      co_await p2p::testing::sleep_ms(600);
    });
    auto oversize = play_topic(ex, std::string(network_protocol_name), [](p2p::QuicBiStream& stream) -> Task<void> {
      // Only the length is sent and no body follows, so the error has to come from the announced
      // size.
      const std::uint8_t length[4] = {0x01, 0x00, 0x00, 0x01};  // 16 MiB and one byte
      (void)co_await write_all(*stream.send, length);
    });
    // Answers after 100 ms. That delay matters for the unlimited question: if adding the largest
    // duration to the current time overflowed into the past, the question would fail before the
    // answer came.
    auto late = play_topic(ex, std::string(network_protocol_name), [](p2p::QuicBiStream& stream) -> Task<void> {
      co_await p2p::testing::sleep_ms(100);
      const proto::PortRulesAnswer answer = proto::port_rules_answer::PortRules{};
      const std::vector<std::uint8_t> body = proto::encode_body(answer);
      (void)co_await proto::write_frame(*stream.send, body);
    });
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    const proto::NetworkRequest list = proto::network_request::ListPortRules{};

    const RulesClient to_silent = client_for(device, *silent.endpoint),
                      to_oversize = client_for(device, *oversize.endpoint),
                      to_late = client_for(device, *late.endpoint);
    auto no_answer = co_await ask_network(to_silent, list, short_limit);
    CO_ASSERT_FALSE(no_answer);
    EXPECT_EQ(no_answer.error().text(), "the control plane does not answer");

    // Three seconds, so the oversized length is reported well before time could run out.
    const Duration longer = short_limit * 10;
    auto too_large = co_await ask_network(to_oversize, list, longer);
    CO_ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text().rfind("reading the control plane's answer: ", 0), 0u)
        << too_large.error().text();

    // The largest limit is no deadline.
    const Duration none = Duration::max();
    auto unbounded = co_await ask_network(to_late, list, none);
    EXPECT_TRUE(unbounded) << unbounded.error().text();

    // Adds up the closes of all three. The sum alone could hide two closes on one side, so the
    // loop below also checks for exactly one each.
    const std::function<bool()> all_closed = [&] {
      return silent.closes->size() + oversize.closes->size() + late.closes->size() == 3;
    };
    co_await wait_for(all_closed);
    for (const auto* closes : {&*silent.closes, &*oversize.closes, &*late.closes}) {
      CO_ASSERT_EQ(closes->size(), 1u);
      // Code 0 with the reason "done" is expected even after a timeout or an unreadable answer,
      // not just after a success.
      EXPECT_EQ(closes->front(), "0 done");
    }
    co_await device->close();
    co_await silent.endpoint->close();
    co_await oversize.endpoint->close();
    co_await late.endpoint->close();
  });
}

// Covers both ways a watch can end: the control plane finishes the stream, or the asking side
// drops the watch.
TEST(TopicWatch, AnswersThenTheEndAndADroppedWatchSaysBye) {
  run([](auto ex) -> Task<void> {
    auto two = play_topic(ex, std::string(network_protocol_name), [](p2p::QuicBiStream& stream) -> Task<void> {
      co_await write_map(stream, "first");
      co_await write_map(stream, "second");
      (void)co_await stream.send->finish();
    });
    // Sends one map without finishing the stream, so only the other side can end this watch.
    auto endless = play_topic(ex, std::string(network_protocol_name), [](p2p::QuicBiStream& stream) -> Task<void> {
      co_await write_map(stream, "only");
    });
    auto device = must(p2p::Endpoint::bind(ex, crypto::SecretKey::generate(), {}, p2p::testing::loopback_options()));
    const proto::NetworkRequest request = proto::network_request::WatchMap{false};

    const RulesClient to_two = client_for(device, *two.endpoint), to_endless = client_for(device, *endless.endpoint);
    auto watch = co_await open_watch<proto::MapAnswer>(to_two, network_protocol_name, request, admin_change_limit);
    CO_ASSERT_TRUE(watch);
    for (const char* label : {"first", "second"}) {
      auto answer = co_await watch->next();
      CO_ASSERT_TRUE(answer);
      EXPECT_EQ(std::get<proto::map_answer::Map>(*answer).map.label, label);
    }
    // The first next() after the last map reports the end together with its cause. Later calls
    // return the short text with no cause, and asking twice shows that the watch stays ended
    // instead of waiting.
    auto ended = co_await watch->next();
    CO_ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text().rfind("the control plane ended the watch: ", 0), 0u) << ended.error().text();
    for (int i = 0; i < 2; ++i) {
      auto after = co_await watch->next();
      CO_ASSERT_FALSE(after);
      EXPECT_EQ(after.error().text(), "the control plane ended the watch");
    }

    {
      // `kept` lives only in this inner scope. Leaving it destroys the watch while its stream is
      // still open, which is the case being tested.
      auto kept = co_await open_watch<proto::MapAnswer>(to_endless, network_protocol_name, request, admin_change_limit);
      CO_ASSERT_TRUE(kept);
      CO_ASSERT_TRUE(co_await kept->next());
    }
    // Dropped: its reader stopped, its connection closed with "bye".
    const std::function<bool()> closed = [&] { return !endless.closes->empty(); };
    // The close reaches the played side some time after the scope ends, so the test has to wait
    // for it before reading the reason.
    co_await wait_for(closed);
    CO_ASSERT_EQ(endless.closes->size(), 1u);
    EXPECT_EQ(endless.closes->front(), "0 bye");

    co_await device->close();
    co_await two.endpoint->close();
    co_await endless.endpoint->close();
  });
}

TEST(MapFollower, TheFirstMapComesThroughAndARefusalEndsTheFollower) {
  run([](auto ex) -> Task<void> {
    World n(ex);
    Office o = co_await office(n);
    const Link nas = link_of(n, o.nas);
    auto follower = co_await open_map_follower(nas, admin_change_limit, true);
    CO_ASSERT_TRUE(follower);
    auto waiting = follower->next();
    // A follower has no limit on how long a map may take, so the wait is bounded here to fail
    // rather than hang.
    auto map = co_await with_timeout(real_clock(), std::chrono::seconds(30), std::move(waiting));
    CO_ASSERT_TRUE(map);
    EXPECT_EQ(map->me.id, o.nas.id());

    WorldDevice stranger = n.device();
    const Link strangers = link_of(n, stranger);
    // Opening succeeds even for a device that was never enrolled; the refusal only comes out of
    // the first next().
    auto refused = co_await open_map_follower(strangers, admin_change_limit, false);
    CO_ASSERT_TRUE(refused);
    auto none = co_await refused->next();
    EXPECT_FALSE(none);
    // The refusal keeps its code: a running follower tells NotEnrolled apart.
    const proto::ControlError* refusal = none ? nullptr : control_refusal(none.error());
    // `refusal` is null when a map arrived or when the error is not a refusal, so it is tested
    // before its code is read.
    EXPECT_TRUE(refusal && refusal->code == proto::ControlErrorCode::NotEnrolled)
        << (none ? std::string() : none.error().text());
    co_await n.stop();
  });
}

// The wait is 500 ms doubled once for each failure: 3 failures give 4000 ms and 4 give 8000 ms. It
// is still 8000 ms at 8 failures and a minute from 9. The largest count checks that the doubling
// does not overflow.
TEST(MapFollower, RetriesDoubleFromHalfASecondToEightThenWaitAMinute) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::uint32_t, milliseconds>> table{
      {0, milliseconds(500)}, {1, milliseconds(1000)}, {2, milliseconds(2000)}, {3, milliseconds(4000)},
      {4, milliseconds(8000)}, {8, milliseconds(8000)}, {9, milliseconds(60000)}, {UINT32_MAX, milliseconds(60000)}};
  for (const auto& [failures, wait] : table) EXPECT_EQ(map_retry_delay(failures), wait) << failures;
}

}  // namespace
}  // namespace quorvel::mesh::names
